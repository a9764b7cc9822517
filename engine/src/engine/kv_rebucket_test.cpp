// Tests of re-bucketing: bulk insert, draining into pages, collecting, finishing a growth.
#include <gtest/gtest.h>

#include "engine/disk_kv_store.h"
#include "engine/disk_kv_store_test_util.h"
#include "engine/file_header.h"
#include "engine/hot_tail.h"

namespace zelkon::engine {
namespace {

using testing::hash_in;
using testing::KvFixture;
using testing::spread_hash;

using KvRebucket = KvFixture;

KvEntry synthetic(const Bytes& hash, std::uint64_t offset, std::uint8_t flags = 1) {
  return KvEntry{hash, offset, 100, flags};
}

std::size_t entries_in_pages(DiskKVStore& store) {
  auto all = store.collect_all_entries();
  EXPECT_TRUE(all);
  return all->size() - store.write_buffer_len();
}

TEST_F(KvRebucket, BulkInsertWritesPagesPerBatchOf512) {
  std::vector<KvEntry> items;
  for (std::uint32_t i = 0; i < 1000; ++i) items.push_back(synthetic(spread_hash(i), 70000 + i));
  const auto before = testing::read_file(path_);
  store_->bulk_insert(items);
  EXPECT_EQ(store_->write_buffer_len(), 488u);
  EXPECT_EQ(entries_in_pages(*store_), 512u);
  EXPECT_EQ(store_->entry_count(), 1000u);
  // Only pages are written: no hot tail (it would lie at the hot tail offset, at or past the
  // end of the file) and no header; those wait for the owner.
  const auto after = testing::read_file(path_);
  ASSERT_GE(store_->hot_tail_offset, before.size());
  EXPECT_EQ(after.size(), before.size());
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + kBlockOffset, before.begin()));
  ASSERT_TRUE(store_->drain_to_pages());
  EXPECT_EQ(store_->write_buffer_len(), 0u);
  EXPECT_EQ(entries_in_pages(*store_), 1000u);
}

TEST_F(KvRebucket, DrainLeavesRefusedEntriesBuffered) {
  std::vector<KvEntry> items;
  for (std::uint32_t i = 0; i < 40; ++i) items.push_back(synthetic(hash_in(0x70, i), 70000 + i));
  store_->bulk_insert(items);
  ASSERT_TRUE(store_->drain_to_pages());
  EXPECT_EQ(page_entries(store_->nvt().bucket_for(items[0].hash)).size(), 32u);
  EXPECT_EQ(store_->write_buffer_len(), 8u);
}

TEST_F(KvRebucket, CollectGivesEachHashOnceWithTheBufferedVersionAndTombstones) {
  store_->bulk_insert({synthetic(spread_hash(1), 70000), synthetic(spread_hash(2), 70100)});
  ASSERT_TRUE(store_->drain_to_pages());
  store_->bulk_insert({synthetic(spread_hash(1), 80000), synthetic(spread_hash(3), 80100, 0x21)});
  auto all = store_->collect_all_entries();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  for (const KvEntry& e : *all) {
    if (e.hash == spread_hash(1)) {
      EXPECT_EQ(e.offset, 80000u);
    }
    if (e.hash == spread_hash(3)) {
      EXPECT_TRUE(e.deleted());
    }
  }
}

TEST_F(KvRebucket, CollectStopsAtAnUnreadablePageRatherThanLosingIt) {
  store_->bulk_insert({synthetic(hash_in(0x30, 1), 70000)});
  ASSERT_TRUE(store_->drain_to_pages());
  const std::uint64_t bucket = store_->nvt().bucket_for(hash_in(0x30, 1));
  // The cache holds the page as the store wrote it: that copy stands in for the damaged page.
  testing::flip_byte(path_, kBlockOffset + bucket * 1450 + 50);
  auto from_cache = store_->collect_all_entries();
  ASSERT_TRUE(from_cache) << from_cache.error().display();
  ASSERT_EQ(from_cache->size(), 1u);
  EXPECT_EQ((*from_cache)[0].offset, 70000u);
  // With no checked copy left, collecting fails before the pages could be zeroed.
  store_->reload_all_pages();
  auto all = store_->collect_all_entries();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind(), EngineErrorKind::CorruptEntry);
}

// An online growth's layout: readers and lookups are served from memory while the new pages
// are written with no lock, moved entries at their copies; what is stored meanwhile stays
// buffered and wins over the laid-out entries, and the entries a full page refused stay too.
TEST_F(KvRebucket, ALayoutServesFromMemoryAndKeepsWhatIsStoredMeanwhile) {
  const Bytes moved = spread_hash(1);
  const Bytes kept = spread_hash(2);
  const Bytes voided = spread_hash(3);
  const Bytes dead = spread_hash(4);
  ASSERT_TRUE(store_->insert(synthetic(moved, 66100)));
  ASSERT_TRUE(store_->insert(synthetic(kept, 70000)));
  ASSERT_TRUE(store_->insert(synthetic(voided, 69000)));
  ASSERT_TRUE(store_->insert(synthetic(dead, 69500)));
  ASSERT_TRUE(store_->flush());
  ASSERT_TRUE(store_->set_flags(dead, kKvDeletedFlag));
  store_->pending_target_stage = 1;
  auto before = store_->snapshot();

  // The index the growth gathered: live entries at their final offsets, and more of one
  // bucket than a page holds.
  const KvOffsetShift shift{66048, 70000, 200000};
  KvRun::Builder live;
  live.add(moved, {266100, 100, 1});
  live.add(kept, {70000, 100, 1});
  constexpr std::uint32_t kCrowded = 34;
  for (std::uint32_t i = 0; i < kCrowded; ++i) live.add(hash_in(0x55, i), {80000 + i, 100, 1});
  store_->freeze_pages();
  const std::vector<std::uint64_t> voided_offsets = {69000};
  auto job = store_->begin_layout(1, live.build(), shift, voided_offsets, 900000);
  ASSERT_TRUE(job);

  // A reader still holding the snapshot of the old layout is sent to the current one.
  EXPECT_TRUE(before->pages()->retired());
  EXPECT_EQ(before->get(moved)->offset, 266100u);
  EXPECT_EQ(store_->stage(), 1);
  EXPECT_EQ(store_->bucket_count(), 361u);
  EXPECT_EQ(store_->kv_block_length(), 524288u);
  EXPECT_EQ(store_->hot_tail_offset, 900000u);
  EXPECT_TRUE(store_->needs_rebuild()) << "the pages are half laid out until the layout ends";
  auto during = store_->snapshot();
  EXPECT_FALSE(during->pages());
  EXPECT_EQ(during->get(kept)->offset, 70000u);
  EXPECT_FALSE(during->get_including_deleted(voided)) << "the copy made it a void";
  ASSERT_TRUE(during->get_including_deleted(dead));
  EXPECT_EQ(during->get_including_deleted(dead)->offset, 269500u) << "moved with its copy";
  EXPECT_TRUE(during->get_including_deleted(dead)->deleted());
  ASSERT_TRUE(store_->lookup_for_write(moved));
  EXPECT_EQ(store_->lookup_for_write(moved)->offset, 266100u);

  // Stores meanwhile: a newer entry of a laid-out key and of a crowded one. A flush writes
  // nothing while the pages are laid out.
  const Bytes crowded_last = hash_in(0x55, kCrowded - 1);
  ASSERT_TRUE(store_->insert(synthetic(kept, 950000)));
  ASSERT_TRUE(store_->insert(synthetic(crowded_last, 960000)));
  const auto file_before = testing::read_file(path_);
  ASSERT_TRUE(store_->flush());
  EXPECT_EQ(testing::read_file(path_), file_before);

  ASSERT_TRUE(job->write());
  EXPECT_EQ(job->refused.size(), 2u) << "a page takes 32 entries";
  store_->end_layout(*job);
  EXPECT_FALSE(store_->pages_frozen());
  EXPECT_FALSE(store_->needs_rebuild());
  EXPECT_FALSE(store_->pending_target_stage);
  auto after = store_->snapshot();
  ASSERT_TRUE(after->pages());
  EXPECT_EQ(after->get(moved)->offset, 266100u);
  EXPECT_EQ(after->get(kept)->offset, 950000u) << "the newer store wins";
  EXPECT_EQ(after->get(crowded_last)->offset, 960000u) << "the newer store wins a refused one";
  for (std::uint32_t i = 0; i < kCrowded - 1; ++i) {
    ASSERT_TRUE(after->get(hash_in(0x55, i))) << i;
    EXPECT_EQ(after->get(hash_in(0x55, i))->offset, 80000u + i) << i;
  }
  EXPECT_EQ(after->get_including_deleted(dead)->offset, 269500u);

  // The pages on disk hold the new layout: a fresh open of stage 1 finds what they took.
  store_.reset();
  auto opened = DiskKVStore::open(handle(), 1, kBlockOffset, 900000, 1, {}, 1);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->dirty);
  EXPECT_EQ(opened->store->snapshot()->get(moved)->offset, 266100u);
  EXPECT_EQ(opened->store->snapshot()->get(kept)->offset, 950000u);
}

}  // namespace
}  // namespace zelkon::engine

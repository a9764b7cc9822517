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

TEST_F(KvRebucket, FinalizeExpansionMovesRelocatedEntriesAndDropsTombstones) {
  const Bytes moved = spread_hash(1);
  const Bytes kept = spread_hash(2);
  const Bytes dead = spread_hash(3);
  ASSERT_TRUE(store_->insert(synthetic(moved, 66100)));
  ASSERT_TRUE(store_->insert(synthetic(kept, 70000)));
  ASSERT_TRUE(store_->insert(synthetic(dead, 69000)));
  ASSERT_TRUE(store_->flush());
  ASSERT_TRUE(store_->set_flags(dead, kKvDeletedFlag));
  store_->pending_target_stage = 1;
  store_->voids = {{1000000, 70}};
  auto before = store_->snapshot();

  ASSERT_TRUE(store_->finalize_expansion(1, 66048, 70000, 200000, 900000));
  // A reader still holding the snapshot of the old layout is sent to the current one: the
  // old pages are gone.
  EXPECT_TRUE(before->pages()->retired());
  EXPECT_EQ(before->get(moved)->offset, 266100u);
  EXPECT_EQ(before->get(kept)->offset, 70000u);
  EXPECT_EQ(store_->stage(), 1);
  EXPECT_EQ(store_->bucket_count(), 361u);
  EXPECT_EQ(store_->kv_block_length(), 524288u);
  EXPECT_EQ(store_->hot_tail_offset, 900000u);
  EXPECT_EQ(store_->entry_count(), 2u);
  EXPECT_FALSE(store_->pending_target_stage);
  auto snap = store_->snapshot();
  EXPECT_EQ(snap->bucket_count(), 361u);
  EXPECT_EQ(snap->get(moved)->offset, 266100u);
  EXPECT_EQ(snap->get(kept)->offset, 70000u);
  EXPECT_FALSE(snap->get_including_deleted(dead));

  auto fd = handle();
  auto pair = read_header_pair(fd.get());
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->header.kv_block_stage, 1);
  EXPECT_EQ(pair->header.kv_block_length, 524288u);
  EXPECT_EQ(pair->header.target_stage, 0);
  EXPECT_FALSE(pair->header.expansion_in_progress);
  EXPECT_EQ(pair->header.hot_tail_offset, 900000u);
  auto tail = read_hot_tail(fd.get(), 900000, 32);
  ASSERT_TRUE(tail) << "the hot tail is written at the new place";
  EXPECT_EQ(tail->voids, store_->voids);

  // The pages on disk hold the new layout: a fresh open of stage 1 finds both entries.
  store_.reset();
  auto opened = DiskKVStore::open(handle(), 1, kBlockOffset, 900000, 1, {}, 1);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->dirty);
  EXPECT_EQ(opened->store->snapshot()->get(moved)->offset, 266100u);
  EXPECT_EQ(opened->store->snapshot()->get(kept)->offset, 70000u);
}

}  // namespace
}  // namespace zelkon::engine

// Tests of the key-value index: create, open, lookups, flags, snapshots, insert and flush.
#include "engine/disk_kv_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "engine/disk_kv_store_test_util.h"
#include "engine/hot_tail.h"

namespace zelkon::engine {
namespace {

using testing::hash_in;
using testing::KvFixture;
using testing::KvLogLines;
using testing::spread_hash;

using DiskKvStore = KvFixture;

TEST_F(DiskKvStore, CreateLaysOutAZeroBlockOfTheStagesPages) {
  // Fill the block area first so that the create has to write every page.
  testing::patch_file(path_, kBlockOffset, std::vector<std::uint8_t>(65536, 0xAA));
  store_ = make_store(0);
  EXPECT_EQ(store_->bucket_count(), 45u);
  EXPECT_EQ(store_->kv_block_length(), 65536u);
  auto bytes = testing::read_file(path_);
  for (std::uint64_t i = kBlockOffset; i < kBlockOffset + 45 * 1450; ++i) {
    ASSERT_EQ(bytes[i], 0) << i;
  }
  // The tail of the block behind the last page is not written.
  EXPECT_EQ(bytes[kBlockOffset + 45 * 1450], 0xAA);
  EXPECT_EQ(store_->entry_count(), 0u);
  EXPECT_TRUE(store_->snapshot()->all_entries().empty());
}

TEST_F(DiskKvStore, BucketOfShortAndExtremeHashes) {
  EXPECT_EQ(store_->nvt().bucket_for(Bytes(7, 0xFF)), 0u);
  EXPECT_EQ(store_->nvt().bucket_for(Bytes(32, 0xFF)), 44u);
  EXPECT_EQ(store_->nvt().bucket_for(Bytes(32, 0x00)), 0u);
}

TEST_F(DiskKvStore, LookupsThroughWriteBufferAndPages) {
  KvEntry a = put(hash_in(0x10, 1));
  KvEntry b = put(hash_in(0x90, 2));
  auto snap = store_->snapshot();
  EXPECT_EQ(snap->get(a.hash), a);
  EXPECT_EQ(snap->get(b.hash), b);
  EXPECT_FALSE(snap->get(hash_in(0x10, 3)));
  ASSERT_TRUE(store_->flush());
  snap = store_->snapshot();
  EXPECT_EQ(store_->write_buffer_len(), 0u);
  EXPECT_EQ(snap->get(a.hash), a);
  EXPECT_EQ(snap->page_lookup(b.hash, false), b);

  // A deleted write-buffer entry hides the live page entry.
  ASSERT_TRUE(store_->set_flags(a.hash, kKvDeletedFlag));
  snap = store_->snapshot();
  EXPECT_FALSE(snap->get(a.hash));
  ASSERT_TRUE(snap->get_including_deleted(a.hash));
  EXPECT_EQ(snap->get_including_deleted(a.hash)->flags, 0x21);
  EXPECT_EQ(snap->page_lookup(a.hash, false), a);
}

TEST_F(DiskKvStore, SetFlags) {
  KvEntry a = put(hash_in(0x20, 1));
  a.flags = 0x02;
  ASSERT_TRUE(store_->insert(a));
  auto before = store_->snapshot();
  EXPECT_FALSE(store_->set_flags(hash_in(0x20, 9), kKvDeletedFlag));
  EXPECT_EQ(store_->snapshot(), before) << "nothing is published for an absent hash";
  EXPECT_TRUE(store_->set_flags(a.hash, kKvDeletedFlag));
  EXPECT_EQ(store_->snapshot()->get_including_deleted(a.hash)->flags, 0x22);
  EXPECT_FALSE(store_->set_flags(a.hash, kKvDeletedFlag)) << "already deleted";
  EXPECT_EQ(store_->entry_count(), 1u);
}

// Snapshots hold the write buffer, not the pages: a page a later flush rewrote is read as the
// file holds it now, so an older snapshot sees each key as it had it or newer, never missing.
TEST_F(DiskKvStore, OlderSnapshotsSeeTheirKeysAsTheyHadThemOrNewer) {
  KvEntry a = put(spread_hash(1));
  ASSERT_TRUE(store_->flush());
  KvEntry k1 = put(spread_hash(2));
  auto old = store_->snapshot();
  EXPECT_EQ(old->pages(), store_->page_source()) << "publishing an insert rereads no page";
  KvEntry k2 = append(spread_hash(2), "newer");
  ASSERT_TRUE(store_->insert(k2));
  KvEntry a2 = append(spread_hash(1), "newer");
  ASSERT_TRUE(store_->insert(a2));
  KvEntry b = put(spread_hash(3));
  ASSERT_TRUE(store_->flush());
  EXPECT_EQ(store_->write_buffer_len(), 0u);
  // Buffered when the snapshot was taken: its own copy.
  EXPECT_EQ(old->get(k1.hash), k1);
  // Paged: the page as it is now holds the newer copy, and the key added since.
  EXPECT_EQ(old->get(a.hash), a2);
  EXPECT_EQ(old->get(b.hash), b);
  auto now = store_->snapshot();
  EXPECT_EQ(now->get(k1.hash), k2);
  EXPECT_EQ(now->get(a.hash), a2);
}

TEST_F(DiskKvStore, TypeListsAndAllEntriesHoldLiveEntriesOnly) {
  EXPECT_TRUE(store_->snapshot()->all_entries().empty());
  KvEntry a = put(spread_hash(1));
  KvEntry b = put(spread_hash(2));
  KvEntry c = append(spread_hash(3));
  c.flags = kv_type_code(5);
  ASSERT_TRUE(store_->insert(c));
  ASSERT_TRUE(store_->flush());
  ASSERT_TRUE(store_->set_flags(b.hash, kKvDeletedFlag));
  auto snap = store_->snapshot();
  EXPECT_EQ(snap->hashes_of_type(1), std::vector<KvEntry>{a});
  EXPECT_EQ(snap->hashes_of_type(4), std::vector<KvEntry>{c});
  EXPECT_EQ(snap->all_entries().size(), 2u);
  ASSERT_TRUE(store_->set_flags(a.hash, kKvDeletedFlag));
  ASSERT_TRUE(store_->set_flags(c.hash, kKvDeletedFlag));
  EXPECT_TRUE(store_->snapshot()->all_entries().empty());
}

// The read path's lookups (locate, the live-place walk) see exactly what get() and
// all_entries() see, across pages, the write buffer, replacements and tombstones.
TEST_F(DiskKvStore, PlaceLookupsAgreeWithEntryLookups) {
  std::vector<KvEntry> all;
  for (std::uint32_t i = 0; i < 40; ++i) all.push_back(put(spread_hash(i)));
  ASSERT_TRUE(store_->flush());
  for (std::uint32_t i = 40; i < 50; ++i) all.push_back(put(spread_hash(i)));
  all.push_back(put(spread_hash(3)));  // a newer copy in the buffer supersedes the page's
  ASSERT_TRUE(store_->set_flags(spread_hash(5), kKvDeletedFlag));   // paged, then deleted
  ASSERT_TRUE(store_->set_flags(spread_hash(45), kKvDeletedFlag));  // buffered, then deleted
  auto snap = store_->snapshot();
  for (const KvEntry& e : all) {
    for (bool include_deleted : {false, true}) {
      auto entry = include_deleted ? snap->get_including_deleted(e.hash) : snap->get(e.hash);
      auto located = snap->locate(e.hash, include_deleted);
      ASSERT_TRUE(located) << located.error().display();
      const auto& place = *located;
      ASSERT_EQ(entry.has_value(), place.has_value());
      if (!entry) continue;
      EXPECT_EQ(place->offset, entry->offset);
      EXPECT_EQ(place->length, entry->length);
      EXPECT_EQ(place->flags, entry->flags);
    }
  }
  auto absent = snap->locate(spread_hash(999), true);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  std::vector<std::pair<std::uint64_t, std::uint32_t>> expected, walked;
  for (const KvEntry& e : snap->all_entries()) expected.emplace_back(e.offset, e.length);
  snap->for_each_live_location([&](const KvPage::Location& at) {
    walked.emplace_back(at.offset, at.length);
    return true;
  });
  std::sort(expected.begin(), expected.end());
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(expected.size(), 48u);  // 50 hashes, two deleted
  EXPECT_EQ(walked, expected);
  std::size_t visits = 0;
  snap->for_each_live_location([&](const KvPage::Location&) { return ++visits < 3; });
  EXPECT_EQ(visits, 3u) << "the walk stops when asked to";
}

// Inserts only buffer and publish: the pages wait for the owner's checkpoint, which the
// buffer asks for once it holds flush_bound() entries; a flush then writes them all at once.
TEST_F(DiskKvStore, InsertsBufferUntilTheOwnerFlushes) {
  store_->transaction_depth = 1;  // keeps the flush from replacing the hot tail
  const std::size_t bound = store_->flush_bound();
  EXPECT_EQ(bound, DiskKVStore::kFlushThreshold) << "a stage-0 block has few pages";
  std::vector<KvEntry> batch;
  for (std::uint32_t i = 0; i + 1 < bound; ++i) batch.push_back(append(spread_hash(i)));
  ASSERT_TRUE(store_->insert_batch(batch));
  EXPECT_FALSE(store_->flush_due());
  KvEntry last = put(spread_hash(static_cast<std::uint32_t>(bound)));
  batch.push_back(last);
  EXPECT_TRUE(store_->flush_due());
  EXPECT_EQ(store_->flushes_recorded(), 0u);
  EXPECT_EQ(store_->write_buffer_len(), bound);
  EXPECT_EQ(store_->entry_count(), bound);
  auto snap = store_->snapshot();
  for (const KvEntry& e : batch) ASSERT_EQ(snap->get(e.hash), e);

  // A checkpoint's hot tail holds the whole buffer.
  ASSERT_TRUE(store_->write_hot_tail_synced(true));
  auto fd = handle();
  auto tail = read_hot_tail(fd.get(), store_->hot_tail_offset, 32);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->entries.size(), bound);
  auto image = HotTail::decode(store_->hot_tail_image(), 32);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->entries.size(), bound);

  ASSERT_TRUE(store_->flush());
  EXPECT_EQ(store_->flushes_recorded(), 1u);
  EXPECT_EQ(store_->write_buffer_len(), 0u);
  EXPECT_FALSE(store_->flush_due());
  snap = store_->snapshot();
  for (const KvEntry& e : batch) ASSERT_EQ(snap->get(e.hash), e);
}

TEST_F(DiskKvStore, FlushOfEmptyBufferDoesNothing) {
  const auto before = testing::read_file(path_);
  ASSERT_TRUE(store_->flush());
  EXPECT_EQ(store_->flushes_recorded(), 0u);
  EXPECT_EQ(testing::read_file(path_), before);
}

TEST_F(DiskKvStore, FlushWithoutTransactionWritesAnEntryLessHotTail) {
  put(spread_hash(1));
  store_->voids = {{70000, 100}};
  ASSERT_TRUE(store_->flush());
  auto fd = handle();
  auto tail = read_hot_tail(fd.get(), store_->hot_tail_offset, 32);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->entries.empty());
  EXPECT_EQ(tail->voids, store_->voids);
}

TEST_F(DiskKvStore, TombstoneReinsertKeepsCountAndReplacesAtFlush) {
  KvEntry a = put(spread_hash(7));
  ASSERT_TRUE(store_->flush());
  ASSERT_TRUE(store_->set_flags(a.hash, kKvDeletedFlag));
  ASSERT_TRUE(store_->flush());
  EXPECT_EQ(store_->entry_count(), 1u);
  KvEntry again = put(spread_hash(7));
  // Whether the key is new is learnt when the flush writes it into its page.
  ASSERT_TRUE(store_->flush());
  EXPECT_EQ(store_->entry_count(), 1u);
  auto entries = page_entries(store_->nvt().bucket_for(a.hash));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], again);
}

// Inserts read no page to learn whether a key is new: the count may run ahead while keys the
// pages hold are buffered again, and each flush makes it exact, whatever mix it writes.
TEST_F(DiskKvStore, EntryCountIsExactAfterEveryFlush) {
  store_->transaction_depth = 1;
  std::set<Bytes> keys;
  std::uint32_t next = 0;
  for (int round = 0; round < 4; ++round) {
    std::vector<KvEntry> batch;
    // New keys, keys the pages already hold, and keys of this batch written twice.
    for (int i = 0; i < 60; ++i) batch.push_back(append(spread_hash(next++)));
    for (std::uint32_t old = 0; old < 40 && old < next - 60; old += 3) {
      batch.push_back(append(spread_hash(old), "again"));
    }
    batch.push_back(append(spread_hash(next - 1), "twice"));
    for (const KvEntry& e : batch) keys.insert(e.hash);
    ASSERT_TRUE(store_->insert_batch(batch));
    if (round == 2) {
      ASSERT_TRUE(store_->set_flags(spread_hash(4), kKvDeletedFlag));
    }
    EXPECT_GE(store_->entry_count(), keys.size());
    ASSERT_TRUE(store_->flush());
    EXPECT_EQ(store_->entry_count(), keys.size()) << "round " << round;
    EXPECT_EQ(store_->snapshot()->entry_count(), keys.size());
  }
}

TEST_F(DiskKvStore, OverflowWhenTheBlockCannotGrowStaysFindable) {
  KvLogLines logs;
  std::vector<KvEntry> all;
  for (std::uint32_t i = 0; i < 33; ++i) all.push_back(put(hash_in(0x40, i)));
  ASSERT_TRUE(store_->flush());
  const std::uint64_t bucket = store_->nvt().bucket_for(all[0].hash);
  EXPECT_EQ(page_entries(bucket).size(), 32u);
  ASSERT_EQ(store_->write_buffer_len(), 1u);
  EXPECT_EQ(store_->pending_target_stage, std::optional<std::uint8_t>(1));
  EXPECT_TRUE(logs.contains(LogLevel::kDebug, "flush: pages written (overflow_count=1"));
  EXPECT_TRUE(logs.contains(
      LogLevel::kInfo,
      "KV block expansion needed: stage 1 requires 523450B, current block is 65536B"));
  auto fd = handle();
  auto tail = read_hot_tail(fd.get(), store_->hot_tail_offset, 32);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->entries.size(), 1u);
  EXPECT_EQ(tail->entries[0], store_->write_buffer().begin()->second);
  auto snap = store_->snapshot();
  for (const KvEntry& e : all) EXPECT_EQ(snap->get(e.hash), e);
}

TEST_F(DiskKvStore, OverflowAtTheLastStageFailsButKeepsEntries) {
  store_->limit_stage_for_testing(0);
  KvLogLines logs;
  std::vector<KvEntry> all;
  for (std::uint32_t i = 0; i < 34; ++i) all.push_back(put(hash_in(0x50, i)));
  auto r = store_->flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::IoError);
  EXPECT_EQ(r.error().display(), "IO error: KV store at maximum stage — cannot resize further");
  EXPECT_EQ(store_->write_buffer_len(), 2u);
  EXPECT_TRUE(logs.contains(LogLevel::kError, "KV index cannot place 2 entries"));
  auto snap = store_->snapshot();
  for (const KvEntry& e : all) EXPECT_EQ(snap->get(e.hash), e);
  auto fd = handle();
  auto tail = read_hot_tail(fd.get(), store_->hot_tail_offset, 32);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->entries.size(), 2u);
}

TEST_F(DiskKvStore, DamagedPageDuringFlushIsRestoredFromItsImage) {
  KvEntry a = put(hash_in(0x30, 1));
  ASSERT_TRUE(store_->flush());
  const std::uint64_t bucket = store_->nvt().bucket_for(a.hash);
  testing::flip_byte(path_, kBlockOffset + bucket * 1450 + 100);
  KvEntry b = put(hash_in(0x30, 2));
  ASSERT_TRUE(store_->flush());
  auto entries = page_entries(bucket);
  EXPECT_EQ(entries.size(), 2u) << "the page keeps what it held";
  EXPECT_FALSE(store_->needs_rebuild());
  EXPECT_EQ(store_->snapshot()->get(a.hash), a);
  EXPECT_EQ(store_->snapshot()->get(b.hash), b);
}

TEST_F(DiskKvStore, DamagedPageWithoutImageKeepsEntriesAndForcesRebuild) {
  KvEntry a = put(hash_in(0x30, 1));
  ASSERT_TRUE(store_->flush());
  const std::uint64_t bucket = store_->nvt().bucket_for(a.hash);
  // A byte of the page's one entry: behind it the page holds only zeros, which no lookup reads.
  testing::flip_byte(path_, kBlockOffset + bucket * 1450 + 10 + 40);
  auto opened = reopen({});
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->dirty);
  store_ = std::move(opened->store);
  EXPECT_FALSE(store_->snapshot()->get(a.hash)) << "lookups in a damaged page find nothing";
  KvLogLines logs;
  KvEntry b = put(hash_in(0x30, 2));
  ASSERT_TRUE(store_->flush());
  EXPECT_TRUE(logs.contains(LogLevel::kError, "Keeping its entries buffered"));
  EXPECT_TRUE(store_->needs_rebuild());
  EXPECT_EQ(store_->snapshot()->get(b.hash), b);
  EXPECT_EQ(store_->write_buffer_len(), 1u);
  // The damaged page stays on disk, so the next open is dirty again and rebuilds.
  store_.reset();
  auto again = reopen({});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->dirty);
}

TEST_F(DiskKvStore, OpenChecks) {
  KvEntry a = put(spread_hash(1));
  ASSERT_TRUE(store_->flush());
  store_.reset();

  auto v2 = reopen({}, 2);
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().display(), "Invalid entry version: 2");

  auto clean = reopen({});
  ASSERT_TRUE(clean);
  EXPECT_FALSE(clean->dirty);
  EXPECT_EQ(clean->store->snapshot()->get(a.hash), a);
  EXPECT_EQ(clean->store->entry_count(), 1u);
  clean->store.reset();

  // A header naming stage 9 over a small file: refused before any page is read or held.
  auto huge = DiskKVStore::open(handle(), 1, kBlockOffset, writer_->append_offset(), 9, {}, 1);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), EngineErrorKind::UnexpectedEof);
}

TEST_F(DiskKvStore, OpenTakesHotEntriesAndCountsThem) {
  KvEntry paged = put(spread_hash(1));
  ASSERT_TRUE(store_->flush());
  KvEntry first = append(spread_hash(2));
  KvEntry second = append(spread_hash(2), "newer");
  store_.reset();
  // `paged` repeated in the hot tail counts twice until a flush finds its key in the page.
  const auto before = testing::read_file(path_);
  auto opened = reopen({first, second, paged});
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->dirty);
  EXPECT_EQ(testing::read_file(path_), before) << "an open writes nothing";
  EXPECT_EQ(opened->store->write_buffer_len(), 2u);
  EXPECT_EQ(opened->store->snapshot()->get(second.hash), second);
  EXPECT_EQ(opened->store->entry_count(), 3u);
  ASSERT_TRUE(opened->store->flush());
  EXPECT_EQ(opened->store->entry_count(), 2u);
}

TEST_F(DiskKvStore, HotEntriesThatDoNotMatchTheLogAreDroppedAndMakeTheOpenDirty) {
  KvEntry good = append(spread_hash(1));
  KvEntry other = append(spread_hash(2));
  store_.reset();
  struct Case {
    const char* name;
    KvEntry entry;
  };
  KvEntry wrong_key = other;
  wrong_key.hash = spread_hash(3);  // points at another key's entry
  KvEntry wrong_length = good;
  wrong_length.length += 1;
  KvEntry wrong_type = good;
  wrong_type.flags = kv_type_code(1);
  KvEntry past_end = good;
  past_end.offset = writer_->append_offset();
  KvEntry in_block = good;
  in_block.offset = kBlockOffset + 100;
  const Case cases[] = {{"wrong key", wrong_key},
                        {"wrong length", wrong_length},
                        {"wrong type", wrong_type},
                        {"past the log", past_end},
                        {"inside the block", in_block}};
  for (const Case& c : cases) {
    KvLogLines logs;
    auto opened = reopen({good, c.entry});
    ASSERT_TRUE(opened) << c.name;
    EXPECT_TRUE(opened->dirty) << c.name;
    EXPECT_EQ(opened->store->write_buffer_len(), 1u) << c.name;
    EXPECT_EQ(opened->store->snapshot()->get(good.hash), good) << c.name;
    EXPECT_NE(opened->store->snapshot()->get(c.entry.hash), std::optional<KvEntry>(c.entry))
        << c.name;
    EXPECT_TRUE(logs.contains(LogLevel::kError, "do not match the log")) << c.name;
  }
}

TEST_F(DiskKvStore, DroppingTheStoreFlushesIt) {
  KvEntry a = put(spread_hash(5));
  const std::uint64_t bucket = store_->nvt().bucket_for(a.hash);
  store_.reset();
  EXPECT_EQ(page_entries(bucket), std::vector<KvEntry>{a});
  auto opened = reopen({});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->store->snapshot()->get(a.hash), a);
}

TEST_F(DiskKvStore, ReadersSeeEveryPublishedEntryWhileTheWriterFlushes) {
  constexpr std::uint32_t kCount = 1200;
  std::vector<KvEntry> entries;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    KvEntry e = append(spread_hash(i));
    entries.push_back(e);
  }
  std::atomic<std::uint32_t> published{0};
  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> misses{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::uint32_t n = published.load();
      auto snap = store_->snapshot_cell()->load();
      for (std::uint32_t j = 0; j < n; j += 7) {
        if (snap->get(entries[j].hash) != entries[j]) misses.fetch_add(1);
      }
    }
  });
  for (std::uint32_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(store_->insert(entries[i]));
    published.store(i + 1);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(misses.load(), 0u);
}

TEST_F(DiskKvStore, AnInsertWhoseWritesFailStaysFindable) {
  store_.reset();
  // A read-only handle: opening works, every write fails.
  auto opened = DiskKVStore::open(UniqueFd(*open_fd(path_.c_str(), O_RDONLY)), 1, kBlockOffset,
                                  writer_->append_offset(), 0, {}, 1);
  ASSERT_TRUE(opened);
  store_ = std::move(opened->store);
  std::vector<KvEntry> all;
  for (std::uint32_t i = 0; i < 511; ++i) all.push_back(put(spread_hash(i)));
  KvEntry last = append(spread_hash(511));
  ASSERT_TRUE(store_->insert(last)) << "an insert only buffers";
  auto r = store_->flush();
  ASSERT_FALSE(r) << "the page writes fail";
  EXPECT_EQ(r.error().kind(), EngineErrorKind::IoError);
  EXPECT_EQ(store_->snapshot()->get(last.hash), last);
  EXPECT_EQ(store_->write_buffer_len(), 512u);
  testing::KvLogLines quiet;  // the drop's failed flush is logged, not thrown
  store_.reset();
}

TEST_F(DiskKvStore, SnapshotCellCanBeHandedOver) {
  auto cell = std::make_shared<KvSnapshotCell>();
  store_->use_snapshot_cell(cell);
  KvEntry a = put(spread_hash(1));
  EXPECT_EQ(cell->load()->get(a.hash), a);
}

}  // namespace
}  // namespace zelkon::engine

namespace zelkon::engine {
namespace {

// The open's one pass over the pages hands each live entry to its visitor once: a hot tail
// entry supersedes the page entry of its key, a deleted one is left out, and what it visits
// is what a listing of the opened index gives.
TEST_F(DiskKvStore, OpenVisitsEachLiveEntryOnce) {
  std::vector<KvEntry> paged;
  for (std::uint64_t i = 0; i < 40; ++i) paged.push_back(put(spread_hash(i)));
  ASSERT_TRUE(store_->flush());
  const KvEntry replaced = append(paged[3].hash, "newer");
  KvEntry deleted = paged[5];
  deleted.flags |= kKvDeletedFlag;
  const KvEntry added = append(spread_hash(1000));
  store_.reset();

  std::map<Bytes, std::uint64_t> visited;
  std::size_t visits = 0;
  auto opened = DiskKVStore::open(
      handle(), 1, kBlockOffset, writer_->append_offset(), 0, {replaced, deleted, added}, 1,
      [&](std::span<const std::uint8_t> hash, const KvPage::Location& e) {
        ++visits;
        visited[Bytes(hash.begin(), hash.end())] = e.offset;
      });
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_FALSE(opened->dirty);
  EXPECT_EQ(visits, 40u);  // 40 paged, one of them deleted, one added
  EXPECT_EQ(visited.at(replaced.hash), replaced.offset);
  EXPECT_EQ(visited.at(added.hash), added.offset);
  EXPECT_FALSE(visited.contains(deleted.hash));

  std::map<Bytes, std::uint64_t> listed;
  opened->store->snapshot()->for_each_live_entry(
      [&](std::span<const std::uint8_t> hash, const KvPage::Location& e) {
        listed[Bytes(hash.begin(), hash.end())] = e.offset;
        return true;
      });
  EXPECT_EQ(visited, listed);
}

}  // namespace
}  // namespace zelkon::engine

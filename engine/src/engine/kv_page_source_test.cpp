// Tests of reading index pages on demand: checks, torn and short reads, the cache's bound, and
// what readers holding an older snapshot see while a writer rewrites their pages.
#include "engine/kv_page_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/disk_kv_store.h"
#include "engine/disk_kv_store_test_util.h"

namespace zelkon::engine {
namespace {

using testing::hash_in;
using testing::KvFixture;
using testing::spread_hash;

constexpr std::size_t kPage = 1450;
constexpr std::uint64_t kBuckets = 45;  // stage 0

class KvPageSourceTest : public KvFixture {
 protected:
  std::shared_ptr<KvPageSource> source(std::size_t cache_pages) {
    auto fd = handle();
    auto s = KvPageSource::open(fd.get(), kBlockOffset, kBuckets, kPage, cache_pages);
    EXPECT_TRUE(s);
    return *s;
  }
  std::vector<std::uint8_t> file_page(std::uint64_t bucket) const {
    auto bytes = testing::read_file(path_);
    const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(kBlockOffset + bucket * kPage);
    return std::vector<std::uint8_t>(at, at + kPage);
  }
  // A bucket whose page holds entries.
  std::uint64_t filled_bucket() {
    for (std::uint32_t i = 0; i < 8; ++i) put(hash_in(0x40, i));
    EXPECT_TRUE(store_->flush());
    return store_->nvt().bucket_for(hash_in(0x40, 0));
  }
};

TEST_F(KvPageSourceTest, ReadsCheckedPagesAndKeepsTheCacheWithinItsBound) {
  const std::uint64_t bucket = filled_bucket();
  auto pages = source(4);
  std::vector<std::uint8_t> page(kPage);
  for (int round = 0; round < 3; ++round) {
    for (std::uint64_t b = 0; b < kBuckets; ++b) {
      ASSERT_TRUE(pages->read(b, page.data())) << "bucket " << b;
      ASSERT_EQ(page, file_page(b)) << "bucket " << b;
      EXPECT_LE(pages->stats().resident_pages, 4u);
    }
  }
  KvPageSource::Stats after = pages->stats();
  EXPECT_EQ(after.capacity_pages, 4u);
  EXPECT_EQ(after.resident_pages, 4u);
  EXPECT_EQ(after.misses + after.hits, 3 * kBuckets);
  // The same page again right away comes from the cache.
  ASSERT_TRUE(pages->read(bucket, page.data()));
  ASSERT_TRUE(pages->read(bucket, page.data()));
  EXPECT_EQ(pages->stats().hits, after.hits + 1);
  EXPECT_EQ(page, file_page(bucket));
}

// A process-wide limit bounds the cache of every source opened under it, whatever the source
// asks for, and the pages read through the smaller cache are the file's.
TEST_F(KvPageSourceTest, ACacheLimitBoundsTheSourcesOpenedUnderIt) {
  filled_bucket();
  struct Case {
    std::size_t asked, limit, capacity;
  };
  struct Restore {
    ~Restore() { KvPageSource::set_cache_limit(0); }
  } restore;
  for (const Case& c : {Case{8, 0, 8}, Case{8, 3, 3}, Case{2, 3, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.asked << " asked under a limit of " << c.limit);
    KvPageSource::set_cache_limit(c.limit);
    auto pages = source(c.asked);
    KvPageSource::set_cache_limit(0);
    std::vector<std::uint8_t> page(kPage);
    for (int round = 0; round < 2; ++round) {
      for (std::uint64_t b = 0; b < kBuckets; ++b) {
        ASSERT_TRUE(pages->read(b, page.data())) << "bucket " << b;
        ASSERT_EQ(page, file_page(b)) << "bucket " << b;
      }
    }
    EXPECT_EQ(pages->stats().capacity_pages, c.capacity);
    EXPECT_EQ(pages->stats().resident_pages, c.capacity);
  }
}

// A page that fails its checks is an error for the reader (and for a lookup through a
// snapshot), never a page.
TEST_F(KvPageSourceTest, DamagedPagesAreErrors) {
  const std::uint64_t bucket = filled_bucket();
  store_->reload_all_pages();  // an empty cache: reads go to the file
  testing::flip_byte(path_, kBlockOffset + bucket * kPage + 100);
  auto pages = source(4);
  std::vector<std::uint8_t> page(kPage);
  auto damaged = pages->read(bucket, page.data());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), EngineErrorKind::CorruptEntry);
  EXPECT_EQ(pages->stats().torn_rereads, 0u) << "no write ran: damaged, not torn";
  EXPECT_EQ(pages->stats().resident_pages, 0u) << "a damaged page is never cached";
  // Searched in place before its checks, with the entry found asked for in the log ahead:
  // the answer of the damaged page is still an error.
  auto fresh = source(4);
  auto log = LogMap::open(handle().get());
  ASSERT_TRUE(log);
  for (std::uint32_t i = 0; i < 8; ++i) {
    auto found = fresh->find(bucket, hash_in(0x40, i), false, log.get());
    ASSERT_FALSE(found) << i;
    EXPECT_EQ(found.error().kind(), EngineErrorKind::CorruptEntry) << i;
  }
  auto snap = store_->snapshot();
  auto located = snap->locate(hash_in(0x40, 0), false);
  ASSERT_FALSE(located);
  EXPECT_EQ(located.error().kind(), EngineErrorKind::CorruptEntry);
  EXPECT_FALSE(snap->get(hash_in(0x40, 0)));
}

// Pages are copied out of a file map: a file that shrinks under an open map makes the read
// fail (the SIGBUS of the copy is caught), and the process lives on.
TEST_F(KvPageSourceTest, AFileCutShortUnderTheMapIsAnErrorNotASignal) {
  for (std::uint32_t i = 0; i < 4; ++i) put(hash_in(0xF0, i));
  ASSERT_TRUE(store_->flush());
  const std::uint64_t last = store_->nvt().bucket_for(hash_in(0xF0, 0));
  ASSERT_GT(kBlockOffset + last * kPage, 16384u) << "the page must lie past the cut's memory page";
  store_->reload_all_pages();
  auto pages = source(1);
  std::vector<std::uint8_t> page(kPage);
  ASSERT_TRUE(pages->read(last, page.data()));
  ASSERT_TRUE(pages->read(0, page.data()));  // evicts `last` from the one-page cache
  auto snap = store_->snapshot();            // its pages come from the map: nothing read yet
  ASSERT_TRUE(pages->find(last, hash_in(0xF0, 0), false));  // checked before: searched in place
  ASSERT_EQ(::truncate(path_.c_str(), 4096), 0);
  auto cut = pages->read(last, page.data());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), EngineErrorKind::UnexpectedEof);
  auto searched = pages->find(last, hash_in(0xF0, 0), false);
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().kind(), EngineErrorKind::UnexpectedEof);
  auto located = snap->locate(hash_in(0xF0, 0), false);
  ASSERT_FALSE(located);
  EXPECT_EQ(located.error().kind(), EngineErrorKind::UnexpectedEof);
  EXPECT_FALSE(snap->get(hash_in(0xF0, 0)));
  EXPECT_FALSE(
      pages->scan([](std::uint64_t, std::span<const std::uint8_t>, bool) { return true; }));
}

// A read that meets a page while the writer rewrites it reads again until the page checks,
// instead of handing out (or reporting as damaged) a half-written page.
TEST_F(KvPageSourceTest, ATornReadIsReadAgainUntilTheWriteEnds) {
  const std::uint64_t bucket = filled_bucket();
  auto pages = source(4);
  const std::vector<std::uint8_t> whole = file_page(bucket);
  pages->begin_write();
  testing::flip_byte(path_, kBlockOffset + bucket * kPage + 100);  // half written
  Result<void> got = {};
  std::vector<std::uint8_t> page(kPage);
  std::thread reader([&] { got = pages->read(bucket, page.data()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (pages->stats().torn_rereads == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  testing::flip_byte(path_, kBlockOffset + bucket * kPage + 100);  // the write completes
  pages->wrote(bucket, whole);
  pages->end_write();
  reader.join();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(page, whole);
  EXPECT_GT(pages->stats().torn_rereads, 0u);
}

// A search in place gives what a search of the checked copy gives: live, deleted and absent
// keys, before the page was checked (through the copy) and after (in the map).
TEST_F(KvPageSourceTest, SearchInPlaceAnswersAsTheCheckedCopy) {
  std::vector<Bytes> keys;
  for (std::uint32_t i = 0; i < 6; ++i) keys.push_back(put(hash_in(0x40, i)).hash);
  ASSERT_TRUE(store_->flush());
  ASSERT_TRUE(store_->set_flags(keys[2], kKvDeletedFlag));
  ASSERT_TRUE(store_->flush());
  keys.push_back(hash_in(0x40, 99));  // absent
  const std::uint64_t bucket = store_->nvt().bucket_for(keys[0]);
  auto pages = source(4);
  const std::vector<std::uint8_t> copy = file_page(bucket);
  for (int round = 0; round < 2; ++round) {
    for (const Bytes& key : keys) {
      for (bool include_deleted : {false, true}) {
        auto found = pages->find(bucket, key, include_deleted);
        ASSERT_TRUE(found) << found.error().display();
        auto expected = KvPage::find(copy, 32, key, include_deleted);
        ASSERT_EQ(found->has_value(), expected.has_value()) << round << " " << include_deleted;
        if (!expected) continue;
        EXPECT_EQ((*found)->offset, expected->offset);
        EXPECT_EQ((*found)->length, expected->length);
        EXPECT_EQ((*found)->flags, expected->flags);
      }
    }
  }
  EXPECT_FALSE(*pages->find(bucket, keys[2], false)) << "deleted";
  EXPECT_TRUE(*pages->find(bucket, keys[2], true));
}

// A page checked before is searched in place only while no page write runs: a search that
// meets a write under way waits for the page to check again, and never answers from the
// half-written bytes (here a key's hash half rewritten, which would read as absent).
TEST_F(KvPageSourceTest, ASearchInPlaceWaitsOutAWriteUnderWay) {
  const std::uint64_t bucket = filled_bucket();
  const Bytes key = hash_in(0x40, 0);
  auto pages = source(4);
  auto before = pages->find(bucket, key, false);  // checks the page
  ASSERT_TRUE(before && *before);
  const std::vector<std::uint8_t> whole = file_page(bucket);
  std::size_t at = KvPage::kHeaderSize;
  while (!std::equal(key.begin(), key.end(), whole.begin() + at)) at += 32 + 13;
  pages->begin_write();
  testing::flip_byte(path_, kBlockOffset + bucket * kPage + at + 31);
  Result<std::optional<KvPage::Location>> got = std::optional<KvPage::Location>{};
  std::thread reader([&] { got = pages->find(bucket, key, false); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (pages->stats().torn_rereads == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  testing::flip_byte(path_, kBlockOffset + bucket * kPage + at + 31);
  pages->wrote(bucket, whole);
  pages->end_write();
  reader.join();
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(*got) << "answered from a page being written";
  EXPECT_EQ((*got)->offset, (*before)->offset);
}

// While a writer keeps rewriting the pages of a set of keys, a reader holding an older
// snapshot and one loading the current snapshot each find every key, at one of its written
// versions, never going back to an older one, and never fail.
TEST_F(KvPageSourceTest, PagesRewrittenUnderReadersReadConsistently) {
  constexpr std::uint32_t kKeys = 24;
  constexpr int kRounds = 60;
  std::vector<Bytes> keys;
  std::vector<std::vector<KvEntry>> versions(kKeys);
  for (std::uint32_t k = 0; k < kKeys; ++k) {
    keys.push_back(hash_in(static_cast<std::uint8_t>(0x20 + (k % 3) * 0x30), k));
    for (int r = 0; r <= kRounds; ++r) versions[k].push_back(append(keys[k]));
  }
  for (std::uint32_t k = 0; k < kKeys; ++k) ASSERT_TRUE(store_->insert(versions[k][0]));
  ASSERT_TRUE(store_->flush());
  ASSERT_TRUE(store_->insert(versions[0][1]));  // one key buffered in the older snapshot
  auto old = store_->snapshot();

  auto version_of = [&](std::uint32_t k, std::uint64_t offset) {
    for (std::size_t v = 0; v < versions[k].size(); ++v) {
      if (versions[k][v].offset == offset) return static_cast<int>(v);
    }
    return -1;
  };
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto read_loop = [&](bool use_old) {
    std::vector<int> seen(kKeys, 0);
    while (!done.load()) {
      auto snap = use_old ? old : store_->snapshot();
      for (std::uint32_t k = 0; k < kKeys; ++k) {
        auto found = snap->locate(keys[k], false);
        const int v = found && *found ? version_of(k, (*found)->offset) : -1;
        if (v < seen[k]) {
          failures.fetch_add(1);
          continue;
        }
        seen[k] = v;
      }
    }
  };
  std::thread old_reader(read_loop, true);
  std::thread new_reader(read_loop, false);
  for (int r = 1; r <= kRounds; ++r) {
    for (std::uint32_t k = 0; k < kKeys; ++k) ASSERT_TRUE(store_->insert(versions[k][r]));
    ASSERT_TRUE(store_->flush());
  }
  done.store(true);
  old_reader.join();
  new_reader.join();
  EXPECT_EQ(failures.load(), 0);
  // The older snapshot keeps its buffered copy; paged keys read at their newest version.
  EXPECT_EQ(old->get(keys[0])->offset, versions[0][1].offset);
  EXPECT_EQ(old->get(keys[1])->offset, versions[1][kRounds].offset);
  EXPECT_LE(store_->page_source()->stats().resident_pages,
            store_->page_source()->stats().capacity_pages);
}

}  // namespace
}  // namespace zelkon::engine

// Recovery: dirty startups, deletion replay, gap reuse, damaged files and no wrong data.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "engine/digest.h"
#include "engine/engine_test_util.h"
#include "engine/hot_tail.h"
#include "engine/path_utils.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {
namespace {

using testing::CapturedLog;
using testing::TempDir;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes key_of(std::string_view name) {
  Digest d = blake3(name);
  return Bytes(d.begin(), d.end());
}
Bytes deletion_value(std::string_view path) {
  Bytes out;
  put_u16(out, static_cast<std::uint16_t>(path.size()));
  put_bytes(out, path);
  put_u64(out, 1700000000000);
  put_u16(out, 0);
  return out;
}
// A chunk is stored under the hash of its content.
Bytes chunk_key(const Bytes& content) { return *chunk_hash(kHashBlake3, content); }

class RecoveryTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("state.zelkon"); }
  std::shared_ptr<StorageEngine> open(const std::string& p) {
    auto e = StorageEngine::open(p);
    EXPECT_TRUE(e) << e.error().display();
    return e ? *e : nullptr;
  }
  // The file as a kill at this moment would leave it: every write has reached the OS.
  std::string crash_copy() {
    std::string copy = dir_.file(fmt::format("crash{}.zelkon", ++copies_));
    std::filesystem::copy_file(path(), copy);
    return copy;
  }
  static Bytes value(const std::shared_ptr<StorageEngine>& e, const Bytes& key) {
    auto r = e->get_entry(key);
    EXPECT_TRUE(r) << r.error().display();
    return r && *r ? (*r)->value : Bytes{};
  }
  TempDir dir_;
  int copies_ = 0;
};

TEST_F(RecoveryTest, DirtyStartupKeepsLastCopyAndFindsGaps) {
  auto engine = *StorageEngine::create(path());
  auto first = *engine->store_entry(2, key_of("k"), bytes_of("version one"), 0, 0);
  ASSERT_TRUE(engine->store_entry(2, key_of("other"), bytes_of("x"), 0, 0));
  ASSERT_TRUE(engine->store_entry(2, key_of("k"), bytes_of("version two"), 0, 0));
  CapturedLog logs;
  auto reopened = open(crash_copy());
  EXPECT_TRUE(logs.contains("Dirty startup: rebuilding KV index from full WAL scan..."));
  EXPECT_EQ(value(reopened, key_of("k")), bytes_of("version two"));
  EXPECT_EQ(value(reopened, key_of("other")), bytes_of("x"));
  auto voids = reopened->voids();
  ASSERT_EQ(voids.size(), 1u);
  EXPECT_EQ(voids[0], (Void{first, 63 + 32 + 11}));
  EXPECT_EQ(reopened->counters()->void_count.load(), 1u);
}

TEST_F(RecoveryTest, RebuildReplaysDeletions) {
  auto engine = *StorageEngine::create(path());
  // /a stored then deleted; /b deleted then stored again.
  ASSERT_TRUE(engine->store_entry(2, key_of("file:/a"), bytes_of("record a"), 0, 0));
  ASSERT_TRUE(engine->store_entry(4, key_of("del:/a:1"), deletion_value("/a"), 0, 0));
  ASSERT_TRUE(engine->mark_deleted(key_of("file:/a")));
  ASSERT_TRUE(engine->store_entry(2, key_of("file:/b"), bytes_of("record b1"), 0, 0));
  ASSERT_TRUE(engine->store_entry(4, key_of("del:/b:1"), deletion_value("/b"), 0, 0));
  ASSERT_TRUE(engine->mark_deleted(key_of("file:/b")));
  ASSERT_TRUE(engine->store_entry(2, key_of("file:/b"), bytes_of("record b2"), 0, 0));
  // An entry under the bare path is replayed too.
  ASSERT_TRUE(engine->store_entry(2, key_of("/a"), bytes_of("bare a"), 0, 0));
  ASSERT_TRUE(engine->store_entry(4, key_of("del:/a:2"), deletion_value("/a"), 0, 0));

  auto reopened = open(crash_copy());
  EXPECT_FALSE(reopened->has_entry(key_of("file:/a")));
  EXPECT_TRUE(reopened->is_entry_deleted(key_of("file:/a")));
  EXPECT_FALSE(reopened->get_entry(key_of("/a"))->has_value());
  EXPECT_EQ(value(reopened, key_of("file:/b")), bytes_of("record b2"));
}

TEST_F(RecoveryTest, GapReuseNeverRollsKeysBack) {
  {
    auto engine = *StorageEngine::create(path());
    ASSERT_TRUE(engine->store_entry(2, key_of("k"), Bytes(200, 'a'), 0, 0));
    ASSERT_TRUE(engine->store_entry(2, key_of("k"), Bytes(200, 'b'), 0, 0));
    std::filesystem::copy_file(path(), dir_.file("gap.zelkon"));
  }
  // The dirty open finds the first copy's bytes as a free gap.
  auto engine = open(dir_.file("gap.zelkon"));
  auto gaps = engine->voids();
  ASSERT_EQ(gaps.size(), 1u);
  // A new version of a key that is not content-addressed goes to the end of the log ...
  auto v3 = *engine->store_entry(2, key_of("k"), Bytes(100, 'c'), 0, 0);
  EXPECT_GT(v3, gaps[0].offset);
  // ... while a chunk may fill the gap.
  Bytes content(120, 'z');
  auto chunk = *engine->store_entry(1, chunk_key(content), content, 0, 0);
  EXPECT_EQ(chunk, gaps[0].offset);
  auto size = testing::file_size(dir_.file("gap.zelkon"));
  std::string copy = dir_.file("gap2.zelkon");
  std::filesystem::copy_file(dir_.file("gap.zelkon"), copy);
  auto again = open(copy);
  EXPECT_EQ(value(again, key_of("k")), Bytes(100, 'c'));
  EXPECT_EQ(value(again, chunk_key(content)), content);
  (void)size;
}

TEST_F(RecoveryTest, ReadByHashChecksTheKey) {
  auto engine = *StorageEngine::create(path());
  auto a = *engine->store_entry(2, key_of("k1"), bytes_of("aaaa"), 0, 0);
  auto b = *engine->store_entry(2, key_of("k2"), bytes_of("bbbb"), 0, 0);
  // Entry k2, intact, now also lies where the index expects k1.
  auto raw = testing::read_file(path());
  Bytes entry_b(raw.begin() + static_cast<std::ptrdiff_t>(b),
                raw.begin() + static_cast<std::ptrdiff_t>(b + 63 + 32 + 4));
  testing::patch_file(path(), a, entry_b);
  auto r = engine->get_entry(key_of("k1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::CorruptEntry);
  EXPECT_EQ(value(engine, key_of("k2")), bytes_of("bbbb"));
}

TEST_F(RecoveryTest, LegacyFileGetsBlockBehindItsLog) {
  std::vector<std::uint64_t> offsets;
  {
    auto writer = AppendWriter::create(path());
    for (int i = 0; i < 100; ++i) {
      offsets.push_back(writer
                            ->append_entry(2, key_of(fmt::format("k{}", i)),
                                           bytes_of(fmt::format("v{}", i)), 0, 0)
                            ->first);
    }
  }
  const auto log_end = testing::file_size(path());
  {
    auto engine = open(path());
    ASSERT_TRUE(engine);
    FileHeader h = engine->header();
    EXPECT_EQ(h.kv_block_offset, log_end);
    EXPECT_EQ(h.kv_block_length, 65536u);
    EXPECT_EQ(h.hot_tail_offset, log_end + 65536);
    EXPECT_EQ(h.entry_count, 100u);
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(value(engine, key_of(fmt::format("k{}", i))), bytes_of(fmt::format("v{}", i)));
    }
    EXPECT_TRUE(engine->voids().empty());  // the block itself is never a gap
    ASSERT_TRUE(engine->store_entry(2, key_of("late"), bytes_of("after block"), 0, 0));
  }
  {
    CapturedLog logs;
    auto engine = open(path());
    EXPECT_FALSE(logs.contains("Dirty startup"));
    EXPECT_EQ(value(engine, key_of("k42")), bytes_of("v42"));
    EXPECT_EQ(value(engine, key_of("late")), bytes_of("after block"));
    ASSERT_TRUE(engine->store_entry(2, key_of("later"), bytes_of("also behind"), 0, 0));
    // A rebuild scans both the log in front of the block and the entries behind it.
    auto engine2 = open(crash_copy());
    EXPECT_EQ(value(engine2, key_of("k7")), bytes_of("v7"));
    EXPECT_EQ(value(engine2, key_of("late")), bytes_of("after block"));
    EXPECT_EQ(value(engine2, key_of("later")), bytes_of("also behind"));
    EXPECT_EQ(engine2->header().kv_block_offset, log_end);
  }
}

TEST_F(RecoveryTest, MissingHotTailOffsetNeverTruncatesTheLog) {
  {
    auto engine = *StorageEngine::create(path());
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(engine->store_entry(2, key_of(fmt::format("k{}", i)), Bytes(1000, 'x'), 0, 0));
    }
  }
  {
    // What a shutdown without access to the index writes: no hot tail named.
    auto writer = AppendWriter::open(path());
    FileHeader h = writer->header();
    h.hot_tail_offset = 0;
    h.entry_count = 0;
    ASSERT_TRUE(writer->update_header(h));
  }
  const auto size = testing::file_size(path());
  auto engine = open(path());
  EXPECT_GE(testing::file_size(path()), size);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(value(engine, key_of(fmt::format("k{}", i))), Bytes(1000, 'x')) << i;
  }
}

TEST_F(RecoveryTest, HotTailGapsOverEntriesForceARebuild) {
  std::uint64_t victim = 0, tail = 0;
  {
    auto engine = *StorageEngine::create(path());
    victim = *engine->store_entry(2, key_of("victim"), Bytes(300, 'v'), 0, 0);
    ASSERT_TRUE(engine->store_entry(2, key_of("next"), bytes_of("n"), 0, 0));
  }
  {
    // A damaged void list (the hot tail's CRC covers only its first bytes) that claims the
    // victim's bytes are free.
    auto writer = AppendWriter::open(path());
    tail = writer->header().hot_tail_offset;
    HotVoid lie{victim, 300};
    ASSERT_TRUE(write_hot_tail(writer->fd(), tail, {}, std::span(&lie, 1), 32));
  }
  CapturedLog logs;
  auto engine = open(path());
  EXPECT_TRUE(logs.contains("overlap indexed entries"));
  EXPECT_TRUE(engine->voids().empty());
  Bytes content(200, 'c');
  ASSERT_TRUE(engine->store_entry(1, chunk_key(content), content, 0, 0));
  EXPECT_EQ(value(engine, key_of("victim")), Bytes(300, 'v'));
}

// Every damaged file either opens and returns only right data, or is refused.
TEST_F(RecoveryTest, DamagedFileTable) {
  std::vector<std::pair<Bytes, Bytes>> stored;
  std::uint64_t last_offset = 0, middle_offset = 0, hot_tail = 0;
  std::uint64_t active_slot_offset = 0;
  {
    auto engine = *StorageEngine::create(path());
    for (int i = 0; i < 40; ++i) {
      Bytes key = key_of(fmt::format("key{}", i));
      Bytes val = bytes_of(fmt::format("value number {}", i));
      TypedEntryList batch;
      batch.push(2, key, val);
      auto offsets = engine->commit_batch(std::move(batch), key);
      ASSERT_TRUE(offsets);
      if (i == 20) middle_offset = (*offsets)[0];
      last_offset = (*offsets)[0];
      stored.emplace_back(key, val);
    }
  }
  {
    auto writer = AppendWriter::open(path());
    hot_tail = writer->header().hot_tail_offset;
    active_slot_offset = writer->active_slot() == 0 ? 0 : 256;
  }
  const Bytes pristine = testing::read_file(path());

  // kPagesFailUntilReopen: an open checks a page when it first reads it, so a read meeting a
  // damaged page fails with an error, and the next open rebuilds the index from the log.
  enum Outcome { kOpens, kPagesFailUntilReopen, kRefused };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    Outcome outcome;
    std::size_t at_least_found;  // keys that must read back
  };
  const std::uint64_t inactive = 256 - active_slot_offset;
  const Case cases[] = {
      {"active header copy", [&](auto& p) { testing::flip_byte(p, active_slot_offset + 40); },
       kOpens, 40},
      {"inactive header copy", [&](auto& p) { testing::flip_byte(p, inactive + 40); }, kOpens, 40},
      {"both header copies",
       [&](auto& p) {
         testing::flip_byte(p, 40);
         testing::flip_byte(p, 296);
       },
       kRefused, 0},
      {"torn tail", [&](auto& p) { ::truncate(p.c_str(), static_cast<off_t>(last_offset + 70)); },
       kOpens, 39},
      {"bad length",
       [&](auto& p) {
         testing::patch_file(p, middle_offset + 27, {0xFF, 0x7F, 0, 0});
       },
       kOpens, 39},
      {"bad digest", [&](auto& p) { testing::flip_byte(p, middle_offset + 63 + 32 + 2); }, kOpens,
       39},
      {"damaged page",
       [&](auto& p) {
         // Flip a byte in every page that holds entries: each fails its CRC.
         auto raw = testing::read_file(p);
         const std::uint64_t page = 32 * 32 + 426;
         for (std::uint64_t at = 512; at + page <= 66048; at += page) {
           if (load_u16_le(&raw[at + 8]) != 0) testing::flip_byte(p, at + 12);
         }
       },
       kPagesFailUntilReopen, 40},
      {"damaged hot tail", [&](auto& p) { testing::flip_byte(p, hot_tail); }, kOpens, 40},
      {"hot tail records", [&](auto& p) { testing::flip_byte(p, hot_tail + 18 + 33); }, kOpens, 40},
      {"header names a giant block",
       [&](auto& p) {
         auto writer = AppendWriter::open(p);
         FileHeader h = writer->header();
         h.kv_block_length = 1ull << 62;
         ASSERT_TRUE(writer->update_header(h));
       },
       kRefused, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(path(), pristine);
    c.damage(path());
    CapturedLog quiet;
    auto engine = StorageEngine::open(path());
    if (c.outcome == kRefused) {
      EXPECT_FALSE(engine);
      EXPECT_EQ(testing::read_file(path()).size() >= 512, true);
      continue;
    }
    ASSERT_TRUE(engine) << engine.error().display();
    std::size_t found = 0;
    for (const auto& [key, val] : stored) {
      auto r = (*engine)->get_entry(key);
      if (r && *r) {
        EXPECT_EQ((*r)->value, val);  // never another entry's or a damaged value
        ++found;
      } else if (c.outcome == kPagesFailUntilReopen) {
        ASSERT_FALSE(r) << "a key in a damaged page reads as absent";
        EXPECT_EQ(r.error().kind(), EngineErrorKind::CorruptEntry);
        EXPECT_NE(r.error().display().find("failed its checks"), std::string::npos)
            << r.error().display();
      }
    }
    EXPECT_GE(found, c.outcome == kPagesFailUntilReopen ? 0 : c.at_least_found);
    engine->reset();
    // A second open of what the first left behind still returns only right data.
    auto again = StorageEngine::open(path());
    ASSERT_TRUE(again) << again.error().display();
    std::size_t found_again = 0;
    for (const auto& [key, val] : stored) {
      auto r = (*again)->get_entry(key);
      if (r && *r) {
        EXPECT_EQ((*r)->value, val);
        ++found_again;
      }
    }
    EXPECT_GE(found_again, c.at_least_found);
  }
}

}  // namespace
}  // namespace zelkon::engine

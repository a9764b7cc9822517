// One-sync commits: a commit costs one sync, its header may never reach the disk, and the
// next open rolls the log forward over whole commits only.
#include "engine/commit_log.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

#include "engine/digest.h"
#include "engine/engine_test_util.h"
#include "engine/file_header.h"
#include "engine/power_cut.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {
namespace {

using testing::PowerCut;

constexpr int kPerCommit = 5;

Bytes record_key(int commit, int k) {
  Digest d = blake3(fmt::format("commit {} record {}", commit, k));
  return Bytes(d.begin(), d.end());
}
Bytes record_value(int commit, int k) {
  std::string s = fmt::format("value of record {} in commit {} ", k, commit);
  s.resize(40 + k * 13, '.');
  return Bytes(s.begin(), s.end());
}
Bytes head_of(int commit) {
  Digest d = blake3(fmt::format("head {}", commit));
  return Bytes(d.begin(), d.end());
}

TypedEntryList commit_batch_of(int commit) {
  TypedEntryList batch;
  for (int k = 0; k < kPerCommit; ++k)
    batch.push(2, record_key(commit, k), record_value(commit, k));
  return batch;
}

Result<std::vector<std::uint64_t>> commit(StorageEngine& engine, int c) {
  return engine.commit_batch(commit_batch_of(c), head_of(c));
}

// Bytes the batch of commit `c` takes in the log.
std::uint64_t batch_bytes(int c) {
  std::uint64_t n = 0;
  for (int k = 0; k < kPerCommit; ++k) n += 63 + 32 + record_value(c, k).size();
  return n;
}

// Opens the database at `path` and runs `work` on it; then the power goes as the database
// closes, as in a kill: its shutdown's syncs fail, and of the writes never synced the disk
// keeps only what `work` told `power` to keep.
void run_then_cut_power(const std::string& path,
                        const std::function<void(StorageEngine&, PowerCut&)>& work) {
  PowerCut power;
  {
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine);
    work(**engine, power);
    power.cut_at_sync(1);
  }
  power.lose_power();
}

// How many records of commit `c` read their value; any other value read is a failure.
int records_present(StorageEngine& engine, int c, const std::string& where) {
  int present = 0;
  for (int k = 0; k < kPerCommit; ++k) {
    auto r = engine.get_entry(record_key(c, k));
    EXPECT_TRUE(r) << where << ": commit " << c << " record " << k << ": " << r.error().display();
    if (!r || !r->has_value()) continue;
    EXPECT_EQ((*r)->value, record_value(c, k)) << where << ": commit " << c << " record " << k;
    ++present;
  }
  return present;
}

TEST(OneSyncCommit, ACommitAfterTheFirstIsOneWriteAndOneSync) {
  testing::TempDir dir;
  const std::string path = dir.file("db.zelkon");
  ASSERT_TRUE(StorageEngine::create(path));
  auto engine = StorageEngine::open(path);
  ASSERT_TRUE(engine);
  // The first commit after an open writes a synced header (see FORMAT.md), and the next
  // writes zeros ahead of the log, which later commits write into.
  ASSERT_TRUE(commit(**engine, 0));
  ASSERT_TRUE(commit(**engine, 1));
  PowerCut power;
  for (int c = 2; c <= 11; ++c) ASSERT_TRUE(commit(**engine, c));
  // The commit entry goes out with the batch, and its CRC is kept as the batch is written
  // rather than read back.
  EXPECT_EQ(power.writes_seen(), 10u);
  EXPECT_EQ(power.syncs_seen(), 10u);
  TypedEntryList none;
  ASSERT_TRUE((*engine)->commit_batch(std::move(none), head_of(12)));
  EXPECT_EQ(power.syncs_seen(), 11u);
}

// Commits whose entries are written in several pieces (an entry too large for the write
// buffer goes out on its own) close with a commit entry whose CRC the next open accepts.
TEST(OneSyncCommit, CommitsWithLargeEntriesRollForward) {
  testing::TempDir dir;
  const std::string path = dir.file("db.zelkon");
  ASSERT_TRUE(StorageEngine::create(path));
  const Bytes large(5u << 20, 0x5A);
  const std::vector<std::vector<bool>> shapes = {{true}, {true, false}, {false, true, false}};
  auto value_at = [&](std::size_t c, std::size_t k) {
    return shapes[c][k] ? large : record_value(static_cast<int>(c) + 1, static_cast<int>(k));
  };
  ASSERT_NO_FATAL_FAILURE(run_then_cut_power(path, [&](StorageEngine& engine, PowerCut&) {
    ASSERT_TRUE(commit(engine, 0));
    for (std::size_t c = 0; c < shapes.size(); ++c) {
      TypedEntryList batch;
      for (std::size_t k = 0; k < shapes[c].size(); ++k) {
        const int commit_no = static_cast<int>(c) + 1;
        batch.push(2, record_key(commit_no, static_cast<int>(k)), value_at(c, k));
      }
      ASSERT_TRUE(engine.commit_batch(std::move(batch), head_of(static_cast<int>(c) + 1)));
    }
  }));
  testing::CapturedLog quiet;
  auto engine = StorageEngine::open(path);
  ASSERT_TRUE(engine) << engine.error().display();
  EXPECT_EQ(*(*engine)->head_hash(), head_of(static_cast<int>(shapes.size())));
  for (std::size_t c = 0; c < shapes.size(); ++c) {
    for (std::size_t k = 0; k < shapes[c].size(); ++k) {
      const int commit_no = static_cast<int>(c) + 1;
      auto r = (*engine)->get_entry(record_key(commit_no, static_cast<int>(k)));
      ASSERT_TRUE(r && r->has_value()) << "commit " << commit_no << " record " << k;
      EXPECT_EQ((*r)->value, value_at(c, k));
    }
  }
}

// The last commit's sync fails (the power goes there); of its writes and of the headers not
// yet synced, the disk kept what `keep` says. Commits 0..3 were acknowledged; commit 3's
// header was never synced, so the open must roll the log forward to find it.
struct LastCommitCut {
  const char* name;
  // (file offset of an unsynced byte, start of commit 4's entries, offset of its commit entry):
  // whether the disk kept it. The commit entry goes out in the same write as the entries, so
  // the cuts are made by byte, as a disk writes pages back one by one.
  std::function<bool(std::uint64_t, std::uint64_t, std::uint64_t)> keep;
  bool last_present;
};

// The case's name, not its bytes (pointers among them), names the test.
void PrintTo(const LastCommitCut& c, std::ostream* out) { *out << c.name; }

const LastCommitCut kLastCommitCuts[] = {
    {"nothing of it", nullptr, false},
    {"its entries without its commit entry",
     [](std::uint64_t at, std::uint64_t start, std::uint64_t marker) {
       return at >= start && at < marker;
     },
     false},
    {"its commit entry without its entries",
     [](std::uint64_t at, std::uint64_t, std::uint64_t marker) { return at >= marker; }, false},
    {"all of it but no header",
     [](std::uint64_t at, std::uint64_t, std::uint64_t) { return at >= kHeaderRegionSize; }, true},
    {"everything", [](std::uint64_t, std::uint64_t, std::uint64_t) { return true; }, true},
};

class LastCommitCutTest : public ::testing::TestWithParam<LastCommitCut> {};

TEST_P(LastCommitCutTest, RollsForwardOverWholeCommitsOnly) {
  const LastCommitCut& cut = GetParam();
  testing::TempDir dir;
  const std::string path = dir.file("db.zelkon");
  ASSERT_TRUE(StorageEngine::create(path));
  {
    testing::CapturedLog quiet;
    ASSERT_NO_FATAL_FAILURE(run_then_cut_power(path, [&](StorageEngine& engine, PowerCut& power) {
      for (int c = 0; c < 4; ++c) ASSERT_TRUE(commit(engine, c));
      const std::uint64_t start = engine.header().hot_tail_offset;
      const std::uint64_t marker = start + batch_bytes(4);
      power.cut_at_sync(1);
      if (cut.keep) {
        power.keep_unsynced_bytes(
            [&cut, start, marker](std::uint64_t at) { return cut.keep(at, start, marker); });
      }
      EXPECT_FALSE(commit(engine, 4));
    }));
  }
  // Twice: a commit dropped by the first open's rebuild must not come back in a later one.
  for (int round = 0; round < 2; ++round) {
    const std::string where = fmt::format("{}, open {}", cut.name, round + 1);
    testing::CapturedLog quiet;
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << where << ": " << engine.error().display();
    for (int c = 0; c < 4; ++c) EXPECT_EQ(records_present(**engine, c, where), kPerCommit) << where;
    const int last = records_present(**engine, 4, where);
    EXPECT_EQ(last, cut.last_present ? kPerCommit : 0) << where;
    const int head = round == 0 ? (cut.last_present ? 4 : 3) : 5;
    EXPECT_EQ(*(*engine)->head_hash(), head_of(head)) << where;
    if (round == 0) {
      // The log goes on from the accepted end.
      ASSERT_TRUE(commit(**engine, 5)) << where;
    }
    EXPECT_EQ(records_present(**engine, 5, where), kPerCommit) << where;
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, LastCommitCutTest, ::testing::ValuesIn(kLastCommitCuts),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// Garbage where the next commit would start, then a batch entry and a commit entry that is
// whole in itself: the walk cannot reach it over the garbage, and the batch entry stays out.
TEST(OneSyncCommit, GarbageBehindTheLastCommitIsNeverRolledForward) {
  testing::TempDir dir;
  const std::string path = dir.file("db.zelkon");
  ASSERT_TRUE(StorageEngine::create(path));
  std::uint64_t end = 0;
  ASSERT_NO_FATAL_FAILURE(run_then_cut_power(path, [&](StorageEngine& engine, PowerCut&) {
    for (int c = 0; c < 3; ++c) ASSERT_TRUE(commit(engine, c));
    end = engine.header().hot_tail_offset;
  }));
  {
    auto writer = AppendWriter::open(path);
    ASSERT_TRUE(writer);
    Bytes garbage(4096);
    std::mt19937 random(7);
    for (auto& b : garbage) b = static_cast<std::uint8_t>(random());
    ASSERT_TRUE(pwrite_all(writer->fd(), garbage.data(), garbage.size(), end));
    writer->set_append_offset(end + garbage.size());
    TypedEntryList forged;
    forged.push(2, record_key(9, 0), record_value(9, 0));
    std::vector<std::pair<std::uint64_t, std::uint32_t>> placed;
    ASSERT_TRUE(writer->append_batch(forged, placed));
    ASSERT_TRUE(writer->append_commit_entry(head_of(9)));
  }
  testing::CapturedLog quiet;
  auto engine = StorageEngine::open(path);
  ASSERT_TRUE(engine) << engine.error().display();
  for (int c = 0; c < 3; ++c) EXPECT_EQ(records_present(**engine, c, "garbage"), kPerCommit);
  EXPECT_EQ(records_present(**engine, 9, "garbage"), 0);
  EXPECT_EQ(*(*engine)->head_hash(), head_of(2));
}

// A header as engines before the log end field write it: bytes 48..55 zero.
void clear_log_end(const std::string& path) {
  auto fd = open_fd(path.c_str(), O_RDWR);
  ASSERT_TRUE(fd);
  UniqueFd file(*fd);
  for (std::uint64_t slot = 0; slot < 2; ++slot) {
    std::array<std::uint8_t, kFileHeaderSize> b{};
    ASSERT_TRUE(pread_exact(file.get(), b.data(), b.size(), slot * kFileHeaderSize));
    if (!FileHeader::decode(b)) continue;
    std::fill(b.begin() + 48, b.begin() + 56, 0);
    store_u32_le(b.data() + 252, static_cast<std::uint32_t>(crc32_z(0, b.data(), 252)));
    ASSERT_TRUE(pwrite_all(file.get(), b.data(), b.size(), slot * kFileHeaderSize));
  }
}

TEST(OneSyncCommit, ADatabaseWithoutALogEndOpensAndCommitsSafely) {
  testing::TempDir dir;
  const std::string path = dir.file("db.zelkon");
  ASSERT_TRUE(StorageEngine::create(path));
  {
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine);
    for (int c = 0; c < 3; ++c) ASSERT_TRUE(commit(**engine, c));
  }
  clear_log_end(path);
  {
    testing::CapturedLog quiet;
    ASSERT_NO_FATAL_FAILURE(run_then_cut_power(path, [&](StorageEngine& engine, PowerCut&) {
      EXPECT_EQ(engine.header().log_end, 0u);
      for (int c = 0; c < 3; ++c) EXPECT_EQ(records_present(engine, c, "old file"), kPerCommit);
      // The first commit writes a synced header with the log end; the second relies on it.
      ASSERT_TRUE(commit(engine, 3));
      ASSERT_TRUE(commit(engine, 4));
    }));
  }
  testing::CapturedLog quiet;
  auto engine = StorageEngine::open(path);
  ASSERT_TRUE(engine) << engine.error().display();
  for (int c = 0; c < 5; ++c) EXPECT_EQ(records_present(**engine, c, "reopened"), kPerCommit);
  EXPECT_EQ(*(*engine)->head_hash(), head_of(4));
  EXPECT_NE((*engine)->header().log_end, 0u);
}

std::uint64_t length_of(const std::string& path) {
  return std::filesystem::file_size(std::filesystem::path(path));
}

// Commits write into zeros the file holds ahead of its log, so that their syncs write no new
// length. After a kill the open stops at those zeros and appends behind the last commit;
// a file whose log ends where the file does (as older engines leave it) opens alike.
TEST(OneSyncCommit, CommitsWriteIntoRoomAheadThatAnOpenSkips) {
  for (const bool cut_at_log_end : {false, true}) {
    const std::string where = cut_at_log_end ? "file cut at the log end" : "room kept";
    testing::TempDir dir;
    const std::string path = dir.file("db.zelkon");
    ASSERT_TRUE(StorageEngine::create(path));
    std::uint64_t log_end = 0;
    ASSERT_NO_FATAL_FAILURE(run_then_cut_power(path, [&](StorageEngine& engine, PowerCut&) {
      ASSERT_TRUE(commit(engine, 0));
      ASSERT_TRUE(commit(engine, 1));
      const std::uint64_t room = length_of(path);
      for (int c = 2; c < 6; ++c) ASSERT_TRUE(commit(engine, c));
      log_end = engine.header().hot_tail_offset;
      EXPECT_EQ(length_of(path), room) << where << ": later commits lengthened the file";
      ASSERT_GT(room, log_end) << where;
    }));
    {
      auto fd = open_fd(path.c_str(), O_RDWR);
      ASSERT_TRUE(fd);
      UniqueFd file(*fd);
      Bytes ahead(length_of(path) - log_end);
      ASSERT_TRUE(pread_exact(file.get(), ahead.data(), ahead.size(), log_end));
      EXPECT_EQ(std::count(ahead.begin(), ahead.end(), 0), static_cast<long>(ahead.size()))
          << where << ": the room ahead holds more than zeros";
      if (cut_at_log_end) {
        ASSERT_TRUE(truncate_fd(file.get(), log_end));
      }
    }
    testing::CapturedLog logs;
    {
      auto engine = StorageEngine::open(path);
      ASSERT_TRUE(engine) << where << ": " << engine.error().display();
      // The commits are replayed over the checkpoint: no rebuild of the index.
      EXPECT_FALSE(logs.contains("Rebuilding KV index")) << where;
      EXPECT_TRUE(logs.contains("replaying")) << where;
      for (int c = 0; c < 6; ++c) EXPECT_EQ(records_present(**engine, c, where), kPerCommit);
      EXPECT_EQ(*(*engine)->head_hash(), head_of(5)) << where;
      auto offsets = commit(**engine, 6);
      ASSERT_TRUE(offsets && !offsets->empty()) << where;
      // Behind the last commit, not behind the zeros.
      EXPECT_EQ(offsets->front(), log_end) << where;
    }
    // A clean shutdown cuts the file right behind its hot tail.
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << where;
    EXPECT_LT(length_of(path) - (*engine)->header().hot_tail_offset, 4096u) << where;
    for (int c = 0; c < 7; ++c) EXPECT_EQ(records_present(**engine, c, where), kPerCommit);
  }
}

TEST(CommitMarker, DecodesWhatItEncodesAndRefusesShortValues) {
  CommitMarker m;
  m.start = 123456789;
  m.crc = 0xDEADBEEF;
  m.head = head_of(1);
  m.gaps = {GapWrite{4096, 300, 7}, GapWrite{9000, 63, 8}};
  const Bytes bytes = m.encode();
  auto back = CommitMarker::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->start, m.start);
  EXPECT_EQ(back->crc, m.crc);
  EXPECT_EQ(back->head, m.head);
  ASSERT_EQ(back->gaps.size(), 2u);
  EXPECT_EQ(back->gaps[1].offset, 9000u);
  EXPECT_EQ(back->gaps[1].length, 63u);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(CommitMarker::decode(ByteSpan(bytes.data(), n))) << n;
  }
}

}  // namespace
}  // namespace zelkon::engine

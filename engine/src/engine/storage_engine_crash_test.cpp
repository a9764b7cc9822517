// Crash safety: a child stores and commits in a loop and is killed with SIGKILL at random
// moments; after every kill the database opens and returns every committed entry intact.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "engine/digest.h"
#include "engine/engine_test_util.h"
#include "engine/path_utils.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {
namespace {

using testing::TempDir;

// Keys are reused (slot = i % kSlots), so newer writes must win over older copies; chunks are
// content-addressed and may land in reused gaps after a dirty startup.
constexpr std::uint64_t kSlots = 40;

Bytes slot_key(std::uint64_t slot) {
  Digest d = blake3(fmt::format("slot:{}", slot));
  return Bytes(d.begin(), d.end());
}
Bytes record_value(std::uint64_t i) {
  std::string s = fmt::format("record {} ", i);
  while (s.size() < 40 + (i * 37) % 400) s += static_cast<char>('a' + i % 26);
  return Bytes(s.begin(), s.end());
}
Bytes chunk_value(std::uint64_t i) {
  return Bytes(60 + (i * 53) % 700, static_cast<std::uint8_t>(i));
}
Bytes chunk_key(const Bytes& content) { return *chunk_hash(kHashBlake3, content); }
// The counter encoded in a record value.
std::optional<std::uint64_t> record_number(const Bytes& value) {
  std::string s(value.begin(), value.end());
  unsigned long long n = 0;
  if (std::sscanf(s.c_str(), "record %llu ", &n) != 1) return std::nullopt;
  return n;
}

// The child: opens (or creates) the database and commits one step after another, reporting
// the number of each committed step on `report`. Never returns.
[[noreturn]] void run_writer(const std::string& path, std::uint64_t next, int report) {
  auto opened = StorageEngine::open(path);
  if (!opened) _exit(3);
  auto engine = *opened;
  for (std::uint64_t i = next;; ++i) {
    engine->begin_transaction();
    Bytes chunk = chunk_value(i);
    if (!engine->has_entry(chunk_key(chunk))) {
      if (!engine->store_entry(1, chunk_key(chunk), chunk, 0, 0)) _exit(4);
    }
    TypedEntryList batch;
    batch.push(2, slot_key(i % kSlots), record_value(i));
    Digest head = blake3(fmt::format("head {}", i));
    if (!engine->commit_batch(std::move(batch), Bytes(head.begin(), head.end()))) _exit(5);
    engine->flush_hot_buffer();
    if (::write(report, &i, sizeof i) != sizeof i) _exit(6);
  }
}

TEST(CrashSafety, KilledWriterNeverLosesCommittedEntries) {
  TempDir dir;
  const std::string path = dir.file("crash.zelkon");
  std::mt19937_64 rng(20261214);
  std::uint64_t committed = 0;  // steps 1..committed are known committed
  int dirty_opens = 0, gap_scans = 0;
  const int kKills = 25;
  // Creation itself is not crash-safe (a file cut inside its first header cannot be opened or
  // created again), so the database exists before the first kill.
  ASSERT_TRUE(StorageEngine::create(path));
  for (int round = 0; round < kKills; ++round) {
    // Kill the writer a random number of commits on, at a random moment, which lands inside
    // opening, storing, committing or writing the hot tail.
    const std::uint64_t wanted = committed + std::uniform_int_distribution<int>(1, 12)(rng);
    committed = testing::run_writer_until_killed(
        [&](std::uint64_t next, int report) { run_writer(path, next, report); }, committed, wanted,
        std::uniform_int_distribution<unsigned>(0, 3000)(rng));
    if (HasFailure()) return;

    testing::CapturedLog quiet;
    auto opened = StorageEngine::open(path);
    if (quiet.contains("Dirty startup")) ++dirty_opens;
    if (quiet.contains("Recovered voids")) gap_scans += 1;
    ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().display();
    auto engine = *opened;
    for (std::uint64_t slot = 0; slot < kSlots && committed >= 1; ++slot) {
      // The newest committed write of this slot, if any.
      if (committed < slot || (slot == 0 && committed < kSlots)) continue;
      std::uint64_t newest = committed - (committed - slot) % kSlots;
      if (newest == 0) continue;
      auto r = engine->get_entry(slot_key(slot));
      ASSERT_TRUE(r) << "round " << round << " slot " << slot << ": " << r.error().display();
      ASSERT_TRUE(r->has_value()) << "round " << round << " slot " << slot;
      auto n = record_number((*r)->value);
      ASSERT_TRUE(n);
      // The newest committed write or a later one that completed, never an older one.
      EXPECT_GE(*n, newest) << "round " << round << " slot " << slot;
      EXPECT_EQ(*n % kSlots, slot);
      EXPECT_EQ((*r)->value, record_value(*n));
    }
    for (std::uint64_t i = committed > 60 ? committed - 60 : 1; i <= committed; ++i) {
      Bytes chunk = chunk_value(i);
      auto r = engine->get_entry(chunk_key(chunk));
      ASSERT_TRUE(r && r->has_value()) << "round " << round << " chunk " << i;
      EXPECT_EQ((*r)->value, chunk);
    }
    Digest head = blake3(fmt::format("head {}", committed));
    if (committed > 0) {
      // HEAD names the last committed step or a later one, never an older one.
      Bytes h = *engine->head_hash();
      bool newer = false;
      for (std::uint64_t i = committed; i < committed + 3 && !newer; ++i) {
        Digest d = blake3(fmt::format("head {}", i));
        newer = h == Bytes(d.begin(), d.end());
      }
      EXPECT_TRUE(newer) << "round " << round;
    }
    (void)head;
  }
  EXPECT_GE(committed, static_cast<std::uint64_t>(kKills));
  RecordProperty("committed_steps", static_cast<int>(committed));
  RecordProperty("dirty_opens", dirty_opens);
  // The kills must have hit the interesting window: some opens had to recover.
  EXPECT_GT(dirty_opens, 0);
  EXPECT_EQ(gap_scans, dirty_opens);
}

}  // namespace
}  // namespace zelkon::engine

namespace zelkon::engine {
namespace {

// A creation killed at any moment leaves no database or a whole one: never a file that
// exists but refuses to open (which would also make every later create fail on the name).
TEST(CrashSafety, KilledCreationLeavesNoDatabaseOrAWholeOne) {
  testing::TempDir dir;
  const std::string path = dir.file("new.zelkon");
  std::mt19937 rng(7);
  int created = 0;
  for (int round = 0; round < 30; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto engine = StorageEngine::create(path);
      ::_exit(engine ? 0 : 1);
    }
    ::usleep(std::uniform_int_distribution<unsigned>(0, 3000)(rng));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (std::filesystem::exists(path)) {
      auto opened = StorageEngine::open(path);
      ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().display();
      ++created;
      opened = fail(EngineError::unexpected_eof());  // closes it before the file goes
      std::filesystem::remove(path);
    }
    // Whatever a killed creation left behind, the next one succeeds.
    auto again = StorageEngine::create(path);
    ASSERT_TRUE(again) << "round " << round << ": " << again.error().display();
    again = fail(EngineError::unexpected_eof());
    EXPECT_FALSE(std::filesystem::exists(path + ".creating"));
    std::filesystem::remove(path);
  }
  RecordProperty("completed_before_kill", created);
}

TEST(StorageEngineCreate, RefusesAnExistingFileAndLeavesItUntouched) {
  testing::TempDir dir;
  const std::string path = dir.file("db.zelkon");
  testing::write_file(path, {1, 2, 3});
  auto engine = StorageEngine::create(path);
  ASSERT_FALSE(engine);
  EXPECT_EQ(testing::read_file(path), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(std::filesystem::exists(path + ".creating"));
}

}  // namespace
}  // namespace zelkon::engine

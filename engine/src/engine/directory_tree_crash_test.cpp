// Crash safety of tree changes: a child stores files in a loop and is killed with SIGKILL at
// random moments; after every kill each file whose store returned reads back with its content
// and every listing agrees with the files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>

#include "engine/directory_test_util.h"
#include "engine/list_directory.h"
#include "engine/read_file.h"
#include "engine/storage_engine.h"
#include "engine/store_file.h"

namespace zelkon::engine {
namespace {

using testing::names_of;
using testing::TempDir;

// Overwritten paths: step i writes slot i % kSlots in directory /d<slot % kDirs>.
constexpr std::uint64_t kSlots = 30;
constexpr std::uint64_t kDirs = 4;
// Names added to /many before the first kill, so that the crash rounds carry it across the
// flat-index limit into a B-tree.
constexpr std::uint64_t kPrefilled = 250;

std::string slot_path(std::uint64_t i) {
  return fmt::format("/d{}/slot{}", (i % kSlots) % kDirs, i % kSlots);
}
std::string many_path(std::uint64_t i) { return fmt::format("/many/n{:05}", i); }

Bytes content(std::uint64_t i) {
  std::string s = fmt::format("step {} ", i);
  // Every ninth step writes two chunks, the first shared with the other large steps.
  const std::size_t size = i % 9 == 0 ? kChunkSize + 100 + i : 30 + (i * 41) % 900;
  Bytes out(size, static_cast<std::uint8_t>('a' + i % 26));
  if (i % 9 == 0) std::fill(out.begin(), out.begin() + kChunkSize, 'Z');
  std::copy(s.begin(), s.end(), out.end() - static_cast<std::ptrdiff_t>(s.size()));
  return out;
}

// The step number a content ends with.
std::optional<std::uint64_t> step_of(const Bytes& data) {
  std::string tail(
      data.end() - std::min<std::ptrdiff_t>(40, static_cast<std::ptrdiff_t>(data.size())),
      data.end());
  auto at = tail.rfind("step ");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(tail.substr(at + 5));
}

[[noreturn]] void run_writer(const std::string& path, std::uint64_t next, int report) {
  auto opened = StorageEngine::open(path);
  if (!opened) _exit(3);
  auto engine = *opened;
  for (std::uint64_t i = next;; ++i) {
    auto ctx = RequestContext::system();
    if (!store_file(*engine, ctx, slot_path(i), content(i), std::nullopt)) _exit(4);
    if (!store_file(*engine, ctx, many_path(kPrefilled + i), content(i), std::nullopt)) _exit(5);
    if (::write(report, &i, sizeof i) != sizeof i) _exit(6);
  }
}

void check_database(StorageEngine& engine, std::uint64_t committed, int round) {
  // Every overwritten slot holds its newest committed write or a later one that completed.
  for (std::uint64_t slot = 0; slot < kSlots && slot <= committed; ++slot) {
    if (slot == 0 && committed < kSlots) continue;
    const std::uint64_t newest = committed - (committed - slot) % kSlots;
    if (newest == 0) continue;
    auto data = read_file(engine, slot_path(slot));
    ASSERT_TRUE(data) << "round " << round << " " << slot_path(slot) << ": "
                      << data.error().display();
    auto n = step_of(*data);
    ASSERT_TRUE(n) << "round " << round;
    EXPECT_GE(*n, newest) << "round " << round << " " << slot_path(slot);
    EXPECT_EQ(*data, content(*n)) << "round " << round;
  }
  // Every added name reads back and is listed; every listed name reads.
  std::set<std::string> stored;
  auto expect_readable = [&](std::uint64_t name, std::uint64_t step) {
    auto data = read_file(engine, many_path(name));
    ASSERT_TRUE(data) << "round " << round << " " << many_path(name);
    EXPECT_EQ(*data, content(step)) << many_path(name);
    stored.insert(many_path(name).substr(6));
  };
  for (std::uint64_t i = 0; i < kPrefilled; ++i) expect_readable(i, i);
  for (std::uint64_t j = 1; j <= committed; ++j) expect_readable(kPrefilled + j, j);
  auto many = list_directory(engine, "/many");
  ASSERT_TRUE(many) << many.error().display();
  std::set<std::string> listed;
  for (const auto& c : *many) {
    EXPECT_TRUE(listed.insert(c.name).second) << "listed twice: " << c.name;
    EXPECT_TRUE(read_file(engine, "/many/" + c.name)) << "round " << round << " " << c.name;
  }
  for (const auto& name : stored)
    EXPECT_TRUE(listed.count(name)) << "round " << round << " " << name;
  for (std::uint64_t d = 0; d < kDirs; ++d) {
    auto dir = fmt::format("/d{}", d);
    auto children = list_directory(engine, dir);
    if (!children && committed < kDirs) continue;
    ASSERT_TRUE(children) << "round " << round << " " << dir;
    std::set<std::string> names;
    for (const auto& c : *children) {
      EXPECT_TRUE(names.insert(c.name).second) << "listed twice: " << c.name;
      EXPECT_TRUE(read_file(engine, dir + "/" + c.name)) << "round " << round << " " << c.name;
    }
    for (std::uint64_t slot = d; slot < kSlots && slot <= committed; slot += kDirs) {
      if (slot == 0) continue;
      EXPECT_TRUE(names.count(fmt::format("slot{}", slot))) << "round " << round << " " << slot;
    }
  }
  auto root = list_directory(engine, "/");
  ASSERT_TRUE(root);
  for (const auto& c : *root) {
    EXPECT_EQ(c.entry_type, kChildDirectory);
    EXPECT_TRUE(list_directory(engine, "/" + c.name)) << c.name;
  }
}

TEST(DirectoryTreeCrash, KilledStoresKeepEveryReturnedFileAndConsistentListings) {
  TempDir dir;
  const std::string path = dir.file("tree.zelkon");
  {
    auto created = StorageEngine::create(path);
    ASSERT_TRUE(created);
    ASSERT_TRUE(ensure_root_directory(**created));
    for (std::uint64_t i = 0; i < kPrefilled; ++i) {
      ASSERT_TRUE(
          store_file(**created, RequestContext::system(), many_path(i), content(i), std::nullopt));
    }
  }
  std::mt19937_64 rng(4242);
  std::uint64_t committed = 0;
  int recovered_opens = 0;
  const int kKills = 14;
  for (int round = 0; round < kKills; ++round) {
    // Kill the writer a random number of commits on, at a random moment, which lands inside
    // opening, storing, committing or writing the hot tail.
    const std::uint64_t wanted = committed + std::uniform_int_distribution<int>(1, 6)(rng);
    committed = testing::run_writer_until_killed(
        [&](std::uint64_t next, int report) { run_writer(path, next, report); }, committed, wanted,
        std::uniform_int_distribution<unsigned>(0, 4000)(rng));
    if (HasFailure()) return;

    testing::CapturedLog log;
    auto opened = StorageEngine::open(path);
    ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().display();
    // A kill behind the last checkpoint is replayed, one that tore the index rebuilds it.
    if (log.contains("Dirty startup") || log.contains("replaying")) ++recovered_opens;
    check_database(**opened, committed, round);
    if (::testing::Test::HasFailure()) return;
  }
  RecordProperty("committed_steps", static_cast<int>(committed));
  RecordProperty("recovered_opens", recovered_opens);
  EXPECT_GE(committed, static_cast<std::uint64_t>(kKills));
  // The rounds carried /many past the flat-index limit.
  auto final_engine = StorageEngine::open(path);
  ASSERT_TRUE(final_engine);
  EXPECT_GT(list_directory(**final_engine, "/many")->size(), 255u);
  EXPECT_GT(recovered_opens, 0);
}

}  // namespace
}  // namespace zelkon::engine

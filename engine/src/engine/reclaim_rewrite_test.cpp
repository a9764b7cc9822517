// Compactions beside writers that rewrite the same folders over and over: every commit writes
// the path entries of those folders again, so each run meets keys stored again, deleted or
// moved between its listing of the index and its reading and copying of them. None of that is
// damage and nothing warns of any, across a growth of the index and a run taken up again
// after a restart; an entry really damaged on the disk is told of once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "engine/delete_ops.h"
#include "engine/engine_test_util.h"
#include "engine/log.h"
#include "engine/path_utils.h"
#include "engine/reclaim.h"
#include "engine/reclaim_test_util.h"

namespace zelkon::engine {
namespace {

using testing::Contents;
using testing::expect_contents;
using testing::span_of;

// A hang guard, never a measure.
constexpr auto kRewritesDeadline = std::chrono::seconds(120);

// The engine's warnings and errors, taken from any thread.
class WarningsFromAnyThread {
 public:
  WarningsFromAnyThread() {
    set_log_capture([this](LogLevel level, std::string_view, std::string_view message) {
      if (level < LogLevel::kWarn) return;
      std::lock_guard guard(lock_);
      lines_.emplace_back(message);
    });
  }
  ~WarningsFromAnyThread() { set_log_capture({}); }
  WarningsFromAnyThread(const WarningsFromAnyThread&) = delete;
  WarningsFromAnyThread& operator=(const WarningsFromAnyThread&) = delete;
  // The lines that contain `text`.
  std::vector<std::string> with(std::string_view text) const {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// Threads that rewrite files of the same few folders until stopped: two store one file at a
// time (and now and then delete one, which takes a snapshot first), one stores batches of a
// sync pass's kind (enough entries each for a run that does not catch up to hold them back).
// Each keeps what it was told was done; a failed change fails the test.
class Rewriters {
 public:
  explicit Rewriters(StorageEngine& db) : db_(db) {
    const auto deadline = std::chrono::steady_clock::now() + kRewritesDeadline;
    for (int id = 0; id < 2; ++id) {
      threads_.emplace_back([this, id, deadline] { single(id, deadline); });
    }
    threads_.emplace_back([this, deadline] { batches(deadline); });
  }
  ~Rewriters() { stop(); }
  Rewriters(const Rewriters&) = delete;
  Rewriters& operator=(const Rewriters&) = delete;

  // Stops the threads and adds what they left to `expected` (deleted files: removed), and
  // every path they changed to `touched`.
  void stop(Contents* expected = nullptr, std::set<std::string>* touched = nullptr) {
    stop_.store(true);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    if (expected == nullptr) return;
    for (const auto& [p, c] : written_) {
      if (touched != nullptr) touched->insert(p);
      if (c) {
        (*expected)[p] = *c;
      } else {
        expected->erase(p);
      }
    }
  }
  int changes() const { return changes_.load(); }

 private:
  void note(const std::string& p, std::optional<std::string> c) {
    std::lock_guard guard(lock_);
    written_[p] = std::move(c);
    changes_.fetch_add(1);
  }
  void single(int id, std::chrono::steady_clock::time_point deadline) {
    const RequestContext ctx = RequestContext::system();
    std::map<std::string, bool> there;
    for (int i = 0; !stop_.load() && std::chrono::steady_clock::now() < deadline; ++i) {
      const std::string p = fmt::format("/fixed/d{}/w{}-{}.txt", i % 3, id, i % 15);
      if (i % 13 == 12 && there[p]) {
        auto gone = directory_ops::delete_file(db_, ctx, p);
        ASSERT_TRUE(gone) << p << ": " << gone.error().display();
        there[p] = false;
        note(p, std::nullopt);
        continue;
      }
      const std::string c = fmt::format("writer {} change {}", id, i);
      auto stored = store_file(db_, ctx, p, span_of(c), std::nullopt);
      ASSERT_TRUE(stored) << p << ": " << stored.error().display();
      there[p] = true;
      note(p, c);
    }
  }
  void batches(std::chrono::steady_clock::time_point deadline) {
    for (int round = 0; !stop_.load() && std::chrono::steady_clock::now() < deadline; ++round) {
      Contents now;
      testing::store_folder(db_, "fixed/batch", 100, round + 10, now);
      if (::testing::Test::HasFatalFailure()) return;
      for (auto& [p, c] : now) note(p, c);
      // A sync pass's batches come one after another, not all at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  StorageEngine& db_;
  std::atomic<bool> stop_{false};
  std::atomic<int> changes_{0};
  std::mutex lock_;
  std::map<std::string, std::optional<std::string>> written_;  // guarded by lock_
  std::vector<std::thread> threads_;
};

// Every path of `touched` that `now` does not hold reads as absent.
void expect_absent(const StorageEngine& engine, const std::set<std::string>& touched,
                   const Contents& now, const std::string& where) {
  for (const std::string& p : touched) {
    if (!now.contains(p)) {
      EXPECT_FALSE(read_file(engine, p)) << where << ": " << p;
    }
  }
}

// Runs of a compaction beside the rewriters: one a growth of the index block crosses, one a
// close stops after it kept its roots and copy, and the runs after the reopen that take them
// up. Every one of them ends, none tells of an unreadable entry, and every file reads back as
// the writers were told, after the runs, a reopen and a rebuild of the index from the log.
TEST(ReclaimRewrite, RunsBesideRewritesOfTheSameFoldersTellOfNoDamage) {
  testing::TempDir dir;
  const std::string path = dir.file("rewrites.zelkon");
  WarningsFromAnyThread warnings;
  Contents expected;
  std::set<std::string> touched;  // every path the writers changed: deleted ones stay deleted
  std::uint64_t remembered = 0;
  {
    auto engine = StorageEngine::create(path);
    ASSERT_TRUE(engine);
    StorageEngine& db = **engine;
    expected = testing::write_rounds(db, 2, 150);
    const std::uint8_t stage = db.header().kv_block_stage;
    Rewriters rewriters(db);
    // The third run: a batch large enough to grow the index block lands while it copies.
    int run = 0;
    bool grown = false;
    set_reclaim_step_hook_for_testing([&](int step) {
      if (run != 2 || step != 2 || grown) return;
      grown = true;
      testing::store_folder(db, "grown", 4000, 7, expected);
    });
    for (; run < 4; ++run) {
      auto stats = db.reclaim_space();
      ASSERT_TRUE(stats) << "run " << run << ": " << stats.error().display();
    }
    EXPECT_TRUE(grown);
    EXPECT_GT(db.header().kv_block_stage, stage);
    // The fifth run is stopped by a close once it has copied: it leaves its roots and copy.
    set_reclaim_step_hook_for_testing([&](int step) {
      if (step == 3) db.stop_reclaiming();
    });
    EXPECT_FALSE(db.reclaim_space());
    set_reclaim_step_hook_for_testing({});
    rewriters.stop(&expected, &touched);
    EXPECT_GT(rewriters.changes(), 0);
  }
  ASSERT_TRUE(std::filesystem::exists(reclaim_staging_path(path)));
  {
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << engine.error().display();
    StorageEngine& db = **engine;
    // The first run takes up what the stopped one left before the writers start: under load they
    // could otherwise change enough first for it to start anew, which is no fault. The second
    // runs beside them.
    {
      auto stats = db.reclaim_space();
      ASSERT_TRUE(stats) << "first run after the reopen: " << stats.error().display();
      remembered = stats->roles_remembered + stats->entries_taken_over;
    }
    Rewriters rewriters(db);
    auto stats = db.reclaim_space();
    ASSERT_TRUE(stats) << "second run after the reopen: " << stats.error().display();
    rewriters.stop(&expected, &touched);
    expect_contents(db, expected, "after the runs");
    expect_absent(db, touched, expected, "after the runs");
  }
  EXPECT_GT(remembered, 0u) << "the first run after the reopen took up what the stopped one left";
  for (const std::string& line : warnings.with("unreadable")) ADD_FAILURE() << line;
  {
    auto reopened = StorageEngine::open(path);
    ASSERT_TRUE(reopened) << reopened.error().display();
    expect_contents(**reopened, expected, "after reopening");
  }
  testing::drop_hot_tail(path);
  auto rebuilt = StorageEngine::open(path);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  expect_contents(**rebuilt, expected, "after rebuilding the index");
  expect_absent(**rebuilt, touched, expected, "after rebuilding the index");
}

// A root whose key bytes were damaged on the disk is told of once, at its offset, by the run
// that meets it, and not again by the next; everything else reads back.
TEST(ReclaimRewrite, ADamagedRootIsToldOfOnce) {
  testing::TempDir dir;
  const std::string path = dir.file("damaged.zelkon");
  Contents expected;
  std::uint64_t offset = 0;
  const std::string damaged = "/small/sub/file-3.txt";
  {
    testing::CapturedLog quiet;
    auto engine = StorageEngine::create(path);
    ASSERT_TRUE(engine);
    expected = testing::write_rounds(**engine, 2, 150);
    auto key = file_key((*engine)->hash_algorithm(), damaged);
    ASSERT_TRUE(key);
    auto at = (*engine)->snapshot()->get(*key);
    ASSERT_TRUE(at);
    offset = at->offset;
  }
  expected.erase(damaged);
  {
    // A byte of the key flipped: the entry still reads, under a key the index does not know.
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const std::uint64_t in_key = offset + entry_header_size(kHashBlake3) + 5;
    std::uint8_t byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(in_key)), 1);
    byte ^= 0x5a;
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(in_key)), 1);
    ::close(fd);
  }
  WarningsFromAnyThread warnings;
  auto engine = StorageEngine::open(path);
  ASSERT_TRUE(engine) << engine.error().display();
  auto stats = (*engine)->reclaim_space();
  ASSERT_TRUE(stats) << stats.error().display();
  const auto told = warnings.with("Dropping unreadable entry");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(fmt::format("at offset {}", offset)), std::string::npos) << told[0];
  expect_contents(**engine, expected, "after the run");
  // The compacted file holds no trace of it: the next run has nothing to tell.
  auto again = (*engine)->reclaim_space();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(warnings.with("unreadable").size(), 1u);
}

}  // namespace
}  // namespace zelkon::engine

// Reclamation beside the writers: stores and deletes go on while it marks and copies, the
// catch-up carries them over, and a stop leaves the database as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/delete_ops.h"
#include "engine/digest.h"
#include "engine/engine_test_util.h"
#include "engine/reclaim.h"
#include "engine/reclaim_test_util.h"
#include "engine/version_manager.h"

namespace zelkon::engine {
namespace {

using testing::Contents;
using testing::drop_hot_tail;
using testing::expect_contents;
using testing::reachable_from;
using testing::span_of;
using testing::write_rounds;

// A hang guard, never a measure: a writer blocked by the reclamation makes the wait run out.
constexpr auto kDeadline = std::chrono::seconds(30);

// A writer thread stores files one after another for as long as the reclamation runs. While
// the reclamation sits between its copy and its catch-up, the writer must get through a
// number of stores, a delete of a copied file (which takes a snapshot) and a store whose
// chunk an earlier version left unreachable, which it finds present and does not write
// again. All of it reads back after the swap, after a reopen and after an index rebuild.
TEST(ReclaimOnline, StoresAndDeletesGoOnWhileEntriesAreCopied) {
  testing::TempDir dir;
  const std::string path = dir.file("online.zelkon");
  auto engine = StorageEngine::create(path);
  ASSERT_TRUE(engine);
  StorageEngine& db = **engine;
  testing::CapturedLog quiet;
  Contents expected = write_rounds(db, 3, 200);
  // A chunk nothing reaches once its file is rewritten: the marking leaves it out.
  const std::string orphan = "content that only an overwritten version held";
  const RequestContext ctx = RequestContext::system();
  ASSERT_TRUE(store_file(db, ctx, "/orphan.txt", span_of(orphan), std::nullopt));
  ASSERT_TRUE(store_file(db, ctx, "/orphan.txt", span_of(std::string("other")), std::nullopt));
  expected["/orphan.txt"] = "other";

  std::mutex lock;
  std::condition_variable changed;
  bool copying = false;  // the reclamation waits between its copy and its catch-up
  bool done_during = false;
  int stores_while_copying = 0;
  bool stop_writing = false;
  Contents written;  // by the writer thread, read once it has stopped
  KeySet snapshot_keys;

  std::thread writer([&] {
    for (int i = 0;; ++i) {
      {
        std::lock_guard guard(lock);
        if (stop_writing) return;
      }
      const std::string p = fmt::format("/live/w-{}.txt", i % 50);
      const std::string c = fmt::format("write {}", i);
      ASSERT_TRUE(store_file(db, ctx, p, span_of(c), std::nullopt));
      written[p] = c;
      std::unique_lock guard(lock);
      if (!copying || done_during) continue;
      if (++stores_while_copying < 20) continue;
      guard.unlock();
      ASSERT_TRUE(directory_ops::delete_file(db, ctx, "/big/file-7.json"));
      ASSERT_TRUE(store_file(db, ctx, "/back.txt", span_of(orphan), std::nullopt));
      written["/back.txt"] = orphan;
      auto snapshots = list_snapshots(db);
      ASSERT_TRUE(snapshots && !snapshots->empty());
      snapshot_keys = reachable_from(db, snapshots->back().root_hash);
      guard.lock();
      done_during = true;
      changed.notify_all();
    }
  });
  bool writer_went_on = false;
  set_reclaim_step_hook_for_testing([&](int step) {
    if (step != 2) return;
    std::unique_lock guard(lock);
    copying = true;
    writer_went_on = changed.wait_for(guard, kDeadline, [&] { return done_during; });
    copying = false;
  });
  auto stats = db.reclaim_space();
  set_reclaim_step_hook_for_testing({});
  {
    std::lock_guard guard(lock);
    stop_writing = true;
  }
  writer.join();
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_TRUE(writer_went_on) << "stores waited for the copy";
  EXPECT_GT(stats->caught_up_entries, 0u);
  for (auto& [p, c] : written) expected[p] = c;
  expected.erase("/big/file-7.json");

  auto check = [&](StorageEngine& e, const std::string& where) {
    expect_contents(e, expected, where);
    EXPECT_FALSE(read_file(e, "/big/file-7.json")) << where;
    for (const Bytes& key : snapshot_keys) {
      EXPECT_TRUE(e.get_entry_value(key).value_or(std::nullopt)) << where << ": " << to_hex(key);
    }
  };
  check(db, "after the swap");
  engine->reset();
  {
    auto reopened = StorageEngine::open(path);
    ASSERT_TRUE(reopened) << reopened.error().display();
    check(**reopened, "after reopening");
  }
  drop_hot_tail(path);
  auto rebuilt = StorageEngine::open(path);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  check(**rebuilt, "after rebuilding the index");
}

// A batch large enough to grow the index block arrives while the entries are copied: the
// growth moves log entries under the copy, so the reclamation starts again and completes
// with everything, old and new.
TEST(ReclaimOnline, AGrowthOfTheIndexUnderTheCopyStartsItAgain) {
  testing::TempDir dir;
  const std::string path = dir.file("grow.zelkon");
  auto engine = StorageEngine::create(path);
  ASSERT_TRUE(engine);
  StorageEngine& db = **engine;
  testing::CapturedLog quiet;
  Contents expected = write_rounds(db, 2, 100);
  const std::uint8_t stage = db.header().kv_block_stage;
  int copies = 0;
  set_reclaim_step_hook_for_testing([&](int step) {
    if (step != 2 || ++copies > 1) return;
    testing::store_folder(db, "grown", 4000, 7, expected);
  });
  auto stats = db.reclaim_space();
  set_reclaim_step_hook_for_testing({});
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_GT(db.header().kv_block_stage, stage);
  EXPECT_EQ(copies, 2) << "the run after the growth copies again";
  expect_contents(db, expected, "after the growth and the reclamation");
  engine->reset();
  auto reopened = StorageEngine::open(path);
  ASSERT_TRUE(reopened) << reopened.error().display();
  expect_contents(**reopened, expected, "after reopening");
}

// The same growth lands while a catch-up round is about to read, with no lock held, the log
// written since the copy: the round meets the bytes the growth laid its block over. That is
// no damage, and nothing warns of any; the run starts again quietly and keeps everything.
TEST(ReclaimOnline, AGrowthUnderTheCatchUpIsNoDamage) {
  testing::TempDir dir;
  const std::string path = dir.file("grow-catch-up.zelkon");
  auto engine = StorageEngine::create(path);
  ASSERT_TRUE(engine);
  StorageEngine& db = **engine;
  Contents expected = write_rounds(db, 2, 100);
  const std::uint8_t stage = db.header().kv_block_stage;
  testing::CapturedLog log;
  bool grown = false;
  set_reclaim_step_hook_for_testing([&](int step) {
    // Something for the first round to read, then the growth right before it reads it.
    if (step == 2 && !grown) testing::store_folder(db, "meanwhile", 50, 8, expected);
    if (step != 7 || grown) return;
    grown = true;
    testing::store_folder(db, "grown", 4000, 9, expected);
  });
  auto stats = db.reclaim_space();
  set_reclaim_step_hook_for_testing({});
  ASSERT_TRUE(stats) << stats.error().display();
  ASSERT_TRUE(grown);
  EXPECT_GT(db.header().kv_block_stage, stage);
  for (const std::string& line : log.lines) {
    EXPECT_FALSE(line.starts_with("WARN") || line.starts_with("ERROR")) << line;
  }
  EXPECT_TRUE(log.contains("Reclaiming space again")) << "the run is started again";
  expect_contents(db, expected, "after the growth and the reclamation");
  engine->reset();
  auto reopened = StorageEngine::open(path);
  ASSERT_TRUE(reopened) << reopened.error().display();
  expect_contents(**reopened, expected, "after reopening");
}

// A stop asked at any step before the swap ends the reclamation: the database is the one it
// was and reads back, in this handle and after a reopen, and what the run had copied stays
// beside it for the next run, which takes it over.
TEST(ReclaimOnline, StopLeavesTheDatabaseAsItWas) {
  for (int step = 1; step <= 3; ++step) {
    testing::TempDir dir;
    const std::string path = dir.file("stop.zelkon");
    auto engine = StorageEngine::create(path);
    ASSERT_TRUE(engine);
    testing::CapturedLog quiet;
    const Contents expected = write_rounds(**engine, 3, 100);
    const std::uint64_t size = std::filesystem::file_size(path);
    bool staging_seen = false;
    set_reclaim_step_hook_for_testing([&](int at) {
      if (at != step) return;
      staging_seen = std::filesystem::exists(reclaim_staging_path(path));
      (*engine)->stop_reclaiming();
    });
    auto stats = (*engine)->reclaim_space();
    set_reclaim_step_hook_for_testing({});
    EXPECT_FALSE(stats) << "step " << step;
    EXPECT_EQ(staging_seen, step >= 2) << "step " << step;
    EXPECT_EQ(std::filesystem::exists(reclaim_staging_path(path)), step >= 2) << "step " << step;
    EXPECT_EQ(std::filesystem::file_size(path), size) << "step " << step;
    expect_contents(**engine, expected, fmt::format("stopped at step {}", step));
    EXPECT_FALSE((*engine)->reclaim_space()) << "a closing database reclaims no more";
    engine->reset();
    auto reopened = StorageEngine::open(path);
    ASSERT_TRUE(reopened) << reopened.error().display();
    expect_contents(**reopened, expected, fmt::format("reopened after step {}", step));
    auto resumed = (*reopened)->reclaim_space();
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_EQ(resumed->entries_taken_over > 0, step >= 2) << "step " << step;
    EXPECT_FALSE(std::filesystem::exists(reclaim_staging_path(path))) << "step " << step;
    EXPECT_LT(std::filesystem::file_size(path), size);
    expect_contents(**reopened, expected, fmt::format("reclaimed after step {}", step));
  }
}

}  // namespace
}  // namespace zelkon::engine

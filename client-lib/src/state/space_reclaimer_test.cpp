// The state store compacts its database on the reclaimer's thread once it has grown, and
// every record reads its last value afterwards.
#include "state/space_reclaimer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/kv_stages.h"
#include "engine/space_report.h"
#include "engine/storage_engine.h"
#include "state/state_store.h"
#include "state/state_store_fixture.h"
#include "state/sync_records.h"

namespace zelkon::state {
namespace {

namespace fs = std::filesystem;

model::FileSyncMeta record(int i, int round) {
  return model::FileSyncMeta{
      fmt::format("/folder/file-{}.txt", i),   fmt::format("{:064x}", i * 1000 + round),
      static_cast<std::uint64_t>(100 + round), 1700000000000 + round,
      model::FileSyncStatus::kSynced,          1700000000000 + round};
}

TEST(SpaceReclaimer, CompactsTheStateDatabaseAfterWritesAndKeepsEveryRecord) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("space-reclaimer-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "state.zelkon").string();
  {
    auto store = StateStore::open(path);
    ASSERT_TRUE(store) << store.error().text();
    store->reclaimer().set_limits(64 << 10, 1.3);
    std::uint64_t largest = 0;
    for (int round = 0; round < 6; ++round) {
      std::vector<model::FileSyncMeta> metas;
      for (int i = 0; i < 300; ++i) metas.push_back(record(i, round));
      ASSERT_TRUE(put_file_sync_metas(*store, "r", metas));
      largest = std::max<std::uint64_t>(largest, fs::file_size(path));
    }
    ASSERT_TRUE(store->reclaimer().wait_idle(std::chrono::seconds(60)));
    EXPECT_GE(store->reclaimer().runs(), 1u);
    auto last = store->reclaimer().last();
    ASSERT_TRUE(last);
    EXPECT_LT(last->file_bytes_after, last->file_bytes_before);
    EXPECT_LT(fs::file_size(path), largest);
  }
  // Read back from a fresh open, not from the records this process remembers.
  auto store = StateStore::open(path);
  ASSERT_TRUE(store) << store.error().text();
  for (int i = 0; i < 300; i += 7) {
    auto meta = get_file_sync_meta(*store, "r", record(i, 5).path);
    ASSERT_TRUE(meta && *meta) << i;
    EXPECT_EQ((*meta)->content_hash, record(i, 5).content_hash) << i;
  }
  fs::remove_all(dir);
}

// Writes `rounds` rounds of changing 300 records, from round `first` on.
void write_rounds(StateStore& store, int first, int rounds) {
  for (int round = first; round < first + rounds; ++round) {
    std::vector<model::FileSyncMeta> metas;
    for (int i = 0; i < 300; ++i) metas.push_back(record(i, round));
    ASSERT_TRUE(put_file_sync_metas(store, "r", metas));
  }
}

// A store of its own, whose reclaimer the test paces by hand.
class SpaceReclaimerStore : public StateStoreFixture {
 protected:
  SpaceReclaimerStore() : StateStoreFixture("space-reclaimer") {}
  StateStore& store() { return *store_; }
  SpaceReclaimer& reclaimer() { return store_->reclaimer(); }
};

// A file grown past the growth that waits for a pause is compacted only once the writes
// pause; past the busy growth it is compacted while they go on.
TEST_F(SpaceReclaimerStore, WaitsForWritesToPauseUntilTheFileHasGrownFar) {
  SpaceReclaimer& reclaimer = this->reclaimer();
  reclaimer.set_limits(64 << 10, 1.1);
  // A first compaction gives the size the growth is measured from.
  reclaimer.set_pacing(1000.0, std::chrono::milliseconds(0));
  write_rounds(store(), 0, 3);
  ASSERT_TRUE(reclaimer.wait_idle(std::chrono::seconds(60)));
  const std::uint64_t first_runs = reclaimer.runs();
  ASSERT_GE(first_runs, 1u);
  // No pause is ever long enough now, and no growth far enough.
  reclaimer.set_pacing(1000.0, std::chrono::hours(1));
  write_rounds(store(), 3, 6);
  EXPECT_FALSE(reclaimer.wait_idle(std::chrono::milliseconds(200)));
  EXPECT_EQ(reclaimer.runs(), first_runs);
  // The writes have paused for long enough now.
  reclaimer.set_pacing(1000.0, std::chrono::milliseconds(0));
  ASSERT_TRUE(reclaimer.wait_idle(std::chrono::seconds(60)));
  EXPECT_GT(reclaimer.runs(), first_runs);

  // Grown past the busy growth, the file is compacted with no pause at all.
  const std::uint64_t runs = reclaimer.runs();
  reclaimer.set_pacing(1.3, std::chrono::hours(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 9; reclaimer.runs() == runs; ++round) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    write_rounds(store(), round, 1);
  }
}

// A compaction that comes due while a pass puts compactions off waits for the put-off's end,
// and then runs without another write; past the put-off's limit it runs all the same.
TEST_F(SpaceReclaimerStore, PutOffCompactionRunsWhenThePutOffEndsOrTheFileGrowsPastItsLimit) {
  SpaceReclaimer& reclaimer = this->reclaimer();
  reclaimer.set_limits(64 << 10, 1.1);
  reclaimer.set_pacing(1.1, std::chrono::milliseconds(0));
  {
    auto put_off = reclaimer.put_off();
    auto nested = reclaimer.put_off();  // as a replication pass around its push and pull
    write_rounds(store(), 0, 6);
    EXPECT_FALSE(reclaimer.wait_idle(std::chrono::milliseconds(300)));
    EXPECT_EQ(reclaimer.runs(), 0u);
    nested.end();
    EXPECT_FALSE(reclaimer.wait_idle(std::chrono::milliseconds(300)));
    EXPECT_EQ(reclaimer.runs(), 0u);
  }
  ASSERT_TRUE(reclaimer.wait_idle(std::chrono::seconds(60)));
  const std::uint64_t runs = reclaimer.runs();
  EXPECT_GE(runs, 1u);

  // Past the limit, writes under a put-off are compacted while it lasts.
  reclaimer.set_put_off_limits(64 << 10, 1.5);
  auto put_off = reclaimer.put_off();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 6; reclaimer.runs() == runs; ++round) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    write_rounds(store(), round, 1);
  }
}

// The end of a pass (its last put-off) compacts a file grown past the after-pass growth at
// once, far below the growth that other writes wait for; a pass that grew the file less, one
// that wrote nothing, and the end of a put-off nested in another start none.
TEST_F(SpaceReclaimerStore, TheEndOfAPassCompactsAFileGrownPastItsAfterPassGrowth) {
  SpaceReclaimer& reclaimer = this->reclaimer();
  // Only the end of a put-off asks for a compaction here.
  reclaimer.set_limits(64 << 10, 1000.0);
  reclaimer.set_pacing(1000.0, std::chrono::milliseconds(0));
  reclaimer.set_after_pass_limits(64 << 10, 1.2);
  engine::StorageEngine& db = *store().engine();
  int round = 0;
  // Rounds of changes under the put-off until the file has grown past `growth` (and not past
  // `below`, unless 0) since the last compaction; before the first, any size is past both.
  const auto grow = [&](double growth, double below) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!db.reclaim_due(64 << 10, growth)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::vector<model::FileSyncMeta> metas;
      for (int i = 0; i < 4; ++i) metas.push_back(record(i, round));
      ++round;
      ASSERT_TRUE(put_file_sync_metas(store(), "r", metas));
    }
    if (below > 0) {
      ASSERT_FALSE(db.reclaim_due(64 << 10, below)) << "grown too far at once";
    }
  };
  struct Case {
    const char* what;
    double growth, below;  // how far the pass grows the file
    bool nested;           // the pass ends inside another put-off
    bool compacts;
  };
  const Case cases[] = {
      {"a first pass", 1.3, 0.0, false, true},
      {"a pass that wrote nothing", 0.0, 1.01, false, false},
      {"a pass that grew the file a little", 1.05, 1.15, false, false},
      {"a pass ending inside another put-off", 1.3, 1.4, true, false},
      {"a pass that grew the file past the after-pass growth", 1.25, 1.4, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t runs = reclaimer.runs();
    auto outer = reclaimer.put_off();
    {
      auto pass = reclaimer.put_off();
      if (c.growth > 0) grow(c.growth, c.below);
      if (HasFatalFailure()) return;
      if (!c.nested) outer.end();
    }
    ASSERT_TRUE(reclaimer.wait_idle(std::chrono::seconds(60)));
    EXPECT_EQ(reclaimer.runs(), runs + (c.compacts ? 1 : 0));
    if (c.compacts) {
      EXPECT_FALSE(db.reclaim_due(64 << 10, 1.01)) << "the file is its compacted size";
      auto report = engine::space_report(db);
      ASSERT_TRUE(report) << report.error().display();
      EXPECT_EQ(report->unreached[static_cast<std::size_t>(engine::SpaceKind::kTreeNode)].entries,
                0u);
    }
    outer.end();
    // The nested pass's file is left for a later one.
    if (c.nested) {
      ASSERT_TRUE(reclaimer.wait_idle(std::chrono::seconds(60)));
      EXPECT_EQ(reclaimer.runs(), runs + 1);
    }
  }
  // Below its own minimum size the end of a pass leaves the file as it is.
  reclaimer.set_after_pass_limits(std::uint64_t{1} << 40, 1.2);
  const std::uint64_t runs = reclaimer.runs();
  {
    auto pass = reclaimer.put_off();
    grow(1.3, 0.0);
  }
  ASSERT_TRUE(reclaimer.wait_idle(std::chrono::seconds(60)));
  EXPECT_EQ(reclaimer.runs(), runs);
}

// A compacted file's index block takes the entries kept and room for the writes until the next
// compaction, unless that room takes a block of the next stage up that adds more zeros than
// all the entries kept: then it takes only those, and grows if later writes fill it.
TEST_F(SpaceReclaimerStore, ACompactedFileTakesNoIndexBlockFarLargerThanItsEntries) {
  constexpr int kRecords = 20'000;
  reclaimer().set_limits(std::uint64_t{1} << 40, 1000.0);
  std::vector<model::FileSyncMeta> metas;
  for (int i = 0; i < kRecords; ++i) metas.push_back(record(i, 0));
  ASSERT_TRUE(put_file_sync_metas(store(), "r", metas));
  engine::StorageEngine& db = *store().engine();
  auto stats = db.reclaim_space();
  ASSERT_TRUE(stats) << stats.error().display();
  const std::size_t h = 32;  // BLAKE3, the state store's digest
  const std::uint8_t tight = engine::stage_with_no_full_page(stats->entries_kept, h);
  const std::uint8_t roomy = engine::stage_with_no_full_page(2 * stats->entries_kept, h);
  // The case under test: the room takes the next stage up, far larger than the file's entries.
  ASSERT_LT(tight, roomy) << stats->entries_kept << " entries";
  ASSERT_GT(engine::kv_stage_size(roomy) - engine::kv_stage_size(tight), 2 * stats->kept_bytes);
  EXPECT_EQ(db.header().kv_block_stage, tight);
  EXPECT_LT(stats->file_bytes_after, engine::kv_stage_size(roomy));
  // Every record reads back after more writes, from a fresh open.
  for (int i = 0; i < kRecords; ++i) metas[static_cast<std::size_t>(i)] = record(i, 1);
  ASSERT_TRUE(put_file_sync_metas(store(), "r", metas));
  open();
  for (int i = 0; i < kRecords; i += 97) {
    auto meta = get_file_sync_meta(store(), "r", record(i, 1).path);
    ASSERT_TRUE(meta && *meta) << i;
    EXPECT_EQ((*meta)->content_hash, record(i, 1).content_hash) << i;
  }
}

// A compaction that ran while writes went on kept the directory trees of the moments it caught
// up with; once the writes pause, one more compaction drops them, whatever the file's growth.
TEST_F(SpaceReclaimerStore, ACompactionUnderWritesIsFollowedByOneOnceTheyPause) {
  SpaceReclaimer& reclaimer = this->reclaimer();
  reclaimer.set_limits(64 << 10, 1.1);
  // Compactions run at twice the size without a pause, and the writer stops long before the
  // file doubles again after one: the compaction after the pause is the one under test.
  reclaimer.set_pacing(2.0, std::chrono::hours(1));
  reclaimer.set_settle_share(0.0);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int round = 0; writing.load(); ++round) write_rounds(store(), round, 1);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((!reclaimer.last() || reclaimer.last()->caught_up_entries == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writing.store(false);
  writer.join();
  ASSERT_TRUE(reclaimer.last() && reclaimer.last()->caught_up_entries > 0)
      << "no compaction ran under the writes";
  const std::uint64_t runs = reclaimer.runs();
  // No growth from here on asks for a compaction.
  reclaimer.set_limits(64 << 10, 1000.0);
  reclaimer.set_pacing(1000.0, std::chrono::milliseconds(0));
  ASSERT_TRUE(reclaimer.wait_idle(std::chrono::seconds(60)));
  EXPECT_GT(reclaimer.runs(), runs);
  auto report = engine::space_report(*store().engine());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->unreached[static_cast<std::size_t>(engine::SpaceKind::kTreeNode)].entries, 0u);
}

// A compaction that the index block's growth stopped under every run failed for no fault: the
// next write that finds one due starts it, rather than a minute later (a client that lives a
// few seconds would never see that), and it finishes.
TEST_F(SpaceReclaimerStore, ACompactionStoppedByGrowthsIsTakenUpAgainAtOnce) {
  SpaceReclaimer& reclaimer = this->reclaimer();
  reclaimer.set_pacing(1.0, std::chrono::milliseconds(0));
  engine::StorageEngine* db = store().engine().get();
  write_rounds(store(), 0, 3);
  int grown = 0;
  engine::set_reclaim_step_hook_for_testing([&](int step) {
    // Each run of the first compaction has copied when the block grows under it.
    if (step != 2 || grown == 3) return;
    ASSERT_TRUE(db->expand_kv_online(static_cast<std::uint8_t>(db->header().kv_block_stage + 1)));
    ++grown;
  });
  reclaimer.set_limits(64 << 10, 1.0);
  write_rounds(store(), 3, 1);
  ASSERT_TRUE(reclaimer.wait_idle(std::chrono::seconds(60)));
  engine::set_reclaim_step_hook_for_testing({});
  ASSERT_EQ(grown, 3);
  ASSERT_EQ(reclaimer.runs(), 1u);
  ASSERT_FALSE(reclaimer.last()) << "every run met a growth";
  EXPECT_TRUE(db->reclaim_outgrown());

  write_rounds(store(), 4, 1);
  ASSERT_TRUE(reclaimer.wait_idle(std::chrono::seconds(60)));
  EXPECT_EQ(reclaimer.runs(), 2u);
  ASSERT_TRUE(reclaimer.last());
  EXPECT_FALSE(db->reclaim_outgrown());
}

// Closing the store while its reclaimer's compaction runs stops the compaction instead of
// waiting for it: no compacted file is left and every record reads back from the database.
TEST(SpaceReclaimer, ClosingTheStoreStopsACompactionUnderWay) {
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("space-reclaimer-close-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "state.zelkon").string();
  std::optional<StateStore> store;
  {
    auto opened = StateStore::open(path);
    ASSERT_TRUE(opened) << opened.error().text();
    store.emplace(std::move(*opened));
  }
  for (int round = 0; round < 4; ++round) {
    std::vector<model::FileSyncMeta> metas;
    for (int i = 0; i < 300; ++i) metas.push_back(record(i, round));
    ASSERT_TRUE(put_file_sync_metas(*store, "r", metas));
  }
  // A hang guard only: the compaction waits at its first step until the close asks it to stop.
  constexpr auto kDeadline = std::chrono::seconds(30);
  engine::StorageEngine* db = store->engine().get();
  std::mutex lock;
  std::condition_variable changed;
  bool started = false;
  bool stop_seen = false;
  engine::set_reclaim_step_hook_for_testing([&](int step) {
    if (step != 1) return;
    {
      std::lock_guard guard(lock);
      started = true;
    }
    changed.notify_all();
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!db->reclaim_stopping() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop_seen = db->reclaim_stopping();
  });
  store->reclaimer().set_limits(64 << 10, 1.0);
  ASSERT_TRUE(put_file_sync_meta(*store, "r", record(0, 4)));
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, kDeadline, [&] { return started; }));
  }
  store.reset();
  engine::set_reclaim_step_hook_for_testing({});
  EXPECT_TRUE(stop_seen);
  EXPECT_FALSE(fs::exists(engine::reclaim_staging_path(path)));

  auto reopened = StateStore::open(path);
  ASSERT_TRUE(reopened) << reopened.error().text();
  for (int i = 0; i < 300; i += 7) {
    const int round = i == 0 ? 4 : 3;
    auto meta = get_file_sync_meta(*reopened, "r", record(i, round).path);
    ASSERT_TRUE(meta && *meta) << i;
    EXPECT_EQ((*meta)->content_hash, record(i, round).content_hash) << i;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelkon::state

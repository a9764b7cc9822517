// The state store removes the automatic snapshots of its deletes once they are old or more than
// its few newest, never a snapshot made otherwise, at every open and at most once per interval
// on writes; reclamation then frees their trees.
#include "state/auto_snapshot_expiry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/storage_engine.h"
#include "engine/version_manager.h"
#include "state/space_reclaimer.h"
#include "state/state_store_fixture.h"
#include "state/sync_records.h"

namespace zelkon::state {
namespace {

using Names = std::vector<std::string>;

class AutoSnapshotExpiryTest : public StateStoreFixture {
 protected:
  AutoSnapshotExpiryTest() : StateStoreFixture("auto-snapshot-expiry") {}

  static model::FileSyncMeta record(int i, int round) {
    return model::FileSyncMeta{
        fmt::format("/folder/file-{}.txt", i),   fmt::format("{:064x}", i * 1000 + round),
        static_cast<std::uint64_t>(100 + round), 1700000000000 + round,
        model::FileSyncStatus::kSynced,          1700000000000 + round};
  }
  // Changes every record, as a pass over a changed folder does.
  void round(int r) {
    std::vector<model::FileSyncMeta> metas;
    for (int i = 0; i < 200; ++i) metas.push_back(record(i, r));
    ASSERT_TRUE(put_file_sync_metas(store(), "r", metas));
  }
  void remove(int i) { ASSERT_TRUE(delete_file_sync_meta(store(), "r", record(i, 0).path)); }
  engine::StorageEngine& engine() { return *store().engine(); }
  std::vector<engine::SnapshotInfo> snapshots() {
    auto listed = engine::list_snapshots(engine());
    EXPECT_TRUE(listed) << listed.error().display();
    return listed ? *listed : std::vector<engine::SnapshotInfo>{};
  }
  Names names() {
    Names out;
    for (const auto& s : snapshots()) out.push_back(s.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  engine::ReclaimStats reclaim() {
    auto stats = engine().reclaim_space();
    EXPECT_TRUE(stats) << stats.error().display();
    return stats ? *stats : engine::ReclaimStats{};
  }
};

TEST_F(AutoSnapshotExpiryTest, RemovesOnlyOldAutomaticSnapshotsAndReclamationFreesTheirTrees) {
  round(0);
  remove(0);  // the automatic snapshot keeps round 0's tree
  round(1);
  // A snapshot someone made, even one that calls itself automatic, is never removed.
  ASSERT_TRUE(engine::version_manager::create_snapshot(engine(), engine::RequestContext::system(),
                                                       "mine", {{"type", "auto"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  open();  // a new handle takes an automatic snapshot at its first delete
  round(2);
  remove(1);

  auto all = snapshots();
  ASSERT_EQ(all.size(), 3u);
  const engine::SnapshotInfo old_auto = all.front();
  const engine::SnapshotInfo new_auto = all.back();
  ASSERT_TRUE(old_auto.name.starts_with("auto-pre-delete "));
  ASSERT_TRUE(new_auto.name.starts_with("auto-pre-delete "));
  ASSERT_LT(old_auto.created_at, new_auto.created_at);

  const engine::ReclaimStats before = reclaim();
  EXPECT_EQ(expire_auto_snapshots(engine(), new_auto.created_at, all.size()), 1u);
  EXPECT_EQ(names(), (Names{new_auto.name, "mine"}));
  // What the old snapshot alone reached (round 0's tree of the records' directory; the records
  // keep no copy a tree names) is dropped.
  const engine::ReclaimStats after = reclaim();
  EXPECT_LT(after.snapshot_only_entries, before.snapshot_only_entries);
  EXPECT_LT(after.file_bytes_after, before.file_bytes_after);

  open();
  EXPECT_EQ(names(), (Names{new_auto.name, "mine"}));
}

// A client restarted over and over takes an automatic snapshot at each run's first delete, all
// of them young: each open keeps only the newest few, and never a snapshot made otherwise.
TEST_F(AutoSnapshotExpiryTest, OpensOfARestartLoopKeepOnlyTheNewestAutomaticSnapshots) {
  constexpr std::size_t kKept = AutoSnapshotExpiry::kDefaultMaxCount;
  round(0);
  ASSERT_TRUE(engine::version_manager::create_snapshot(engine(), engine::RequestContext::system(),
                                                       "mine", {}));
  Names taken;
  for (int run = 1; run <= static_cast<int>(kKept) + 4; ++run) {
    open();
    round(run);
    remove(run);
    auto all = snapshots();
    ASSERT_FALSE(all.empty());
    ASSERT_TRUE(all.back().name.starts_with("auto-pre-delete ")) << "run " << run;
    taken.push_back(all.back().name);
    // This run's snapshot and the few an open kept.
    EXPECT_LE(all.size(), kKept + 2) << "run " << run;
    // Each run's snapshot is named after its millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  open();
  Names want(taken.end() - kKept, taken.end());
  want.push_back("mine");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);
}

// On writes the expiry runs at most once per interval; a young snapshot goes when it is past
// the age or the count.
TEST_F(AutoSnapshotExpiryTest, RunsOnTheStoresWritesAtMostOncePerInterval) {
  const struct {
    std::chrono::milliseconds max_age;
    std::size_t max_count;
  } cases[] = {{std::chrono::milliseconds(0), AutoSnapshotExpiry::kDefaultMaxCount},
               {std::chrono::hours(1), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("age {} ms, count {}", c.max_age.count(), c.max_count));
    open();
    AutoSnapshotExpiry& expiry = store().reclaimer().snapshot_expiry();
    expiry.set_limits(c.max_age, c.max_count, std::chrono::hours(1));
    round(0);  // the first write runs it: nothing to remove yet
    remove(0);
    round(1);
    ASSERT_EQ(snapshots().size(), 1u) << "removed again within the interval";

    expiry.set_limits(c.max_age, c.max_count, std::chrono::hours(1));
    round(2);
    EXPECT_TRUE(snapshots().empty());
  }
}

}  // namespace
}  // namespace zelkon::state

// The state store removes the automatic snapshots of its deletes once they are old, never a
// snapshot made otherwise, at most once per interval; reclamation then frees their trees.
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
  EXPECT_EQ(expire_auto_snapshots(engine(), new_auto.created_at), 1u);
  EXPECT_EQ(names(), (Names{new_auto.name, "mine"}));
  // What the old snapshot alone reached (round 0's tree of the records' directory; the records
  // keep no copy a tree names) is dropped.
  const engine::ReclaimStats after = reclaim();
  EXPECT_LT(after.snapshot_only_entries, before.snapshot_only_entries);
  EXPECT_LT(after.file_bytes_after, before.file_bytes_after);

  open();
  EXPECT_EQ(names(), (Names{new_auto.name, "mine"}));
}

TEST_F(AutoSnapshotExpiryTest, RunsOnTheStoresWritesAtMostOncePerInterval) {
  AutoSnapshotExpiry& expiry = store().reclaimer().snapshot_expiry();
  expiry.set_limits(std::chrono::milliseconds(0), std::chrono::hours(1));
  round(0);  // the first write runs it: nothing to remove yet
  remove(0);
  round(1);
  ASSERT_EQ(snapshots().size(), 1u) << "removed again within the interval";

  expiry.set_limits(std::chrono::milliseconds(0), std::chrono::hours(1));
  round(2);
  EXPECT_TRUE(snapshots().empty());
}

}  // namespace
}  // namespace zelkon::state

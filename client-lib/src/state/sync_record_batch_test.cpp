// Sync records stored in batches: what waits, when it is committed, and what a reopen sees.
#include "state/sync_record_batch.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "state/state_store_fixture.h"
#include "state/sync_records.h"

namespace zelkon::state {
namespace {

namespace fs = std::filesystem;
using model::FileSyncMeta;
using model::FileSyncStatus;

class SyncRecordBatchTest : public StateStoreFixture {
 protected:
  SyncRecordBatchTest() : StateStoreFixture("sync-record-batch") {}
  // The record as a fresh open of the database reads it.
  std::optional<FileSyncMeta> stored(const std::string& path) {
    auto record = get_file_sync_meta(store(), "rel", path);
    EXPECT_TRUE(record.has_value());
    return record ? *record : std::nullopt;
  }
};

FileSyncMeta meta(std::string path, std::uint64_t size = 1) {
  return FileSyncMeta{std::move(path), std::string(64, 'a'), size, 10, FileSyncStatus::kSynced, 20};
}

TEST_F(SyncRecordBatchTest, WaitingRecordsAreReadFromTheBatchAndStoredByCommit) {
  {
    SyncRecordBatch batch(store(), "rel", std::chrono::hours(1), 1000);
    ASSERT_TRUE(batch.put(meta("/a", 1)));
    ASSERT_TRUE(batch.put(meta("/b", 2)));
    ASSERT_TRUE(batch.put(meta("/a", 3)));  // replaces the waiting one
    EXPECT_EQ(batch.waiting(), 2u);
    EXPECT_EQ(batch.get("/a").value()->size, 3u);
    EXPECT_FALSE(stored("/a"));  // not in the database yet
    ASSERT_TRUE(batch.commit());
    EXPECT_EQ(batch.waiting(), 0u);
    EXPECT_EQ(stored("/a")->size, 3u);
    // A removal drops a waiting record and the stored one.
    ASSERT_TRUE(batch.put(meta("/b", 4)));
    ASSERT_TRUE(batch.remove("/b"));
    EXPECT_FALSE(batch.get("/b").value());
    ASSERT_TRUE(batch.put(meta("/c", 5)));
  }  // the end of the batch commits what waits
  open();
  EXPECT_EQ(stored("/a")->size, 3u);
  EXPECT_FALSE(stored("/b"));
  EXPECT_EQ(stored("/c")->size, 5u);
  EXPECT_EQ(list_file_sync_meta(store(), "rel")->size(), 2u);
}

TEST_F(SyncRecordBatchTest, LimitsCommitWithoutBeingAsked) {
  struct Case {
    std::chrono::milliseconds max_age;
    std::size_t max_records;
    std::size_t puts;
    std::size_t waiting_after;
  } cases[] = {
      {std::chrono::hours(1), 3, 7, 1},           // committed at the third and the sixth
      {std::chrono::milliseconds(0), 100, 4, 0},  // every put is past the age limit
      {std::chrono::hours(1), 100, 4, 4},
  };
  int round = 0;
  for (const auto& c : cases) {
    const std::string rel = "rel" + std::to_string(round++);
    SyncRecordBatch batch(store(), rel, c.max_age, c.max_records);
    for (std::size_t i = 0; i < c.puts; ++i) {
      // Told beforehand whether this put commits.
      const bool due = batch.due_on_put();
      const std::size_t before = list_file_sync_meta(store(), rel)->size();
      ASSERT_TRUE(batch.put(meta("/f" + std::to_string(i))));
      EXPECT_EQ(due, list_file_sync_meta(store(), rel)->size() > before) << rel << " put " << i;
    }
    EXPECT_EQ(batch.waiting(), c.waiting_after) << rel;
    EXPECT_EQ(list_file_sync_meta(store(), rel)->size(), c.puts - c.waiting_after) << rel;
  }
}

TEST_F(SyncRecordBatchTest, HundredsOfRecordsOverRoundsAllReadBack) {
  // Rounds of changing every record, as passes do; every record reads back after a reopen.
  constexpr std::size_t kRecords = 600;
  for (std::uint64_t round = 1; round <= 3; ++round) {
    SyncRecordBatch batch(store(), "rel", std::chrono::hours(1), 250);
    for (std::size_t i = 0; i < kRecords; ++i) {
      ASSERT_TRUE(batch.put(meta("/dir/file" + std::to_string(i), round * 10000 + i)));
    }
  }
  open();
  for (std::size_t i = 0; i < kRecords; ++i) {
    auto record = stored("/dir/file" + std::to_string(i));
    ASSERT_TRUE(record) << i;
    EXPECT_EQ(record->size, 30000 + i);
  }
  EXPECT_EQ(list_file_sync_meta(store(), "rel")->size(), kRecords);
}

TEST_F(SyncRecordBatchTest, BeforeCommitRunsFirstAndItsFailureKeepsTheRecordsWaiting) {
  SyncRecordBatch batch(store(), "rel", std::chrono::hours(1), 2);
  int runs = 0;
  bool fail = true;
  std::size_t stored_when_run = 99;
  batch.set_before_commit([&]() -> std::expected<void, ApiError> {
    ++runs;
    stored_when_run = list_file_sync_meta(store(), "rel")->size();
    if (fail) return std::unexpected(ApiError::io("folder sync failed"));
    return {};
  });
  ASSERT_TRUE(batch.commit());  // nothing waits: nothing to make durable
  EXPECT_EQ(runs, 0);
  ASSERT_TRUE(batch.put(meta("/a")));
  EXPECT_FALSE(batch.put(meta("/b")));  // the limit's commit fails with the hook
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(batch.waiting(), 2u);
  EXPECT_FALSE(stored("/a"));
  fail = false;
  ASSERT_TRUE(batch.commit());
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(stored_when_run, 0u);  // it ran before the records were stored
  EXPECT_TRUE(stored("/a"));
  EXPECT_TRUE(stored("/b"));
}

// A commit beside another thread may make durable what its records describe by a step of its
// own: that step runs instead of the batch's, and its failure lets the records wait again.
TEST_F(SyncRecordBatchTest, ATakenCommitRunsItsOwnStepInsteadOfTheBatchs) {
  SyncRecordBatch batch(store(), "rel", std::chrono::hours(1), 100);
  int batch_runs = 0;
  batch.set_before_commit([&]() -> std::expected<void, ApiError> {
    ++batch_runs;
    return {};
  });
  bool fail = true;
  std::size_t stored_when_run = 99;
  const SyncRecordBatch::BeforeCommit own = [&]() -> std::expected<void, ApiError> {
    stored_when_run = list_file_sync_meta(store(), "rel")->size();
    if (fail) return std::unexpected(ApiError::io("folder sync failed"));
    return {};
  };
  ASSERT_TRUE(batch.put(meta("/a")));
  auto taken = batch.take_waiting();
  EXPECT_FALSE(batch.store_taken(taken, &own));
  ASSERT_TRUE(batch.settle_taken(false));
  EXPECT_EQ(batch.waiting(), 1u);  // waits again
  EXPECT_FALSE(stored("/a"));
  fail = false;
  taken = batch.take_waiting();
  ASSERT_TRUE(batch.store_taken(taken, &own));
  ASSERT_TRUE(batch.settle_taken(true));
  EXPECT_EQ(stored_when_run, 0u);
  EXPECT_TRUE(stored("/a"));
  EXPECT_EQ(batch_runs, 0);
}

// The hook after a commit runs once its records are stored, with their count, on each way a
// commit is made (asked, by the limit, taken aside), and never after a commit that failed.
TEST_F(SyncRecordBatchTest, AfterCommitRunsOnceTheRecordsAreStoredWithTheirCount) {
  SyncRecordBatch batch(store(), "rel", std::chrono::hours(1), 3);
  std::vector<std::size_t> counts, stored_then;
  batch.set_after_commit([&](std::size_t records) {
    counts.push_back(records);
    stored_then.push_back(list_file_sync_meta(store(), "rel")->size());
  });
  bool fail = false;
  batch.set_before_commit([&]() -> std::expected<void, ApiError> {
    if (fail) return std::unexpected(ApiError::io("folder sync failed"));
    return {};
  });
  ASSERT_TRUE(batch.commit());  // nothing waits
  ASSERT_TRUE(batch.put(meta("/a")));
  ASSERT_TRUE(batch.put(meta("/b")));
  ASSERT_TRUE(batch.commit());
  fail = true;
  ASSERT_TRUE(batch.put(meta("/c")));
  EXPECT_FALSE(batch.commit());
  auto taken = batch.take_waiting();
  EXPECT_FALSE(batch.store_taken(taken));
  ASSERT_TRUE(batch.settle_taken(false));
  fail = false;
  taken = batch.take_waiting();
  ASSERT_TRUE(batch.store_taken(taken));
  ASSERT_TRUE(batch.settle_taken(true));
  for (const char* path : {"/d", "/e", "/f"}) ASSERT_TRUE(batch.put(meta(path)));
  EXPECT_EQ(counts, (std::vector<std::size_t>{2, 1, 3}));
  EXPECT_EQ(stored_then, (std::vector<std::size_t>{2, 3, 6}));
}

TEST_F(SyncRecordBatchTest, BadRelationshipIdIsRefused) {
  SyncRecordBatch batch(store(), "../x");
  EXPECT_FALSE(batch.put(meta("/a")));
  EXPECT_FALSE(batch.get("/a"));
}

}  // namespace
}  // namespace zelkon::state

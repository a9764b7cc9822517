// Records committed beside the transfers: the order rule, what a failed commit beside leaves,
// and where its settling runs.
#include "state/sync_record_committer.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/state_store_fixture.h"
#include "state/sync_records.h"

namespace zelkon::state {
namespace {

using model::FileSyncMeta;
using model::FileSyncStatus;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "zelkon_client_lib::state::test";

class SyncRecordCommitterTest : public StateStoreFixture {
 protected:
  SyncRecordCommitterTest() : StateStoreFixture("sync-record-committer") {}
  // The size field of the stored record of `path`, 0 when none is stored.
  std::uint64_t stored_size(const std::string& path) {
    auto record = get_file_sync_meta(store(), "rel", path);
    EXPECT_TRUE(record.has_value());
    return record && *record ? (*record)->size : 0;
  }
};

FileSyncMeta meta(std::string path, std::uint64_t size) {
  return FileSyncMeta{std::move(path), std::string(64, 'a'), size, 10, FileSyncStatus::kSynced, 20};
}

// While a commit beside holds an older record of a path, a put that commits the batch by itself
// waits for it: storing first, the older record would land on top of the newer one. A commit
// asked for meanwhile waits the same way, and no second commit beside starts over the first.
TEST_F(SyncRecordCommitterTest, APutThatWouldCommitWaitsForTheCommitBeside) {
  SyncRecordCommitter records(store(), "rel", kTarget, std::chrono::hours(1), 2);
  std::vector<std::string> order;  // written by the committer's thread, then by the putter
  std::mutex order_mu;
  auto note = [&](std::string what) {
    std::lock_guard lock(order_mu);
    order.push_back(std::move(what));
  };
  records.set_before_commit([&]() -> std::expected<void, ApiError> {
    note("batch commit");
    return {};
  });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> beside_running;
  ASSERT_TRUE(records.put(meta("/a", 1)));
  ASSERT_TRUE(records.start([&]() -> std::expected<void, ApiError> {
    beside_running.set_value();
    // Bounded: a test never hangs, even when the rule is broken and nobody releases it.
    released.wait_for(10s);
    note("beside stored");
    return {};
  }));
  beside_running.get_future().wait();
  EXPECT_FALSE(records.start());  // one runs: nothing more starts
  // The taken record is still read while its commit runs.
  auto read = records.get("/a");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->size, 1u);

  std::promise<void> putting;
  std::thread putter([&] {
    putting.set_value();
    EXPECT_TRUE(records.put(meta("/a", 2)));  // the newer record of /a; waits no one
    EXPECT_TRUE(records.put(meta("/b", 1)));  // the batch's limit: commits, so waits first
    note("put returned");
  });
  putting.get_future().wait();
  // Time for a put that does not wait to commit before the commit beside stores /a's older
  // record; a put that waits cannot return before the release, however long this is.
  std::this_thread::sleep_for(50ms);
  release.set_value();
  putter.join();
  EXPECT_EQ(order, (std::vector<std::string>{"beside stored", "batch commit", "put returned"}));
  EXPECT_EQ(stored_size("/a"), 2u);
  EXPECT_EQ(stored_size("/b"), 1u);
  EXPECT_EQ(records.waiting(), 0u);
}

// A commit beside that fails (its folder sync) lets its records wait again, behind a record of
// their path put since; its settling runs on the thread that waits, where the pass keeps the
// state that learns of the failure. commit() then stores them.
TEST_F(SyncRecordCommitterTest, AFailedCommitBesideLetsItsRecordsWaitAndSettlesOnTheWaiter) {
  SyncRecordCommitter records(store(), "rel", kTarget, std::chrono::hours(1), 100);
  ASSERT_TRUE(records.put(meta("/a", 1)));
  ASSERT_TRUE(records.put(meta("/b", 1)));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread::id settled_on;
  ASSERT_TRUE(records.start(
      [&]() -> std::expected<void, ApiError> {
        released.wait_for(10s);
        return std::unexpected(ApiError::io("folder sync failed"));
      },
      [&] { settled_on = std::this_thread::get_id(); }));
  EXPECT_EQ(records.waiting(), 0u);
  ASSERT_TRUE(records.put(meta("/b", 2)));  // newer than the taken one
  release.set_value();
  records.wait();
  EXPECT_EQ(settled_on, std::this_thread::get_id());
  EXPECT_EQ(records.waiting(), 2u);
  EXPECT_EQ(stored_size("/a"), 0u);
  ASSERT_TRUE(records.commit());
  EXPECT_EQ(stored_size("/a"), 1u);
  EXPECT_EQ(stored_size("/b"), 2u);
}

// What still waits, or still runs beside, when the pass ends is stored on the way out.
TEST_F(SyncRecordCommitterTest, EndingStoresTheRunningAndTheWaitingRecords) {
  {
    SyncRecordCommitter records(store(), "rel", kTarget, std::chrono::hours(1), 100);
    ASSERT_TRUE(records.put(meta("/a", 1)));
    ASSERT_TRUE(records.start());
    ASSERT_TRUE(records.put(meta("/b", 1)));
  }
  EXPECT_EQ(stored_size("/a"), 1u);
  EXPECT_EQ(stored_size("/b"), 1u);
}

}  // namespace
}  // namespace zelkon::state

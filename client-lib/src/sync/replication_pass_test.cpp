// Tests of the replication pass (order and directions) and of the per-relationship pass locks.
#include "sync/replication_pass.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync/sync_test_util.h"

namespace zelkon::sync {
namespace {

using namespace std::chrono_literals;
using model::SyncDirection;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::IsEmpty;
using testing::TempFolder;

// Passes that record their calls and answer as told.
struct ScriptedPasses {
  // Both lambdas append here, so the vector shows the order of the passes as well as which of them
  // ran.
  std::vector<std::string> calls;
  std::optional<ApiError> pull_error;
  std::optional<ApiError> push_error;

  // The lambdas capture `this`: the struct must stay alive and in place for as long as the
  // returned passes are used. The pull reports 2 files and the push 1, so that counts landing in
  // the wrong half of the outcome would show.
  SyncPasses passes() {
    return SyncPasses{
        .pull = [this](const PassContext&) -> std::expected<PullStats, ApiError> {
          calls.push_back("pull");
          // The call is recorded before the error is returned, so a failed pass still appears in
          // `calls`.
          if (pull_error) return std::unexpected(*pull_error);
          PullStats stats;
          stats.files_pulled = 2;
          return stats;
        },
        .push = [this](const PassContext&) -> std::expected<PushStats, ApiError> {
          calls.push_back("push");
          if (push_error) return std::unexpected(*push_error);
          PushStats stats;
          stats.files_pushed = 1;
          return stats;
        },
    };
  }
};

// Runs the real run_replication over scripted passes. The store and the HTTP client are opened
// only because PassContext holds references to them; the scripted passes ignore the context.
class ReplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = state::StateStore::open((folder_.path() / "state.zelkon").string());
    ASSERT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
    auto http = remote::HttpClient::create();
    ASSERT_TRUE(http.has_value());
    http_ = std::move(*http);
  }
  // The direction goes into the shared relationship_ before the run, since the context refers to
  // that member rather than to a copy. The context's two pointers keep their null defaults.
  std::expected<SyncOutcome, ApiError> replicate(ScriptedPasses& scripted,
                                                 SyncDirection direction) {
    relationship_.direction = direction;
    const PassContext context{*store_, connection_, relationship_, http_, jwt_, cancel_};
    return run_replication(scripted.passes(), context);
  }

  // Declared before store_, so that the store, whose file lies in this folder, is destroyed first.
  TempFolder folder_{"replication"};
  std::optional<state::StateStore> store_;
  std::shared_ptr<const remote::HttpClient> http_;
  model::RemoteConnection connection_;
  model::SyncRelationship relationship_;
  remote::JwtCache jwt_;
  remote::CancelToken cancel_;
};

TEST_F(ReplicationTest, TheDirectionDecidesWhichPassesRunPullFirst) {
  struct Case {
    SyncDirection direction;
    std::vector<std::string> calls;
    bool pulled;
    bool pushed;
  };
  const Case cases[] = {
      {SyncDirection::kBidirectional, {"pull", "push"}, true, true},
      {SyncDirection::kPullOnly, {"pull"}, true, false},
      {SyncDirection::kPushOnly, {"push"}, false, true},
  };
  for (const auto& c : cases) {
    ScriptedPasses scripted;
    auto outcome = replicate(scripted, c.direction);
    ASSERT_TRUE(outcome.has_value());
    // Comparing whole vectors checks the order too: a push before the pull would fail the
    // bidirectional case.
    EXPECT_EQ(scripted.calls, c.calls);
    EXPECT_EQ(outcome->pull.has_value(), c.pulled);
    EXPECT_EQ(outcome->push.has_value(), c.pushed);
    if (c.pulled) {
      EXPECT_EQ(outcome->pull->files_pulled, 2u);
    }
    if (c.pushed) {
      EXPECT_EQ(outcome->push->files_pushed, 1u);
    }
  }
}

TEST_F(ReplicationTest, AFailedPullEndsThePassBeforeThePush) {
  ScriptedPasses scripted;
  scripted.pull_error = ApiError::server("sync/diff request failed: down");
  auto outcome = replicate(scripted, SyncDirection::kBidirectional);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text(), "server error: sync/diff request failed: down");
  EXPECT_THAT(scripted.calls, ElementsAre("pull"));
}

TEST_F(ReplicationTest, AFailedPushDropsThePullsCounts) {
  ScriptedPasses scripted;
  scripted.push_error = ApiError::server("push cancelled");
  auto outcome = replicate(scripted, SyncDirection::kBidirectional);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), ApiError::server("push cancelled"));
  // The pull did run and counted 2 files, yet the outcome above is only the push's error.
  EXPECT_THAT(scripted.calls, ElementsAre("pull", "push"));
}

TEST(PassLocksTest, ASecondHolderOfOneRelationshipWaitsForTheFirst) {
  PassLocks locks;
  auto first = locks.acquire("r1");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(locks.is_held("r1"));
  std::atomic<bool> second_in = false;
  std::jthread second([&] {
    auto guard = locks.acquire("r1");
    second_in = true;
  });
  // Another relationship is not held up by r1.
  auto other = locks.acquire("r2");
  ASSERT_TRUE(other.has_value());
  // Cannot fail by timing: r1 is still held by `first`, so the flag stays false whether or not the
  // thread has reached acquire yet.
  EXPECT_FALSE(second_in);
  first.reset();
  ASSERT_TRUE(eventually([&] { return second_in.load(); }));
  // The flag is set while the thread's guard still exists. Only after the join is that guard
  // surely gone, so is_held would otherwise race with its release.
  second.join();
  EXPECT_FALSE(locks.is_held("r1"));
  EXPECT_TRUE(locks.is_held("r2"));
}

// Each relationship's takes are counted on their own, so that a holder can tell whether
// another held the lock since its own last take.
TEST(PassLocksTest, EachTakeOfARelationshipsLockIsCounted) {
  PassLocks locks;
  // The guard dies when the lambda returns, so the next take of the same id does not wait for this
  // one.
  const auto take = [&](std::string_view id) {
    auto guard = locks.acquire(id);
    EXPECT_TRUE(guard.has_value());
    return guard ? guard->take() : 0;
  };
  EXPECT_EQ(take("a"), 1u);
  EXPECT_EQ(take("a"), 2u);
  EXPECT_EQ(take("b"), 1u);
  // The take of "b" in between leaves the count of "a" alone: 1, 2, then 3.
  EXPECT_EQ(take("a"), 3u);
  auto held = locks.acquire("b");
  ASSERT_TRUE(held.has_value());
  // Moving the guard is no new take: "b" was taken once above and once here, so the moved guard
  // still says 2.
  const PassLocks::Guard moved = std::move(*held);
  EXPECT_EQ(moved.take(), 2u);
}

TEST(PassLocksTest, AStopRequestEndsTheWaitWithoutTheLock) {
  PassLocks locks;
  auto holder = locks.acquire("r1");
  std::stop_source stop;
  // The outer optional tells that acquire returned at all, the inner one whether it got the lock.
  std::optional<std::optional<PassLocks::Guard>> result;
  std::jthread waiter([&] { result.emplace(locks.acquire("r1", stop.get_token())); });
  // May come before the waiter calls acquire or while it waits; the wait must end without the lock
  // in both cases.
  stop.request_stop();
  // `result` is a plain variable written by the waiter, so it is read only after the join.
  waiter.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(locks.is_held("r1"));  // still the first holder's
}

}  // namespace
}  // namespace zelkon::sync

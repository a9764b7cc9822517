// Tests of the sync loop: the trigger inbox, what each trigger runs, how outcomes are reported,
// the periodic check, stopping, and one relationship synced for real against the stand-in
// remote server.
#include "sync/sync_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/json.h"
#include "state/sync_records.h"
#include "sync/runner_fixture.h"

namespace zelkon::sync {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using model::SyncDirection;
using ::testing::Contains;
using testing::count_descriptors;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::IsEmpty;
using testing::write_file;

using Clock = std::chrono::steady_clock;

// The deadline has already passed in each wait here, so the interval is a ready candidate beside
// both queues and wait() never blocks. The generator has a fixed seed, so a given standard library
// repeats the same rotation starts on each run.
TEST(TriggerInboxTest, EveryReadyTriggerIsTakenAndNoneStarves) {
  TriggerInbox inbox;
  std::mt19937 random(7);
  for (int i = 0; i < 3; ++i) {
    // An empty stop token can never be requested, and three items are far below the default
    // capacity of 256, so these pushes return true at once.
    ASSERT_TRUE(inbox.push_local({"/f/" + std::to_string(i), FsChangeKind::kModified}, {}));
    ASSERT_TRUE(inbox.push_remote({"entries_created", "/r/" + std::to_string(i)}, {}));
  }
  std::vector<std::string> locals;
  std::vector<std::string> remotes;
  int intervals = 0;
  const auto past = Clock::now();
  // The cap of 100 turns a starved queue into a failed comparison below instead of an endless
  // loop.
  for (int i = 0; i < 100 && (locals.size() < 3 || remotes.size() < 3); ++i) {
    auto trigger = inbox.wait(past, {}, random);
    ASSERT_TRUE(trigger.has_value());
    switch (trigger->kind) {
      case Trigger::Kind::kLocalChange:
        locals.push_back(trigger->local.path);
        break;
      case Trigger::Kind::kRemoteEvent:
        remotes.push_back(trigger->remote.path);
        break;
      case Trigger::Kind::kInterval:
        ++intervals;
        break;
    }
  }
  // Each queue in its own order; the elapsed interval competes with them instead of waiting
  // until both queues are empty.
  EXPECT_THAT(locals, ElementsAre("/f/0", "/f/1", "/f/2"));
  EXPECT_THAT(remotes, ElementsAre("/r/0", "/r/1", "/r/2"));
  // While both queues hold items, a rotation that starts at the deadline's turn returns the
  // interval although changes are waiting. If the deadline were looked at after the queues, this
  // count would stay 0.
  EXPECT_GT(intervals, 0);
}

TEST(TriggerInboxTest, ABurstIsTakenWholeSoThatOnePassCoversIt) {
  // Room for 16 on each side, so the ten pushes per side cannot block a test that has no consumer
  // thread.
  TriggerInbox inbox(16);
  std::mt19937 random(7);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(inbox.push_local({"/f/" + std::to_string(i), FsChangeKind::kCreated}, {}));
    ASSERT_TRUE(inbox.push_remote({"entries_created", "/r/" + std::to_string(i)}, {}));
  }
  // The deadline lies 10 s ahead, so the interval is no candidate and the random start decides
  // between the two queues.
  auto first = inbox.wait(Clock::now() + 10s, {}, random);
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(first->kind, Trigger::Kind::kInterval);
  // What the loop does at the start of a pass: the rest of that side's burst goes with it.
  const bool local = first->kind == Trigger::Kind::kLocalChange;
  // wait() popped the front item itself, so 10 - 1 = 9 are left for the take.
  const std::size_t rest = local ? inbox.take_local().size() : inbox.take_remote();
  EXPECT_EQ(rest, 9u);
  // The side just emptied has nothing to offer, so wherever the rotation starts it steps on to the
  // other queue.
  auto next = inbox.wait(Clock::now() + 10s, {}, random);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->kind, local ? Trigger::Kind::kRemoteEvent : Trigger::Kind::kLocalChange);
  const auto other = local ? inbox.take_remote() : inbox.take_local().size();
  EXPECT_EQ(other, 9u);
  // Both queues are empty now: the next wait ends only at its deadline.
  auto quiet = inbox.wait(Clock::now(), {}, random);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->kind, Trigger::Kind::kInterval);

  // Taken changes come back in their order, for the filter and deletion rules.
  ASSERT_TRUE(inbox.push_local({"/a", FsChangeKind::kRemoved}, {}));
  // The order and the kinds must survive the take because on_local_change() judges each change by
  // itself: a removal that is not propagated may be followed by a modification that does need a
  // push.
  ASSERT_TRUE(inbox.push_local({"/b", FsChangeKind::kModified}, {}));
  auto taken = inbox.take_local();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].path, "/a");
  EXPECT_EQ(taken[1].path, "/b");
}

TEST(TriggerInboxTest, WaitsForAnItemOrTheDeadline) {
  TriggerInbox inbox;
  std::mt19937 random(1);
  // Declared after the inbox, so the thread is joined before the inbox it uses is destroyed.
  std::jthread producer([&] {
    // The pause lets the main thread normally be blocked in wait() already, so that the push's
    // notification has to wake it.
    std::this_thread::sleep_for(20ms);
    inbox.push_remote({"entries_deleted", "/r/x"}, {});
  });
  // The deadline is far beyond the producer's 20 ms: a wait that missed the notification would
  // come back after a minute as an interval and fail the kind check.
  auto trigger = inbox.wait(Clock::now() + 60s, {}, random);
  ASSERT_TRUE(trigger.has_value());
  EXPECT_EQ(trigger->kind, Trigger::Kind::kRemoteEvent);
  EXPECT_EQ(trigger->remote, (RemoteChange{"entries_deleted", "/r/x"}));
  // The single item was consumed above, so nothing but the deadline can end this wait.
  auto elapsed = inbox.wait(Clock::now() + 10ms, {}, random);
  ASSERT_TRUE(elapsed.has_value());
  EXPECT_EQ(elapsed->kind, Trigger::Kind::kInterval);
}

TEST(TriggerInboxTest, AFullQueueHoldsItsProducerUntilRoomOrStop) {
  TriggerInbox inbox(2);
  ASSERT_TRUE(inbox.push_local({"/a", FsChangeKind::kCreated}, {}));
  ASSERT_TRUE(inbox.push_local({"/b", FsChangeKind::kCreated}, {}));
  std::stop_source stop;
  // -1 means push_local() has not returned yet; afterwards its bool is stored as 0 or 1.
  std::atomic<int> result = -1;
  std::jthread producer([&] {
    result = inbox.push_local({"/c", FsChangeKind::kCreated}, stop.get_token());
  });
  std::mt19937 random(1);
  // The remote queue has its own room.
  EXPECT_TRUE(inbox.push_remote({"entries_created", "/r"}, {}));
  // Holds whether the producer is already blocked or has not yet reached the push, since both
  // places of the local queue stay occupied.
  EXPECT_EQ(result, -1);
  // Wakes the producer through its stop token. The queue is still full, so the wait's predicate is
  // false and push() gives up without adding the item. A request made before the wait begins has
  // the same result.
  stop.request_stop();
  // The join guarantees that the result has been stored before it is read.
  producer.join();
  EXPECT_EQ(result, 0);
  inbox.close();
  // The remote queue has room, since close() also cleared it, so the refusal can come from closed_
  // alone.
  EXPECT_FALSE(inbox.push_remote({"entries_created", "/r"}, {}));
  std::stop_source stop_wait;
  stop_wait.request_stop();
  // A requested stop is checked before any candidate, so wait() returns none at once instead of
  // sitting out the 60 s.
  EXPECT_FALSE(inbox.wait(Clock::now() + 60s, stop_wait.get_token(), random).has_value());
}

// The rule is applied in a fixed order: a rescan wins outright, then the file name must pass the
// filter, and last a removal needs local_to_remote. Rows with local_to_remote false that still
// push show that the setting touches removals alone.
TEST(LocalChangeRuleTest, FilterAndDeletionSettingsDecideWhetherAChangePushes) {
  struct Case {
    const char* name;
    LocalChange change;
    // Matched against the last path component, so "/l/sub/a.txt" is tested as "a.txt". A name that
    // is not valid UTF-8 is tested as the empty text, which "*.txt" does not match.
    std::optional<std::string> filter;
    bool local_to_remote;
    bool pushes;
  };
  const Case cases[] = {
      {"a change with no filter", {"/l/a.jpg", FsChangeKind::kModified}, std::nullopt, false, true},
      {"a name the filter takes", {"/l/sub/a.txt", FsChangeKind::kCreated}, "*.txt", false, true},
      {"a name the filter rejects", {"/l/a.jpg", FsChangeKind::kModified}, "*.txt", false, false},
      {"an excluded name", {"/l/x.tmp", FsChangeKind::kModified}, "!*.tmp", false, false},
      {"a removal kept local", {"/l/a.txt", FsChangeKind::kRemoved}, std::nullopt, false, false},
      {"a removal propagated", {"/l/a.txt", FsChangeKind::kRemoved}, std::nullopt, true, true},
      {"a rescan despite the filter", {"/l", FsChangeKind::kModified, true}, "*.txt", false, true},
      {"a name that is not UTF-8 against a filter",
       {"/l/\xff.txt", FsChangeKind::kModified},
       "*.txt",
       false,
       false},
  };
  for (const auto& c : cases) {
    model::SyncRelationship relationship;
    relationship.filter = c.filter;
    relationship.delete_propagation.local_to_remote = c.local_to_remote;
    // The row's name is added to a failure, because the line number is the same for all rows.
    EXPECT_EQ(local_change_triggers_push(c.change, relationship), c.pushes) << c.name;
  }
}

TEST(LoopIntervalTest, CountsUnitsAndSaturates) {
  // 300 units of 1000 ms each give 300,000 ms, far below the cap of 2^50 ms.
  EXPECT_EQ(loop_interval(300, 1000ms), 300'000ms);
  EXPECT_EQ(loop_interval(0, 1000ms), 0ms);
  // Plain 64-bit multiplication would wrap to 2^64 - 1000, which read as a signed count is -1000
  // ms, a deadline in the past for every cycle. The cap of 2^50 ms is about 35,000 years and so
  // clears the 1000 years asked for here.
  EXPECT_GT(loop_interval(UINT64_MAX, 1000ms), std::chrono::hours(24 * 365 * 1000));
}

// Runs the loop through the runner, as a client would, and observes it from outside: log lines,
// stored activity, published events and the calls that reach the passes. The loop works on its own
// thread, so a test must wait for a sign of progress before it compares counts.
class SyncLoopTest : public testing::RunnerFixture {
 protected:
  // A failed ASSERT leaves this helper but not the test that called it; a caller that must not go
  // on wraps the call in ASSERT_NO_FATAL_FAILURE.
  void start(std::string_view id = "r1") {
    auto started = runner().start_relationship_sync(id);
    ASSERT_TRUE(started.has_value()) << started.error().text();
  }
  // Waits until the loop has started its watcher and its listener.
  void wait_until_watching() {
    // run() starts the listener last, after the initial pass has been reported and the watcher
    // tried. Once this line is logged, the initial pass's counts, record and event are settled. A
    // push-only loop never logs it and needs another sign to wait for.
    ASSERT_TRUE(
        eventually([&] { return logged(Level::kInfo, "SSE listener started for 'Docs'"); }));
    // The log line says that the listener was created, not that its stream is open. An event
    // published before the server has a subscriber could be missed.
    ASSERT_TRUE(server_->wait_for_event_subscribers(1, 10s));
  }
  // Starts the loop with the real passes on an empty remote folder; returns once its first
  // pass has succeeded.
  void start_real_loop() {
    // Made before the loop starts, because its first pass already works against this remote
    // folder.
    std::filesystem::create_directories(server_->root() / "docs");
    runner(/*real_passes=*/true);
    start();
    wait_until_watching();
    // Counting errors too ends the wait as soon as the first pass fails, and the next line then
    // shows its summary instead of a bare timeout.
    ASSERT_TRUE(
        eventually([&] { return activity_count("full_sync") + activity_count("error") >= 1; }));
    ASSERT_EQ(activity_count("error"), 0) << activity()[0].summary;
  }
  // Every record published so far (the loop publishes just after it stores).
  std::vector<model::SyncEvent> published() {
    // An event can be received once only, so each call drains what is new into published_ and
    // returns the whole list. That lets a test call this repeatedly while it waits for a certain
    // size.
    for (auto got = receiver_.try_recv(); got.status == events::Received::Status::kEvent;
         got = receiver_.try_recv()) {
      // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
      EXPECT_EQ(got.event.event, "sync_activity");
      auto record = model::from_json_bytes<model::SyncEvent>(got.event.data);
      EXPECT_TRUE(record.has_value()) << got.event.data;
      if (record) published_.push_back(*record);
    }
    return published_;
  }
  // The records received so far, in order of arrival.
  std::vector<model::SyncEvent> published_;
};

TEST_F(SyncLoopTest, TheInitialReplicationIsLoggedStoredAndPublished) {
  start();
  wait_until_watching();
  // ElementsAre fixes both the set and the order: the pass is summarised, pull before push, before
  // the watcher and the listener are started.
  EXPECT_THAT(
      runner_lines(Level::kInfo),
      ElementsAre("starting sync for 'Docs' (Bidirectional)",
                  "sync loop active for 'Docs' (Bidirectional)",
                  "pull for 'Docs': pulled=1, deleted=0, skipped=0, failed=0",
                  "push for 'Docs': pushed=1, deleted=0, skipped=0, failed=0",
                  "filesystem watcher started for 'Docs'", "SSE listener started for 'Docs'"));
  auto calls = scripted_.calls();
  // Exactly one pull and one push, both from the replication; starting the watcher and listener
  // triggers no pass of its own.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "pull");
  EXPECT_EQ(calls[1].kind, "push");
  auto stored = activity();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].event_type, "full_sync");
  EXPECT_EQ(stored[0].summary,
            "pull(pulled=1, deleted=0, failed=0), push(pushed=1, deleted=0, failed=0)");
  auto sent = published();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].summary, stored[0].summary);
  // The stored and the published record tell of the same pass but carry ids of their own, so a
  // consumer cannot pair them by id.
  EXPECT_NE(sent[0].id, stored[0].id);
}

TEST_F(SyncLoopTest, AFailedInitialSyncIsRecordedAndTheLoopGoesOn) {
  // Set before the start, so that the very first pass meets it.
  scripted_.fail_pulls(ApiError::server("sync/diff returned HTTP 500: boom"));
  start();
  // run() reports a failed initial pass and carries on to the watcher and listener; if it returned
  // instead, this wait would fail.
  wait_until_watching();
  EXPECT_TRUE(
      logged(Level::kError,
             "initial sync failed for 'Docs': server error: sync/diff returned HTTP 500: boom"));
  // A replication whose pull failed ends there, without its push half.
  EXPECT_EQ(scripted_.count("push"), 0);
  auto stored = activity();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].event_type, "error");
  // The record holds the same error text as the log line, without the "initial sync failed"
  // wording around it.
  EXPECT_EQ(stored[0].errors,
            std::vector<std::string>{"server error: sync/diff returned HTTP 500: boom"});
  auto sent = published();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event_type, "error");
}

TEST_F(SyncLoopTest, ALocalChangeRunsAPushAndIsReported) {
  start();
  wait_until_watching();
  // Goes the whole way: the watcher's debounced change enters the inbox, wait() hands it out, and
  // on_local_change() runs the push under the pass lock.
  write_file(local_ / "note.txt", "hello");
  ASSERT_TRUE(eventually([&] { return activity_count("push") == 1; }));
  // Two calls but one "push" record: the initial replication's push half is stored as part of its
  // "full_sync".
  EXPECT_EQ(scripted_.count("push"), 2);
  EXPECT_EQ(scripted_.count("pull"), 1);
  // Storing comes before publishing, so the stored record seen above does not yet mean that the
  // event has been sent.
  ASSERT_TRUE(eventually([&] { return published().size() == 2; }));
  auto sent = published();
  EXPECT_EQ(sent[0].event_type, "full_sync");
  EXPECT_EQ(sent[1].event_type, "push");
  EXPECT_EQ(sent[1].summary, "pushed=1, deleted=0, skipped=0, failed=0");
}

TEST_F(SyncLoopTest, AnExceptionInAPassFailsThatPassOnly) {
  start();
  wait_until_watching();
  // Switched on after the initial pass, so that the exception hits a push started by a local
  // change.
  scripted_.throw_on_push(true);
  write_file(local_ / "a.txt", "x");
  ASSERT_TRUE(eventually([&] { return activity_count("error") == 1; }));
  // locked() catches the exception and turns it into a server error, which explains the two
  // prefixes before the exception's own words.
  EXPECT_TRUE(logged(Level::kError,
                     "push failed for 'Docs': server error: sync pass failed: directory_iterator: "
                     "Permission denied"));
  scripted_.throw_on_push(false);
  // A second change proves that the loop's thread and its watcher outlived the exception.
  write_file(local_ / "b.txt", "x");
  EXPECT_TRUE(eventually([&] { return activity_count("push") == 1; }));
}

TEST_F(SyncLoopTest, ARemoteEventRunsAPullAndAFailedPullIsAnErrorRecord) {
  start();
  wait_until_watching();
  server_->publish_event("entries_created", {"/docs/new.txt"});
  ASSERT_TRUE(eventually([&] { return activity_count("pull") == 1; }));
  // The initial replication's pull and the event's; the push count stays at the initial one
  // because a remote event runs no push.
  EXPECT_EQ(scripted_.count("pull"), 2);
  EXPECT_EQ(scripted_.count("push"), 1);

  scripted_.fail_pulls(ApiError::server("sync/diff request failed: refused"));
  // The kind of the event plays no part: a deletion starts the same pull as a creation.
  server_->publish_event("entries_deleted", {"/docs/new.txt"});
  ASSERT_TRUE(eventually([&] { return activity_count("error") == 1; }));
  EXPECT_TRUE(logged(Level::kError,
                     "pull failed for 'Docs': server error: sync/diff request failed: refused"));
}

// Events that arrive while a pass runs only mark that another pass is due: a burst of any
// size on both sides makes one more pass per side, not one per event.
TEST_F(SyncLoopTest, ABurstOfEventsDuringAPassMakesOneMorePassPerSide) {
  // Given to the loop before it starts, so that the test can queue changes directly, without the
  // timing of the debouncer or the stream.
  loop_inbox_ = std::make_shared<TriggerInbox>();
  start();
  wait_until_watching();
  ASSERT_EQ(scripted_.count("pull"), 1);
  ASSERT_EQ(scripted_.count("push"), 1);
  scripted_.hold(true);
  ASSERT_TRUE(loop_inbox_->push_remote({"entries_created", "/docs/first.txt"}, {}));
  // The pull must be inside its pass before the burst begins. on_remote_event() empties the remote
  // queue just before the pass, so earlier events would be swallowed by this pull and the counts
  // below would be off.
  ASSERT_TRUE(eventually([&] { return scripted_.count("pull") == 2; }));

  // Must stay below the queue capacity of 256: the loop is held and takes nothing, so a push into
  // a full queue would block for good.
  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; ++i) {
    const std::string name = fmt::format("f{:03}.txt", i);
    ASSERT_TRUE(loop_inbox_->push_remote({"entries_created", "/docs/" + name}, {}));
    ASSERT_TRUE(loop_inbox_->push_local({(local_ / name).string(), FsChangeKind::kCreated}, {}));
  }
  // 200 on each side; the first event is no longer among them, as wait() popped it.
  ASSERT_EQ(loop_inbox_->queued(), 2u * kBurst);
  scripted_.hold(false);
  // An empty inbox is not enough to go by, since the queues are drained before the last pass runs.
  // The records show that the passes have ended.
  ASSERT_TRUE(eventually([&] {
    return loop_inbox_->queued() == 0 && activity_count("pull") == 2 && activity_count("push") == 1;
  }));
  // Nothing waits any more, so no pass can follow.
  EXPECT_EQ(scripted_.count("pull"), 3);
  EXPECT_EQ(scripted_.count("push"), 2);
}

TEST_F(SyncLoopTest, APullOnlyLoopHasNoWatcherAndAPushOnlyLoopNoListener) {
  configure([&](model::ClientConfig& c) {
    c.relationships = {relationship("r1", "Docs", SyncDirection::kPullOnly)};
  });
  // Taken before the loop starts, as the baseline for a loop that must open no inotify instance.
  const int inotify_before = count_descriptors("inotify");
  start();
  wait_until_watching();
  EXPECT_FALSE(logged(Level::kInfo, "filesystem watcher started"));
  EXPECT_EQ(count_descriptors("inotify"), inotify_before);
  EXPECT_EQ(scripted_.count("push"), 0);
  ASSERT_TRUE(runner().stop_relationship_sync("r1").has_value());
  // The old stream has to be gone first, or the subscriber check on the push-only loop could count
  // it.
  ASSERT_TRUE(server_->wait_for_event_subscribers(0, 10s));

  configure([&](model::ClientConfig& c) {
    c.relationships = {relationship("r1", "Docs", SyncDirection::kPushOnly)};
  });
  // The scripted passes keep counting across loops, so the second loop is measured against this
  // number.
  const int pulls = scripted_.count("pull");
  start();
  // wait_until_watching() cannot serve here, as it waits for a listener that a push-only loop
  // never starts.
  ASSERT_TRUE(eventually([&] {
    return logged(Level::kInfo, "filesystem watcher started for 'Docs'") &&
           scripted_.count("push") == 1;
  }));
  write_file(local_ / "x.txt", "x");
  ASSERT_TRUE(eventually([&] { return scripted_.count("push") == 2; }));
  EXPECT_EQ(scripted_.count("pull"), pulls);
  EXPECT_EQ(server_->event_subscribers(), 0u);
  int listener_lines = 0;
  for (const auto& line : runner_lines(Level::kInfo))
    listener_lines += line.starts_with("SSE listener started");
  EXPECT_EQ(listener_lines, 1);  // the pull-only loop's alone
}

TEST_F(SyncLoopTest, AWatcherThatCannotStartLeavesRemoteEventsWorking) {
  configure([&](model::ClientConfig& c) {
    // The scripted passes do not need the folder, so the initial pass still succeeds and the
    // watcher is what fails.
    c.relationships[0].local_path = (folder_.path() / "missing").string();
  });
  start();
  wait_until_watching();
  // Checked in two parts because the folder's path, which differs from run to run, stands between
  // them.
  EXPECT_TRUE(logged(Level::kError, "failed to start watcher for 'Docs': failed to watch "));
  EXPECT_TRUE(logged(Level::kError, "No such file or directory"));
  server_->publish_event("entries_created", {"/docs/a"});
  EXPECT_TRUE(eventually([&] { return scripted_.count("pull") == 2; }));
}

TEST_F(SyncLoopTest, AnIntervalBelowTheMinimumWrittenByHandRunsAtTheMinimumWithAWarning) {
  // The lowest value and the last one below the minimum of 10.
  for (const std::uint64_t configured : {0u, 9u}) {
    SCOPED_TRACE(configured);
    configure([&](model::ClientConfig& c) { c.settings.sync_interval_seconds = configured; });
    start();
    // Checked without waiting: the warning has to be logged by the time start() returns.
    EXPECT_TRUE(logged(Level::kWarn,
                       fmt::format("sync_interval_seconds {} is below the minimum of 10; 'Docs' "
                                   "syncs every 10 seconds",
                                   configured)));
    // The interval is read once when a loop starts, so the next value needs a new loop.
    ASSERT_TRUE(runner().stop_relationship_sync("r1").has_value());
  }
  // The minimum itself is allowed and draws no warning.
  configure([](model::ClientConfig& c) { c.settings.sync_interval_seconds = 10; });
  start();
  EXPECT_FALSE(logged(Level::kWarn, "sync_interval_seconds 10 is below"));
}

TEST_F(SyncLoopTest, APeriodicPassUsesFreshRecordsAndEndsTheLoopOnceDisabled) {
  configure([](model::ClientConfig& c) { c.settings.sync_interval_seconds = 20; });  // 20 ms
  start();
  ASSERT_TRUE(eventually([&] { return activity_count("full_sync") >= 2; }));
  // Passes for local changes and remote events keep the records the loop started with;
  // on_interval() looks them up anew, so a periodic pass is what shows the new path.
  configure([](model::ClientConfig& c) { c.relationships[0].remote_path = "/moved/"; });
  ASSERT_TRUE(eventually([&] {
    auto calls = scripted_.calls();
    return calls.back().remote_path == "/moved/";
  }));

  // The connection gone: periodic passes are skipped, the loop stays.
  configure([](model::ClientConfig& c) { c.connections.clear(); });
  ASSERT_TRUE(eventually([&] {
    return logged(Level::kWarn, "connection for 'Docs' not found, skipping periodic sync");
  }));

  const int inotify_running = count_descriptors("inotify");
  // The connections are still empty here. on_interval() checks the relationship before it looks
  // for the connection, so the loop ends rather than skipping once more.
  configure([](model::ClientConfig& c) { c.relationships[0].enabled = false; });
  ASSERT_TRUE(eventually([&] {
    return logged(Level::kInfo, "relationship 'Docs' was deleted or disabled, exiting sync loop");
  }));
  // The watcher and listener ended with the loop; the registry's entry stays.
  EXPECT_TRUE(eventually([&] { return count_descriptors("inotify") == inotify_running - 1; }));
  EXPECT_TRUE(server_->wait_for_event_subscribers(0, 10s));
  const auto rows = runner().runner_statuses();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].relationship_id, "r1");
  // A loop that ends by itself does not change its entry; the status reads "running" until the
  // relationship is stopped.
  EXPECT_TRUE(rows[0].running);
  EXPECT_EQ(rows[0].state, "running");
  const auto passes = scripted_.calls().size();
  // No watcher is left to see this file, so the number of passes must not move.
  write_file(local_ / "late.txt", "x");
  EXPECT_TRUE(runner().stop_relationship_sync("r1").has_value());
  EXPECT_EQ(scripted_.calls().size(), passes);
}

TEST_F(SyncLoopTest, TheRecordOfAPassThatChangedNothingIsWrittenOnlyWithALaterOne) {
  // Asks the database for the record's document. activity() would not do, since it also lists
  // records that are held in memory.
  auto written = [&](const model::SyncEvent& record) {
    auto there = store_->exists(activity_document_path(record));
    return there.has_value() && *there;
  };
  scripted_.quiet(true);
  configure([](model::ClientConfig& c) { c.settings.sync_interval_seconds = 20; });  // 20 ms
  start();
  std::vector<model::SyncEvent> quiet;
  ASSERT_TRUE(eventually([&] { return activity().size() >= 3; }));
  // Held passes add no record, so a slow check cannot meet the held records' limit.
  scripted_.hold(true);
  quiet = activity();
  // Listed and published as ever; none of them written to the database yet.
  ASSERT_LT(quiet.size(), kHeldActivityLimit);
  for (const auto& record : quiet) {
    EXPECT_EQ(record.summary,
              "pull(pulled=0, deleted=0, failed=0), push(pushed=0, deleted=0, failed=0)");
    EXPECT_FALSE(written(record)) << record.timestamp;
  }
  // Publishing is not held back. More events than records in the list are possible, as a pass may
  // finish between the two reads.
  EXPECT_GE(published().size(), quiet.size());

  // A failed pass's record is stored at once, and takes every held one along.
  scripted_.fail_pulls(ApiError::server("boom"));
  scripted_.hold(false);
  // At least one, since a periodic pass keeps failing every 20 ms until the script changes.
  ASSERT_TRUE(eventually([&] { return activity_count("error") >= 1; }));
  ASSERT_TRUE(eventually([&] { return std::all_of(quiet.begin(), quiet.end(), written); }));
  EXPECT_EQ(activity().front().event_type, "error");

  // The loop's end writes what it still holds.
  scripted_.fail_pulls(std::nullopt);
  // The first quiet pass after the failures becomes the newest record, and it is held again.
  ASSERT_TRUE(eventually([&] { return activity().front().event_type == "full_sync"; }));
  const auto newest = activity().front();
  EXPECT_FALSE(written(newest));
  ASSERT_TRUE(runner().stop_relationship_sync("r1").has_value());
  // run_sync_loop() writes the held records after the loop object is gone, which may be later than
  // the return of the stop call.
  EXPECT_TRUE(eventually([&] {
    const auto listed = activity();
    return std::all_of(listed.begin(), listed.end(), written);
  }));
  EXPECT_TRUE(written(newest));
}

TEST_F(SyncLoopTest, AStopEndsAPassInFlightWithoutReportingIt) {
  const int inotify_before = count_descriptors("inotify");
  start();
  wait_until_watching();
  scripted_.hold(true);
  write_file(local_ / "a.txt", "x");
  // The count rises when the push is entered, so the stop below meets a pass that is really in
  // flight.
  ASSERT_TRUE(eventually([&] { return scripted_.count("push") == 2; }));
  ASSERT_TRUE(runner().stop_relationship_sync("r1").has_value());
  EXPECT_TRUE(server_->wait_for_event_subscribers(0, 10s));
  // The watcher is destroyed after run() has returned, so from here on no late report can upset
  // the two counts below.
  EXPECT_TRUE(eventually([&] { return count_descriptors("inotify") == inotify_before; }));
  EXPECT_EQ(activity_count("error"), 0);
  // locked() drops the result of a pass once a stop is requested, so the interrupted push leaves
  // neither a success nor an error.
  EXPECT_EQ(activity_count("push"), 0);
}

TEST_F(SyncLoopTest, PassesOfOneRelationshipNeverOverlap) {
  // A manual sync holds the relationship's lock: the loop's first pass waits for it.
  auto manual = runner().pass_locks()->acquire("r1");
  start();
  // Logged before the first pass asks for the lock, so the loop is known to run while no pass has
  // been called.
  ASSERT_TRUE(eventually([&] { return logged(Level::kInfo, "sync loop active for 'Docs'"); }));
  EXPECT_EQ(scripted_.calls().size(), 0u);
  manual.reset();
  ASSERT_TRUE(eventually([&] { return scripted_.count("push") == 1; }));

  // A restart while the old loop's pass is still ending: the new loop's pass waits for it.
  wait_until_watching();
  // With the cancel ignored, the old loop's push stays inside its pass after the stop, which
  // creates the overlap that the lock has to prevent.
  scripted_.hold(true, /*ignore_cancel=*/true);
  write_file(local_ / "a.txt", "x");
  ASSERT_TRUE(eventually([&] { return scripted_.count("push") == 2; }));
  ASSERT_TRUE(runner().stop_relationship_sync("r1").has_value());
  ASSERT_TRUE(runner().start_relationship_sync("r1").has_value());
  // Both loops have logged their start, so the new one is at or near the lock that the old pass
  // still holds.
  ASSERT_TRUE(eventually([&] {
    int active = 0;
    for (const auto& line : runner_lines(Level::kInfo))
      active += line.starts_with("sync loop active");
    return active == 2;
  }));
  // The first pass's pull and push, and the held push. The new loop adds a pull and a push after
  // the release, which makes 5.
  EXPECT_EQ(scripted_.calls().size(), 3u);
  scripted_.hold(false);
  ASSERT_TRUE(eventually([&] { return scripted_.calls().size() == 5; }));
  EXPECT_EQ(scripted_.most_inside_at_once(), 1);
}

TEST_F(SyncLoopTest, AStopEndsALoopWaitingForTheLock) {
  auto manual = runner().pass_locks()->acquire("r1");
  start();
  ASSERT_TRUE(eventually([&] { return logged(Level::kInfo, "sync loop active for 'Docs'"); }));
  ASSERT_TRUE(runner().stop_relationship_sync("r1").has_value());
  // The lock is still held by `manual` at this point. acquire() gives up on the stop token and
  // run() returns; otherwise the join would hang.
  runner_.reset();  // joins the loop, which must not wait for the lock
  EXPECT_EQ(scripted_.calls().size(), 0u);
}

// The whole road with the real passes: a local file reaches the remote server, and a file the
// server announces reaches the local folder.
TEST_F(SyncLoopTest, RealPassesPushALocalChangeAndPullOnARemoteEvent) {
  // Without this wrapper a failed ASSERT inside the helper would leave the helper and let the test
  // run on without a working loop.
  ASSERT_NO_FATAL_FAILURE(start_real_loop());

  write_file(local_ / "note.txt", "from here");
  ASSERT_TRUE(
      eventually([&] { return std::filesystem::exists(server_->root() / "docs" / "note.txt"); }));
  std::ifstream pushed(server_->root() / "docs" / "note.txt");
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(pushed)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "from here");

  // Written straight into the server's folder, so the test has to publish the matching event
  // itself.
  write_file(server_->root() / "docs" / "remote.txt", "from there");
  server_->publish_event("entries_created", {"/docs/remote.txt"});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(local_ / "remote.txt"); }));
  std::ifstream pulled(local_ / "remote.txt");
  std::string got((std::istreambuf_iterator<char>(pulled)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "from there");
  EXPECT_TRUE(eventually([&] { return activity_count("pull") >= 1; }));
}

// The loop keeps what each check of its folder found for the next pass, but not the root record
// once another took the pass lock: a forced resync clears it meanwhile, and the next pass must
// record the folder again (else a later drive swapped in would be taken for it).
TEST_F(SyncLoopTest, APassAfterAForcedResyncRecordsTheFolderAgain) {
  ASSERT_NO_FATAL_FAILURE(start_real_loop());
  // A failed read and an absent record both count as not recorded.
  const auto root_recorded = [&] {
    auto root = state::get_sync_root(*store_, "r1");
    return root && root->has_value();
  };
  ASSERT_TRUE(root_recorded());
  {
    // Taking the lock uses up a take number. If the loop's last pass had take 1, this is 2 and its
    // next pass gets 3, not the expected 1 + 1, so locked() makes the memo forget the root.
    // Clearing the state without the lock would go unnoticed.
    auto guard = runner().pass_locks()->acquire("r1");
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(state::clear_sync_state(*store_, "r1").has_value());
  }
  // Nothing has recorded the folder since the clearing, so a record found at the end must come
  // from the push below.
  ASSERT_FALSE(root_recorded());
  write_file(local_ / "note.txt", "from here");
  ASSERT_TRUE(
      eventually([&] { return std::filesystem::exists(server_->root() / "docs" / "note.txt"); }));
  EXPECT_TRUE(eventually(root_recorded));
}

}  // namespace
}  // namespace zelkon::sync

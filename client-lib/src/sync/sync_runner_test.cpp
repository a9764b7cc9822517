// Tests of the sync runner registry: start and stop with their texts, stop-all, resume-all,
// status rows, the start-up task, and that nothing outlives the registry.
#include "sync/sync_runner.h"

#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync/runner_fixture.h"

namespace zelkon::sync {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using model::SyncDirection;
using testing::count_descriptors;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The parts of a status row that do not depend on when the loops' passes ended.
struct Row {
  std::string id;
  std::string name;
  bool running;
  std::string state;
  bool operator==(const Row&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.id << " " << row.name << " " << row.running << " " << row.state;
  }
};

class SyncRunnerTest : public testing::RunnerFixture {
 protected:
  std::vector<Row> rows() {
    std::vector<Row> out;
    for (const auto& s : runner().runner_statuses())
      out.push_back({s.relationship_id, s.relationship_name, s.running, s.state});
    return out;
  }
};

TEST_F(SyncRunnerTest, StartChecksItsConditionsInOrder) {
  configure([&](model::ClientConfig& c) {
    auto disabled_without_connection = relationship("r-off", "Off");
    disabled_without_connection.enabled = false;
    disabled_without_connection.remote_connection_id = "gone";
    auto orphan = relationship("r-orphan", "Orphan");
    orphan.remote_connection_id = "gone";
    c.relationships.push_back(disabled_without_connection);
    c.relationships.push_back(orphan);
  });
  struct Case {
    const char* id;
    std::string error;
  };
  const Case cases[] = {
      {"missing", "configuration error: sync relationship not found: missing"},
      // The enabled test comes before the connection test.
      {"r-off", "configuration error: sync relationship 'Off' is disabled"},
      {"r-orphan", "configuration error: connection not found: gone"},
  };
  for (const auto& c : cases) {
    auto started = runner().start_relationship_sync(c.id);
    ASSERT_FALSE(started.has_value()) << c.id;
    EXPECT_EQ(started.error().kind(), ApiError::Kind::kConfiguration);
    EXPECT_EQ(started.error().text(), c.error);
  }
  EXPECT_THAT(runner_lines(Level::kInfo), IsEmpty());
  for (const auto& row : runner().runner_statuses())
    EXPECT_FALSE(row.running) << row.relationship_id;
}

TEST_F(SyncRunnerTest, AStartRegistersTheLoopAndASecondStartIsRefused) {
  ASSERT_TRUE(runner().start_relationship_sync("r1").has_value());
  EXPECT_TRUE(logged(Level::kInfo, "starting sync for 'Docs' (Bidirectional)"));
  ASSERT_TRUE(eventually([&] { return activity_count("full_sync") == 1; }));
  // Disabled meanwhile: the running test still comes first.
  configure([](model::ClientConfig& c) { c.relationships[0].enabled = false; });
  auto again = runner().start_relationship_sync("r1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "configuration error: sync already running for relationship r1");
  EXPECT_THAT(rows(), ElementsAre(Row{"r1", "Docs", true, "running"}));
}

TEST_F(SyncRunnerTest, StopEndsTheLoopAndAStopWithoutLoopIsAnError) {
  auto not_running = runner().stop_relationship_sync("r1");
  ASSERT_FALSE(not_running.has_value());
  EXPECT_EQ(not_running.error().text(),
            "configuration error: sync not running for relationship r1");

  ASSERT_TRUE(runner().start_relationship_sync("r1").has_value());
  ASSERT_TRUE(runner().stop_relationship_sync("r1").has_value());
  EXPECT_TRUE(logged(Level::kInfo, "stopping sync for 'Docs'"));
  EXPECT_THAT(rows(), ElementsAre(Row{"r1", "Docs", false, "stopped"}));
  // Stopped and not running: it can be started again.
  EXPECT_TRUE(runner().start_relationship_sync("r1").has_value());
}

TEST_F(SyncRunnerTest, StopAllStopsEveryLoopOnce) {
  configure([&](model::ClientConfig& c) {
    c.relationships.push_back(relationship("r2", "Photos"));
    c.relationships.push_back(relationship("r3", "Music"));
  });
  for (const char* id : {"r1", "r2", "r3"})
    ASSERT_TRUE(runner().start_relationship_sync(id).has_value());
  runner().stop_all_runners();
  std::vector<std::string> stops;
  for (const auto& line : runner_lines(Level::kInfo))
    if (line.starts_with("stopping sync")) stops.push_back(line);
  EXPECT_THAT(stops, UnorderedElementsAre("stopping sync for 'Docs' (r1)",
                                          "stopping sync for 'Photos' (r2)",
                                          "stopping sync for 'Music' (r3)"));
  for (const auto& row : runner().runner_statuses()) EXPECT_FALSE(row.running);
  // The loops may still log their own end; only the runner's stop lines count.
  const auto stop_lines = [&] {
    return std::ranges::count_if(runner_lines(Level::kInfo), [](const std::string& line) {
      return line.starts_with("stopping sync");
    });
  };
  const auto stops_before = stop_lines();
  runner().stop_all_runners();
  EXPECT_EQ(stop_lines(), stops_before);
}

TEST_F(SyncRunnerTest, ResumeAllPassesOverDisabledAndWarnsAboutRunning) {
  configure([&](model::ClientConfig& c) {
    auto off = relationship("r2", "Off");
    off.enabled = false;
    c.relationships.push_back(off);
    c.relationships.push_back(relationship("r3", "New"));
  });
  ASSERT_TRUE(runner().start_relationship_sync("r1").has_value());
  runner().start_enabled_runners();
  EXPECT_THAT(runner_lines(Level::kWarn),
              ElementsAre("failed to start sync for 'Docs': configuration error: sync already "
                          "running for relationship r1"));
  EXPECT_THAT(rows(),
              ElementsAre(Row{"r1", "Docs", true, "running"}, Row{"r3", "New", true, "running"},
                          Row{"r2", "Off", false, "disabled"}));
}

TEST_F(SyncRunnerTest, StatusListsConfiguredRelationshipsOnly) {
  configure(
      [&](model::ClientConfig& c) { c.relationships.push_back(relationship("r2", "Alpha")); });
  ASSERT_TRUE(runner().start_relationship_sync("r1").has_value());
  EXPECT_THAT(rows(), ElementsAre(Row{"r2", "Alpha", false, "stopped"},
                                  Row{"r1", "Docs", true, "running"}));
  configure([](model::ClientConfig& c) {
    std::erase_if(c.relationships, [](auto& r) { return r.id == "r1"; });
  });
  EXPECT_THAT(rows(), ElementsAre(Row{"r2", "Alpha", false, "stopped"}));
  // Its entry stays until a stop.
  EXPECT_EQ(runner().start_relationship_sync("r1").error().message(),
            "sync already running for relationship r1");
  EXPECT_TRUE(runner().stop_relationship_sync("r1").has_value());
}

// The kept answer of the status route follows every change of the registry and of the
// configuration, and is reused while neither changes.
TEST_F(SyncRunnerTest, KeptStatusAnswerFollowsEveryChange) {
  const struct {
    const char* what;
    std::function<void()> change;
  } changes[] = {
      {"nothing yet", [] {}},
      {"a start", [&] { ASSERT_TRUE(runner().start_relationship_sync("r1").has_value()); }},
      {"a relationship added",
       [&] {
         configure([&](model::ClientConfig& c) {
           c.relationships.push_back(relationship("r2", "Alpha"));
         });
       }},
      {"a rename",
       [&] { configure([](model::ClientConfig& c) { c.relationships[0].name = "Renamed"; }); }},
      {"resume all", [&] { runner().start_enabled_runners(); }},
      {"a stop", [&] { ASSERT_TRUE(runner().stop_relationship_sync("r2").has_value()); }},
      {"stop all", [&] { runner().stop_all_runners(); }},
      {"pause all", [&] { runner().pause_all(); }},
      {"resume all after a pause", [&] { runner().resume_all(); }},
      {"a pass that failed",
       [&] {
         // The loop's first pass fails: the row's error changes once it has ended.
         scripted_.fail_pulls(ApiError::io("No space left on device"));
         (void)runner().stop_relationship_sync("r1");
         ASSERT_TRUE(runner().start_relationship_sync("r1").has_value());
         ASSERT_TRUE(eventually([&] {
           for (const auto& row : runner().runner_statuses())
             if (row.relationship_id == "r1" && row.last_error) return true;
           return false;
         }));
         scripted_.fail_pulls(std::nullopt);
       }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    // A running loop's pass may end between two reads and rightly change the answer: the
    // check holds once the loops are quiet.
    std::string kept_text, fresh_text;
    bool reused = false;
    EXPECT_TRUE(eventually([&] {
      const auto kept = runner().runner_statuses_json();
      if (kept == nullptr) return false;
      fresh_text = model::to_json_compact(runner().runner_statuses());
      kept_text = *kept;
      reused = runner().runner_statuses_json() == kept;
      return kept_text == fresh_text && reused;
    })) << "kept " << kept_text << "\nfresh " << fresh_text << "\nreused " << reused;
  }
}

TEST(RunnerStatusJsonTest, WritesOneCompactObjectInMemberOrder) {
  EXPECT_EQ(write_runner_status_json({"r1", "Docs \"x\"", true, "running",
                                      model::DateTime::from_unix_millis(1'700'000'000'000),
                                      "io error: No space left on device"}),
            R"({"relationship_id":"r1","relationship_name":"Docs \"x\"","running":true,)"
            R"("state":"running","last_pass_at":"2023-11-14T22:13:20Z",)"
            R"("last_error":"io error: No space left on device"})");
  EXPECT_EQ(write_runner_status_json({"", "", false, "paused"}),
            R"({"relationship_id":"","relationship_name":"","running":false,"state":"paused",)"
            R"("last_pass_at":null,"last_error":null})");
}

// Pause All shows the relationships it stopped as paused, not as enabled ones that merely do
// not run, and resume-all starts exactly those again.
TEST_F(SyncRunnerTest, PauseAllShowsPausedAndResumeAllStartsWhatItStopped) {
  configure([&](model::ClientConfig& c) {
    c.relationships.push_back(relationship("r2", "Photos"));
    auto off = relationship("r3", "Off");
    off.enabled = false;
    c.relationships.push_back(off);
  });
  runner().start_enabled_runners();
  runner().pause_all();
  EXPECT_THAT(rows(),
              ElementsAre(Row{"r1", "Docs", false, "paused"}, Row{"r3", "Off", false, "disabled"},
                          Row{"r2", "Photos", false, "paused"}));
  runner().resume_all();
  EXPECT_THAT(rows(),
              ElementsAre(Row{"r1", "Docs", true, "running"}, Row{"r3", "Off", false, "disabled"},
                          Row{"r2", "Photos", true, "running"}));
  EXPECT_THAT(runner_lines(Level::kWarn), IsEmpty());
  // A stop by hand after the resume is a stop, not a pause.
  ASSERT_TRUE(runner().stop_relationship_sync("r2").has_value());
  EXPECT_EQ(rows()[2], (Row{"r2", "Photos", false, "stopped"}));
}

// A view of the paused state (the tray's item) follows a pause or resume made anywhere, told
// at each change instead of asking again and again; once cleared, the listener hears no more.
TEST_F(SyncRunnerTest, APauseListenerHearsEveryPauseAndResume) {
  std::vector<bool> heard;
  runner().on_pause_change([&](bool paused) { heard.push_back(paused); });
  runner().start_enabled_runners();
  EXPECT_FALSE(runner().paused());
  runner().pause_all();
  EXPECT_TRUE(runner().paused());
  runner().resume_all();
  EXPECT_FALSE(runner().paused());
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
  runner().on_pause_change(nullptr);
  runner().pause_all();
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_TRUE(runner().paused());
}

// Each row tells when its loop last ended a pass and what failed in it: a failed pass, and a
// pass whose files all failed (a full disk refusing every download), are not "running" fine.
TEST_F(SyncRunnerTest, StatusShowsTheLastPassAndItsError) {
  const auto last = [&] { return runner().runner_statuses().at(0); };
  // Each start runs one pass at once (the fixture's interval runs no other).
  const auto restart = [&] {
    (void)runner().stop_relationship_sync("r1");
    return runner().start_relationship_sync("r1").has_value();
  };
  EXPECT_EQ(last().last_pass_at, std::nullopt);
  ASSERT_TRUE(runner().start_relationship_sync("r1").has_value());
  ASSERT_TRUE(eventually([&] { return last().last_pass_at.has_value(); }));
  EXPECT_EQ(last().last_error, std::nullopt);
  const auto first_pass = *last().last_pass_at;

  scripted_.fail_pulls(ApiError::io("No space left on device"));
  ASSERT_TRUE(restart());
  ASSERT_TRUE(eventually([&] { return last().last_error.has_value(); }));
  EXPECT_EQ(*last().last_error, "io error: No space left on device");
  EXPECT_EQ(last().state, "running");
  EXPECT_GE(*last().last_pass_at, first_pass);

  scripted_.fail_pulls(std::nullopt);
  ASSERT_TRUE(restart());
  ASSERT_TRUE(eventually([&] { return !last().last_error.has_value(); }));
  // The board outlives the loop: a stopped relationship still shows its last pass.
  ASSERT_TRUE(runner().stop_relationship_sync("r1").has_value());
  EXPECT_TRUE(last().last_pass_at.has_value());
  EXPECT_EQ(last().state, "stopped");

  LoopHealthBoard board;
  board.pass_ended("r1", std::nullopt);
  const auto generation = board.generation();
  board.pass_ended("r1", std::nullopt);
  EXPECT_GT(board.generation(), generation);
}

TEST_F(SyncRunnerTest, StartUpStartsEnabledRelationshipsByNameAndGoesOnAfterAFailure) {
  configure([&](model::ClientConfig& c) {
    auto b = relationship("id-b", "b");
    auto a = relationship("id-a", "a");
    a.remote_connection_id = "gone";
    auto upper = relationship("id-B", "B");
    auto off = relationship("id-off", "0ff");
    off.enabled = false;
    c.relationships = {b, a, upper, off};
  });
  start_sync_runners_at_startup(runner());
  std::vector<std::string> lines;
  for (const auto& line : log_.lines()) {
    if (line.target == kRunnerLogTarget &&
        (line.message.starts_with("starting sync") || line.message.starts_with("failed to start")))
      lines.push_back(line.message);
  }
  EXPECT_THAT(lines, ElementsAre("starting sync for 'B' (Bidirectional)",
                                 "failed to start sync for 'a': configuration error: connection "
                                 "not found: gone",
                                 "starting sync for 'b' (Bidirectional)"));
}

TEST_F(SyncRunnerTest, TheDirectionIsNamedInTheStartLine) {
  configure([&](model::ClientConfig& c) {
    c.relationships = {relationship("r1", "Up", SyncDirection::kPushOnly),
                       relationship("r2", "Down", SyncDirection::kPullOnly)};
  });
  ASSERT_TRUE(runner().start_relationship_sync("r1").has_value());
  ASSERT_TRUE(runner().start_relationship_sync("r2").has_value());
  EXPECT_TRUE(logged(Level::kInfo, "starting sync for 'Up' (PushOnly)"));
  EXPECT_TRUE(logged(Level::kInfo, "starting sync for 'Down' (PullOnly)"));
}

TEST_F(SyncRunnerTest, NothingOutlivesTheRegistry) {
  const int inotify_before = count_descriptors("inotify");
  const int sockets_before = count_descriptors("socket:");
  configure([&](model::ClientConfig& c) { c.relationships.push_back(relationship("r2", "Two")); });
  ASSERT_TRUE(runner().start_relationship_sync("r1").has_value());
  ASSERT_TRUE(runner().start_relationship_sync("r2").has_value());
  ASSERT_TRUE(eventually([&] { return server_->event_subscribers() == 2; }));
  ASSERT_TRUE(eventually([&] { return count_descriptors("inotify") == inotify_before + 2; }));
  runner_.reset();  // without a stop first
  EXPECT_EQ(count_descriptors("inotify"), inotify_before);
  EXPECT_TRUE(server_->wait_for_event_subscribers(0, 10s));
  EXPECT_TRUE(eventually([&] { return count_descriptors("socket:") <= sockets_before; }));
}

}  // namespace
}  // namespace zelkon::sync

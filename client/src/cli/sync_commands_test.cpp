// Tests of the sync commands against a stand-in of the local API: directions, bodies, the
// table and detail printers, the trigger report, and pausing or resuming all relationships.
#include "cli/sync_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/local_api_stand_in_test_util.h"
#include "model/json.h"

namespace zelkon::cli {
namespace {

using testing_util::LocalApiStandIn;
using testing_util::run;

// The caller's inner braces build the SyncCommand from one alternative, as in
// as_sync({SyncCommand::List{}}); the Sync made here then converts to the Commands value that run
// takes.
Commands as_sync(SyncCommand command) { return Sync{std::move(command)}; }

// Fills the members by position, so it depends on their order in SyncCommand::Add: name,
// connection id, remote path, local path, direction, filter. The bodies expected in the add test
// repeat these fixed values and have to change with them.
SyncCommand::Add add_with(std::string direction, std::optional<std::string> filter) {
  return {"docs", "c1", "/remote", "/home/u/docs", std::move(direction), std::move(filter)};
}

TEST(SyncCommand, DirectionsAreMappedOrRefusedBeforeAnyRequest) {
  // Pairs of typed text and the name sent, with nullopt for a refusal. The match is exact: "Bi"
  // and " bi" fail on case and a leading space, and the instance's own spellings "pull_only" and
  // "push_only" are refused as typed input.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"bidirectional", "bidirectional"},
      {"bi", "bidirectional"},
      {"pull-only", "pull_only"},
      {"pull", "pull_only"},
      {"push-only", "push_only"},
      {"push", "push_only"},
      {"pull_only", std::nullopt},
      {"push_only", std::nullopt},
      {"Bi", std::nullopt},
      {"", std::nullopt},
      {" bi", std::nullopt},
  };
  LocalApiStandIn api;
  api.answer("POST /api/v1/sync", {201, R"({"id":"r1"})"});
  for (const auto& [typed, sent] : cases) {
    SCOPED_TRACE(typed);
    const auto before = api.seen().size();
    auto result = run(api.host(), false, as_sync({add_with(typed, std::nullopt)}));
    if (sent) {
      // Has to stop the test on failure: without a new request, back() below would read the
      // previous case's body, or an empty list in the first case.
      ASSERT_EQ(result.status, kExitSuccess) << result.err;
      const auto body = model::json_value_from_bytes(api.seen().back().body);
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ((*body)["direction"], *sent);
    } else {
      EXPECT_EQ(result.status, kExitFailure);
      // The typed text is quoted back unchanged, so the empty one gives "invalid direction ''".
      EXPECT_EQ(result.err, "Error: invalid direction '" + typed +
                                "' \u2014 use bidirectional, pull-only, or push-only\n");
      EXPECT_EQ(api.seen().size(), before);
    }
  }
}

TEST(SyncCommand, AddSendsEveryMemberAndPrintsTheCreatedRelationship) {
  LocalApiStandIn api;
  // The answer's local_path "/l" differs from the "/home/u/docs" that is sent, so the Local line
  // expected below can come only from the answer.
  api.answer("POST /api/v1/sync",
             {201, R"({"id":"r1","name":"docs","remote_path":"/remote","local_path":"/l",)"
                   R"("direction":"pull_only","enabled":true})"});
  struct Case {
    std::optional<std::string> filter;
    std::string body;
  };
  // Without a filter the member is still sent, as an explicit null. The bodies are compared as
  // text after parsing and compact printing, so spacing in the request does not matter but the
  // order of members here does.
  const std::vector<Case> cases = {
      {std::nullopt,
       R"({"direction":"pull_only","filter":null,"local_path":"/home/u/docs","name":"docs",)"
       R"("remote_connection_id":"c1","remote_path":"/remote"})"},
      {"*.md,*.txt",
       R"({"direction":"pull_only","filter":"*.md,*.txt","local_path":"/home/u/docs",)"
       R"("name":"docs","remote_connection_id":"c1","remote_path":"/remote"})"},
  };
  for (const auto& c : cases) {
    auto result = run(api.host(), false, as_sync({add_with("pull-only", c.filter)}));
    ASSERT_EQ(result.status, kExitSuccess) << result.err;
    EXPECT_EQ(result.out,
              "Created sync relationship:\n"
              "  ID:          r1\n"
              "  Name:        docs\n"
              "  Remote:      /remote\n"
              "  Local:       /l\n"
              "  Direction:   pull_only\n");
    const auto sent = model::json_value_from_bytes(api.seen().back().body);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(model::to_json_compact(*sent), c.body);
  }
  // Replaces the 201 set above for the same route. The printed error joins the status line with
  // the "error" member of the answer.
  api.answer("POST /api/v1/sync", {400, R"({"error":"connection not found: c1"})"});
  auto refused = run(api.host(), false, as_sync({add_with("bi", std::nullopt)}));
  EXPECT_EQ(refused.status, kExitFailure);
  EXPECT_EQ(refused.err, "Error: HTTP 400 Bad Request \u2014 connection not found: c1\n");
}

TEST(SyncCommand, TablePrintsTheConfiguredRows) {
  LocalApiStandIn api;
  // The second row has no name, path or direction, which leaves blank cells, and its "enabled" is
  // the text "true" rather than the boolean, which counts as not enabled and prints "no".
  api.answer("GET /api/v1/sync",
             {200, R"([{"id":"r1","name":"docs","remote_path":"/remote","direction":"pull_only",)"
                   R"("enabled":true},{"id":"r2","enabled":"true"}])"});
  // Columns are padded to 38, 15, 20 and 12 characters with one space between them, and the last
  // is not padded: "ID" plus 36 spaces makes 38, "NAME" plus 11 makes 15.
  const std::string expected =
      "ID" + std::string(36, ' ') + " NAME" + std::string(11, ' ') + " REMOTE PATH" +
      std::string(9, ' ') + " DIRECTION" + std::string(3, ' ') + " ENABLED\n" +
      std::string(100, '-') + "\n" + "r1" + std::string(36, ' ') + " docs" + std::string(11, ' ') +
      " /remote" + std::string(13, ' ') + " pull_only" + std::string(3, ' ') + " yes\n" + "r2" +
      std::string(36, ' ') + " " + std::string(15, ' ') + " " + std::string(20, ' ') + " " +
      std::string(12, ' ') + " no\n";
  // An instance that answers no runner rows still gets its table.
  auto result = run(api.host(), false, as_sync({SyncCommand::List{}}));
  ASSERT_EQ(result.status, kExitSuccess) << result.err;
  EXPECT_EQ(result.out, expected);
  // A relationship that Pause All stopped is shown paused, not as an enabled one.
  api.answer("GET /api/v1/sync/runner/status",
             {200, R"([{"relationship_id":"r1","state":"paused"},)"
                   R"({"relationship_id":"r2","state":"paused"}])"});
  // The first " yes\n" is in r1's row, and 5 is its length. The runner reports r2 as paused too,
  // yet its row keeps "no".
  std::string paused = expected;
  paused.replace(paused.find(" yes\n"), 5, " paused\n");
  EXPECT_EQ(run(api.host(), false, as_sync({SyncCommand::List{}})).out, paused)
      << "only an enabled relationship can be paused";
  // 38 + 15 + 20 + 12, four separating spaces and the 7 letters of "ENABLED" make 96, so the rule
  // of 100 dashes is 4 longer than the header.
  EXPECT_EQ(expected.substr(0, expected.find('\n')).size(), 96u);
  // The runner rows set above are still answered here; an empty list prints the single sentence
  // without header or rule.
  api.answer("GET /api/v1/sync", {200, "[]"});
  EXPECT_EQ(run(api.host(), false, as_sync({SyncCommand::List{}})).out,
            "No sync relationships configured.\n");
}

// `sync status` shows what the loops do, not the configuration: each loop's state, its last
// pass and its last error (a pass whose downloads a full disk refused is not "running" fine).
TEST(SyncCommand, StatusShowsEachLoopsStateLastPassAndLastError) {
  LocalApiStandIn api;
  // No answer is set for the relationship list, so the whole table has to come from these rows.
  // The second one covers the nulls: no last pass prints "never" and no last error prints "-".
  api.answer("GET /api/v1/sync/runner/status",
             {200, R"([{"relationship_id":"r1","relationship_name":"docs","running":true,)"
                   R"("state":"running","last_pass_at":"2026-12-18T00:20:00.123456789Z",)"
                   R"("last_error":"io error: No space left on device"},)"
                   R"({"relationship_id":"r2","relationship_name":"photos","running":false,)"
                   R"("state":"paused","last_pass_at":null,"last_error":null}])"});
  auto result = run(api.host(), false, as_sync({SyncCommand::Status{std::nullopt}}));
  ASSERT_EQ(result.status, kExitSuccess) << result.err;
  // The fraction of a second is dropped from the time, which cuts it from 30 characters to the 20
  // that fill its column. The error comes last and is not padded, so a long one shifts nothing.
  EXPECT_EQ(result.out, column("ID", 38) + " " + column("NAME", 15) + " " + column("STATE", 9) +
                            " " + column("LAST PASS", 20) + " LAST ERROR\n" + column("r1", 38) +
                            " " + column("docs", 15) + " " + column("running", 9) + " " +
                            column("2026-12-18T00:20:00Z", 20) +
                            " io error: No space left on device\n" + column("r2", 38) + " " +
                            column("photos", 15) + " " + column("paused", 9) + " " +
                            column("never", 20) + " -\n");

  // The runner answer from above stays in force, so the single view combines this relationship
  // with the row whose relationship_id is "r1".
  api.answer("GET /api/v1/sync/r1",
             {200, R"({"id":"r1","name":"docs","remote_path":"/remote","local_path":"/l",)"
                   R"("direction":"bidirectional","enabled":true,"filter":null})"});
  auto one = run(api.host(), false, as_sync({SyncCommand::Status{"r1"}}));
  ASSERT_EQ(one.status, kExitSuccess) << one.err;
  // The filter is null and adds no line, so the loop's three lines follow "Enabled" directly and
  // end the output.
  EXPECT_TRUE(
      one.out.ends_with("  Enabled:   true\n  State:     running\n"
                        "  Last pass: 2026-12-18T00:20:00Z\n"
                        "  Last error: io error: No space left on device\n"))
      << one.out;
}

// Pause All leaves the relationships enabled: `sync resume` then starts what it stopped rather
// than printing nothing.
TEST(SyncCommand, ResumeAllStartsWhatPauseAllStopped) {
  LocalApiStandIn api;
  // The relationship is already enabled, so picking by the "enabled" flag alone would find nothing
  // to resume; the "paused" state in the runner's row is what makes it count.
  api.answer("GET /api/v1/sync", {200, R"([{"id":"r1","name":"docs","enabled":true}])"});
  api.answer("GET /api/v1/sync/runner/status",
             {200, R"([{"relationship_id":"r1","relationship_name":"docs","state":"paused"}])"});
  api.answer("POST /api/v1/sync/resume-all", {200, R"({"message":"resumed"})"});
  auto result = run(api.host(), false, as_sync({SyncCommand::Resume{std::nullopt}}));
  ASSERT_EQ(result.status, kExitSuccess) << result.err;
  EXPECT_EQ(result.out, "Resumed: docs\n");
  // Keeps the POSTs only, so the reads made to find the paused loops do not matter to the check. A
  // separate enable request for r1 would show up here and fail it.
  std::vector<std::string> posts;
  for (const auto& seen : api.seen())
    if (seen.method == "POST") posts.push_back(seen.path);
  EXPECT_EQ(posts, std::vector<std::string>{"/api/v1/sync/resume-all"});
}

TEST(SyncCommand, StatusWithIdPrintsTheFilterLineOnlyForAText) {
  struct Case {
    std::string answer;
    std::string expected;
  };
  // The output shared by the first two cases. A null filter adds nothing to it, while a text adds
  // a seventh line.
  const std::string six =
      "Sync Relationship: docs\n  ID:        r1\n  Remote:    /remote\n  Local:     /l\n"
      "  Direction: bidirectional\n  Enabled:   true\n";
  // The last case is valid JSON but not an object: the command still succeeds, with "unknown" for
  // the name, empty texts for the other members and false for the flag.
  const std::vector<Case> cases = {
      {R"({"id":"r1","name":"docs","remote_path":"/remote","local_path":"/l",)"
       R"("direction":"bidirectional","enabled":true,"filter":null})",
       six},
      {R"({"id":"r1","name":"docs","remote_path":"/remote","local_path":"/l",)"
       R"("direction":"bidirectional","enabled":true,"filter":"*.md"})",
       six + "  Filter:    *.md\n"},
      {"[]",
       "Sync Relationship: unknown\n  ID:        \n  Remote:    \n  Local:     \n"
       "  Direction: \n  Enabled:   false\n"},
  };
  // The runner status has no answer in this test, so the exact comparison also shows that the
  // state, last pass and last error lines are left out when the row is unknown.
  LocalApiStandIn api;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    api.answer("GET /api/v1/sync/r1", {200, c.answer});
    auto result = run(api.host(), false, as_sync({SyncCommand::Status{"r1"}}));
    ASSERT_EQ(result.status, kExitSuccess) << result.err;
    EXPECT_EQ(result.out, c.expected);
  }
  auto missing = run(api.host(), false, as_sync({SyncCommand::Status{"nope"}}));
  EXPECT_EQ(missing.status, kExitFailure);
}

TEST(SyncCommand, ControlCharactersFromTheAnswerReachTheTerminalEscaped) {
  struct Case {
    std::string json_text;  // as written in the answer's JSON
    std::string printed;
  };
  const std::vector<Case> cases = {
      {R"(two\nlines)", R"(two\nlines)"},
      {R"(\u001b[2J\u001b]0;owned\u0007)", R"(\x1b[2J\x1b]0;owned\x07)"},
      {R"(tab\there\r)", R"(tab\there\r)"},
      {R"(del\u007f c1\u009b31m)", R"(del\x7f c1\u009b31m)"},
      {R"(caf\u00e9 \u00a0ok)", "caf\xc3\xa9 \xc2\xa0ok"},
  };
  LocalApiStandIn api;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_text);
    // The same text goes into the name and the filter here and into an error message below, which
    // covers both standard output and the error output.
    api.answer("GET /api/v1/sync/r1",
               {200, R"({"id":"r1","name":")" + c.json_text + R"(","remote_path":"/r",)" +
                         R"("local_path":"/l","direction":"bidirectional","enabled":true,)" +
                         R"("filter":")" + c.json_text + R"("})"});
    auto shown = run(api.host(), false, as_sync({SyncCommand::Status{"r1"}}));
    ASSERT_EQ(shown.status, kExitSuccess) << shown.err;
    // The line break at the end of the searched text matters: it shows that the value ends there
    // and stayed on one line.
    EXPECT_NE(shown.out.find("Sync Relationship: " + c.printed + "\n"), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("  Filter:    " + c.printed + "\n"), std::string::npos) << shown.out;
    api.answer("GET /api/v1/sync/r2", {404, R"({"error":"not found: )" + c.json_text + R"("})"});
    auto refused = run(api.host(), false, as_sync({SyncCommand::Status{"r2"}}));
    EXPECT_EQ(refused.status, kExitFailure);
    EXPECT_NE(refused.err.find("not found: " + c.printed + "\n"), std::string::npos) << refused.err;
  }
}

TEST(SyncCommand, TriggerAnnouncesThenReportsBothPasses) {
  LocalApiStandIn api;
  // Counts of the two passes are added: 5 + 7 skipped gives 12, 1 + 0 failed gives 1, and 40 + 2
  // ms gives 42. Errors are listed with the pull's first, and an entry that is not text, like the
  // 17, prints as "unknown".
  api.answer(
      "POST /api/v1/sync/r1/trigger",
      {200, R"({"pull":{"files_pulled":3,"files_skipped":5,"files_failed":1,"files_deleted":0,)"
            R"("symlinks_pulled":0,"total_bytes":300,"duration_ms":40,"errors":["a.txt: gone"]},)"
            R"("push":{"files_pushed":2,"files_skipped":7,"files_failed":0,"files_deleted":0,)"
            R"("total_bytes":50,"duration_ms":2,"errors":[17,"b.txt: denied"]}})"});
  auto result = run(api.host(), false, as_sync({SyncCommand::Trigger{"r1"}}));
  ASSERT_EQ(result.status, kExitSuccess) << result.err;
  EXPECT_EQ(result.out,
            "Triggering sync for r1...\n"
            "Sync complete:\n"
            "  Downloaded: 3 files (350 bytes)\n"
            "  Skipped:    12 files (unchanged)\n"
            "  Failed:     1 files\n"
            "  Duration:   42ms\n"
            "  Errors:\n"
            "    - a.txt: gone\n"
            "    - unknown\n"
            "    - b.txt: denied\n");
  EXPECT_EQ(api.seen().back().body, "{}");

  // A pass may be null. The JSON output shows it as it came, after the announcement, which is
  // printed in that mode too; the text report counts it as zeros and leaves out the "Errors"
  // heading.
  api.answer("POST /api/v1/sync/r1/trigger", {200, R"({"pull":null,"push":null})"});
  auto json = run(api.host(), true, as_sync({SyncCommand::Trigger{"r1"}}));
  EXPECT_EQ(json.out, "Triggering sync for r1...\n{\n  \"pull\": null,\n  \"push\": null\n}\n");
  auto empty = run(api.host(), false, as_sync({SyncCommand::Trigger{"r1"}}));
  EXPECT_EQ(empty.out,
            "Triggering sync for r1...\nSync complete:\n  Downloaded: 0 files (0 bytes)\n"
            "  Skipped:    0 files (unchanged)\n  Failed:     0 files\n  Duration:   0ms\n");

  auto missing = run(api.host(), false, as_sync({SyncCommand::Trigger{"zz"}}));
  EXPECT_EQ(missing.status, kExitFailure);
  EXPECT_EQ(missing.out, "Triggering sync for zz...\n");
  EXPECT_EQ(missing.err, "Error: HTTP 404 Not Found \u2014 no route\n");
}

TEST(SyncCommand, FixedLinesPrintAlsoUnderJson) {
  struct Case {
    SyncCommand command;
    std::string route;
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{SyncCommand::Remove{"r1"}},
       "DELETE /api/v1/sync/r1",
       204,
       "Sync relationship r1 deleted.\n"},
      {{SyncCommand::Pause{"r1"}}, "POST /api/v1/sync/r1/disable", 200, "Sync r1 paused.\n"},
      {{SyncCommand::Resume{"r1"}}, "POST /api/v1/sync/r1/enable", 200, "Sync r1 resumed.\n"},
  };
  for (const auto& c : cases) {
    for (const bool json : {false, true}) {
      LocalApiStandIn api;
      // A 204 carries no body, so removal has to succeed on an empty answer. The other two get
      // "enabled":false even for resume, which shows that the printed line does not depend on the
      // answer.
      api.answer(c.route, {c.status, c.status == 204 ? "" : R"({"id":"r1","enabled":false})"});
      auto result = run(api.host(), json, as_sync(c.command));
      EXPECT_EQ(result.status, kExitSuccess) << result.err;
      EXPECT_EQ(result.out, c.line);
      ASSERT_EQ(api.seen().size(), 1u);
      EXPECT_EQ(api.seen()[0].method + " " + api.seen()[0].path, c.route);
    }
  }
}

TEST(SyncCommand, PauseAndResumeAllSwitchOnlyMatchingRelationships) {
  // Only rows with a text id and a boolean flag take part. Skipped are the numeric id 7, r5
  // without a flag, r6 with the text "true" and the entry that is no object. Since r2 has no name,
  // its id is printed instead.
  const std::string list =
      R"([{"id":"r1","name":"docs","enabled":true},{"id":"r2","enabled":true},)"
      R"({"id":"r3","name":"off","enabled":false},{"id":7,"enabled":true},)"
      R"({"id":"r5","name":"no flag"},{"id":"r6","enabled":"true"},"odd"])";
  struct Case {
    SyncCommand command;
    std::vector<std::string> posts;
    std::string out;
  };
  // With no runner rows answered, resume goes by the flag and enables the disabled relationships
  // one by one; r5 and r6 are left alone because a missing or textual flag does not count as
  // false.
  const std::vector<Case> cases = {
      {{SyncCommand::Pause{std::nullopt}},
       {"/api/v1/sync/r1/disable", "/api/v1/sync/r2/disable"},
       "Paused: docs\nPaused: r2\n"},
      {{SyncCommand::Resume{std::nullopt}}, {"/api/v1/sync/r3/enable"}, "Resumed: off\n"},
  };
  for (const auto& c : cases) {
    LocalApiStandIn api;
    api.answer("GET /api/v1/sync", {200, list});
    // Only the expected POSTs get an answer, so a request for another relationship would meet a
    // 404 and fail the run.
    for (const auto& post : c.posts) api.answer("POST " + post, {200, "{}"});
    auto result = run(api.host(), false, as_sync(c.command));
    EXPECT_EQ(result.status, kExitSuccess) << result.err;
    EXPECT_EQ(result.out, c.out);
    std::vector<std::string> posts;
    for (const auto& seen : api.seen())
      if (seen.method == "POST") posts.push_back(seen.path);
    // Compares the order as well: the requests follow the order of the list.
    EXPECT_EQ(posts, c.posts);
  }
}

TEST(SyncCommand, PauseAllWithNothingEnabledMakesOneRequest) {
  LocalApiStandIn api;
  api.answer("GET /api/v1/sync", {200, R"([{"id":"r1","enabled":false}])"});
  auto result = run(api.host(), false, as_sync({SyncCommand::Pause{std::nullopt}}));
  EXPECT_EQ(result.status, kExitSuccess);
  EXPECT_EQ(result.out, "");
  // The one request is the read of the list; with nothing enabled, no POST follows.
  EXPECT_EQ(api.seen().size(), 1u);
}

TEST(SyncCommand, PauseAllStopsAtTheFirstFailureKeepingEarlierLines) {
  LocalApiStandIn api;
  api.answer("GET /api/v1/sync", {200, R"([{"id":"r1","enabled":true},{"id":"r2","enabled":true},)"
                                       R"({"id":"r3","enabled":true}])"});
  api.answer("POST /api/v1/sync/r1/disable", {200, "{}"});
  // The failure sits in the middle, so the test sees both sides of it: r1 stays paused and
  // reported, with no request to undo it, and the loop ends before r3.
  api.answer("POST /api/v1/sync/r2/disable", {500, R"({"error":"disk full"})"});
  auto result = run(api.host(), false, as_sync({SyncCommand::Pause{std::nullopt}}));
  EXPECT_EQ(result.status, kExitFailure);
  EXPECT_EQ(result.out, "Paused: r1\n");
  EXPECT_EQ(result.err, "Error: HTTP 500 Internal Server Error \u2014 disk full\n");
  EXPECT_EQ(api.seen().size(), 3u);  // the list, r1, r2; r3 is never asked
}

}  // namespace
}  // namespace zelkon::cli

// End-to-end tests of the `sync` commands of the real executable against a running instance:
// texts and columns, --json, the direction table, exit codes and ids kept in one segment.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api_instance.h"

namespace zelkon::e2e {
namespace {

// A status of -1 means that the command did not exit by itself: it ran past the deadline in run()
// or was ended by a signal. It can't be mistaken for the 0 and 1 that the tests expect.
struct CliRun {
  int status = -1;
  std::string out, err;
};

class SyncCommands : public ::testing::Test {
 protected:
  // The remote folder is made before the instance starts, while local_ is only a path here and
  // nothing creates it. A failed ASSERT in SetUp keeps the test body from running.
  void SetUp() override {
    local_ = sandbox_.root() / "local";
    fs::create_directories(sandbox_.root() / "remote" / "docs");
    api_ = std::make_unique<ApiInstance>(sandbox_);
    ASSERT_TRUE(api_->start());
  }

  // Runs one command to its end and collects its exit code and both streams. The host is appended
  // here, so callers pass only the command's own arguments.
  CliRun run(std::vector<std::string> args) {
    // The counter gives each run its own pair of files (cli-1.out, cli-1.err, then cli-2), so a
    // later run does not overwrite the output of an earlier one.
    const auto base = sandbox_.root() / "logs" / ("cli-" + std::to_string(++runs_));
    std::vector<std::string> argv = {ZELKON_CLIENT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--host");
    argv.push_back(api_->host());
    ChildProcess child(sandbox_, argv, base.string() + ".out", base.string() + ".err");
    CliRun result;
    auto raw = child.wait_exit(std::chrono::seconds(60));
    if (raw && WIFEXITED(*raw)) result.status = WEXITSTATUS(*raw);
    result.out = read_file(base.string() + ".out");
    result.err = read_file(base.string() + ".err");
    return result;
  }

  // Creates a relationship on remote folder docs and returns the id read from the JSON answer. The
  // check is an EXPECT because a fatal ASSERT can't be used in a function that returns a value.
  std::string add(const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--json", "sync", "add", "--name", name, "--connection",
                                     std::string(kInstanceConnectionId), "--remote-path", "docs",
                                     "--local-path",
                                     // a folder each: nested local folders are refused
                                     (local_ / name).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    CliRun added = run(args);
    EXPECT_EQ(added.status, 0) << added.err;
    return Json::parse(added.out, nullptr, false).value("id", "");
  }

  // Members are destroyed in reverse order, so api_ goes before the sandbox it was built on.
  Sandbox sandbox_;
  fs::path local_;
  std::unique_ptr<ApiInstance> api_;
  int runs_ = 0;
};

TEST_F(SyncCommands, EveryFormAgainstTheRoutes) {
  CliRun empty = run({"sync", "list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "No sync relationships configured.\n");

  // The direction table: what is sent for each typed name, and a refusal before any request.
  const struct {
    // No flags at all stands for the default direction.
    std::vector<std::string> flags;
    std::string sent;
  } directions[] = {{{}, "pull_only"},
                    {{"--direction", "bi"}, "bidirectional"},
                    {{"--direction", "push-only"}, "push_only"}};
  std::vector<std::string> ids;
  for (const auto& d : directions) {
    // The name uses the size before the push, so ids[0] is n0 (pull_only), ids[1] is n1
    // (bidirectional) and ids[2] is n2 (push_only). The later checks rely on this order.
    ids.push_back(add("n" + std::to_string(ids.size()), d.flags));
    EXPECT_EQ(api_->get("/api/v1/sync/" + ids.back()).json()["direction"], d.sent);
  }
  // The underscore form is what gets sent, not what may be typed.
  CliRun bad = run({"sync", "add", "--name", "x", "--connection", "c", "--remote-path", "/",
                    "--local-path", local_.string(), "--direction", "pull_only"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Error: invalid direction 'pull_only' \u2014 use bidirectional, "
                         "pull-only, or push-only"),
            std::string::npos)
      << bad.err;
  EXPECT_EQ(api_->get("/api/v1/sync").json().size(), 3u);

  // Text forms.
  CliRun created =
      run({"sync", "add", "--name", "texty", "--connection", std::string(kInstanceConnectionId),
           "--remote-path", "t", "--local-path", (local_ / "texty").string()});
  ASSERT_EQ(created.status, 0) << created.err;
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(created.out.rfind("Created sync relationship:\n  ID:          ", 0), 0u) << created.out;
  // The path was typed as "t" and is shown with a slash on both ends.
  EXPECT_NE(created.out.find("\n  Remote:      /t/\n  Local:       " + (local_ / "texty").string() +
                             "\n  Direction:   pull_only\n"),
            std::string::npos)
      << created.out;

  CliRun list = run({"sync", "list"});
  ASSERT_EQ(list.status, 0);
  // The columns and their spaces take 89 characters and ENABLED 7 more, 96 in all; the rule below
  // is a fixed 100 dashes.
  const std::string header =
      fmt::format("{:38} {:15} {:20} {:12} ENABLED\n", "ID", "NAME", "REMOTE PATH", "DIRECTION");
  EXPECT_EQ(list.out.rfind(header + std::string(100, '-') + "\n", 0), 0u) << list.out;
  EXPECT_NE(list.out.find(fmt::format("{:38} {:15} {:20} {:12} yes\n", ids[1], "n1", "/docs/",
                                      "bidirectional")),
            std::string::npos)
      << list.out;
  // `sync status` shows the loops: each one's state, last pass and last error.
  const std::string loops = run({"sync", "status"}).out;
  EXPECT_EQ(loops.rfind(fmt::format("{:38} {:15} {:9} {:20} LAST ERROR\n", "ID", "NAME", "STATE",
                                    "LAST PASS"),
                        0),
            0u)
      << loops;
  // A 36-character id padded to 38, plus the column separator, is followed by three spaces.
  for (const auto& id : ids) EXPECT_NE(loops.find(id + "   "), std::string::npos) << loops;
  // The three in ids plus texty, whose id is not kept.
  EXPECT_EQ(Json::parse(run({"sync", "list", "--json"}).out).size(), 4u);

  CliRun status = run({"sync", "status", ids[0]});
  // The expected text stops before the state's value, which is left open.
  EXPECT_EQ(status.out.rfind("Sync Relationship: n0\n  ID:        " + ids[0] +
                                 "\n  Remote:    /docs/\n  Local:     " + (local_ / "n0").string() +
                                 "\n  Direction: pull_only\n  Enabled:   true\n  State:     ",
                             0),
            0u)
      << status.out;
  EXPECT_NE(status.out.find("\n  Last pass: "), std::string::npos) << status.out;

  // Trigger: the fixed line, then the sums of both passes.
  fs::create_directories(sandbox_.root() / "remote" / "docs");
  // The temporary stream closes at the end of this statement, so the five bytes are written before
  // the trigger runs.
  std::ofstream(sandbox_.root() / "remote" / "docs" / "r.txt") << "12345";
  CliRun triggered = run({"sync", "trigger", ids[1]});
  ASSERT_EQ(triggered.status, 0) << triggered.err;
  EXPECT_EQ(triggered.out.rfind("Triggering sync for " + ids[1] + "...\nSync complete:\n", 0), 0u)
      << triggered.out;
  EXPECT_NE(triggered.out.find("  Failed:     0 files\n"), std::string::npos) << triggered.out;
  CliRun triggered_json = run({"--json", "sync", "trigger", ids[1]});
  // The fixed line comes first even with --json, so the output is split after its newline. Without
  // a newline, npos + 1 wraps to 0 and the next check fails on an empty string.
  const auto json_at = triggered_json.out.find('\n') + 1;
  EXPECT_EQ(triggered_json.out.substr(0, json_at), "Triggering sync for " + ids[1] + "...\n");
  EXPECT_TRUE(Json::parse(triggered_json.out.substr(json_at)).contains("pull"));

  // Pause and resume, one and all.
  EXPECT_EQ(run({"sync", "pause", ids[0]}).out, "Sync " + ids[0] + " paused.\n");
  EXPECT_EQ(api_->get("/api/v1/sync/" + ids[0]).json()["enabled"], false);
  CliRun paused = run({"sync", "pause"});
  EXPECT_EQ(paused.status, 0);
  // n0 is missing because it was already paused by id; the resume below lists all four.
  EXPECT_EQ(paused.out, "Paused: n1\nPaused: n2\nPaused: texty\n");
  CliRun resumed = run({"sync", "resume"});
  EXPECT_EQ(resumed.out, "Resumed: n0\nResumed: n1\nResumed: n2\nResumed: texty\n");
  // Resuming by id reports success even though n0 is already enabled.
  EXPECT_EQ(run({"sync", "resume", ids[0]}).out, "Sync " + ids[0] + " resumed.\n");

  // An id is one path segment: it cannot reach the connections routes.
  CliRun escape = run({"sync", "remove", "../connections/" + std::string(kInstanceConnectionId)});
  EXPECT_EQ(escape.status, 1);
  EXPECT_NE(
      escape.err.find(
          "HTTP 404 Not Found \u2014 not found: sync relationship not found: ../connections/"),
      std::string::npos)
      << escape.err;
  EXPECT_EQ(api_->config_yaml()["connections"].size(), 1u);

  CliRun missing = run({"sync", "trigger", "nope"});
  EXPECT_EQ(missing.status, 1);
  // The progress line is on stdout even when the trigger fails.
  EXPECT_EQ(missing.out, "Triggering sync for nope...\n");
  CliRun removed = run({"--json", "sync", "remove", ids[2]});
  EXPECT_EQ(removed.status, 0);
  // The confirmation is plain text despite --json.
  EXPECT_EQ(removed.out, "Sync relationship " + ids[2] + " deleted.\n");
  EXPECT_EQ(run({"sync", "status", ids[2]}).status, 1);
}

}  // namespace
}  // namespace zelkon::e2e

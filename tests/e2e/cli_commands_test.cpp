// End-to-end tests of the command line: the real executable's `status`, `status --json`,
// `stop` and help pages, against a running headless instance and against none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_process.h"
#include "model/json.h"

namespace zelkon {
namespace {

namespace fs = std::filesystem;
using e2e::Clock;
using e2e::kPollInterval;
using e2e::kStartDeadline;
using e2e::read_file;
using e2e::Sandbox;

// Bound for a command of the executable to end; generous because the test build is sanitized.
constexpr auto kCommandDeadline = std::chrono::seconds(30);

// The exit code of a raw wait status, none when the process ended by a signal or never ended.
std::optional<int> exit_code(std::optional<int> raw) {
  if (!raw || !WIFEXITED(*raw)) return std::nullopt;
  return WEXITSTATUS(*raw);
}

struct CommandRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};

CommandRun run_command(const Sandbox& sandbox, const std::vector<std::string>& args) {
  static int counter = 0;
  const auto base = sandbox.root() / "logs" / ("command-" + std::to_string(++counter));
  const fs::path out = base.string() + ".out", err = base.string() + ".err";
  std::vector<std::string> argv = {ZELKON_CLIENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  e2e::ChildProcess child(sandbox, std::move(argv), out, err);
  if (!child.started()) return {};
  CommandRun run;
  run.status = exit_code(child.wait_exit(kCommandDeadline));
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

// A headless instance on a free loopback port, with its configuration and database in the
// sandbox. It is stopped with SIGTERM when the test ends, if it still runs.
class Instance {
 public:
  explicit Instance(const Sandbox& sandbox) {
    config_dir_ = sandbox.root() / "instance-config";
    data_dir_ = sandbox.root() / "instance-data";
    fs::create_directories(config_dir_);
    fs::create_directories(data_dir_);
    log_ = sandbox.root() / "logs" / "instance.log";
    child_ = std::make_unique<e2e::ChildProcess>(
        sandbox,
        std::vector<std::string>{ZELKON_CLIENT_BINARY, "start", "--headless", "--port", "0",
                                 "--config", (config_dir_ / "config.yaml").string(), "--database",
                                 (data_dir_ / "state.zelkon").string()},
        log_, log_.string() + ".err");
  }
  ~Instance() {
    if (child_->running()) {
      child_->signal(SIGTERM);
      child_->wait_exit(kCommandDeadline);
    }
  }

  // Waits for the "listening on" line and returns the URL of the bound address.
  std::optional<std::string> wait_until_listening() {
    const std::string marker = "listening on ";
    const auto until = Clock::now() + kStartDeadline;
    while (Clock::now() < until) {
      const std::string log = read_file(log_);
      auto at = log.find(marker);
      if (at != std::string::npos) {
        auto end = log.find_first_of(" \r\n", at + marker.size());
        if (end != std::string::npos)
          return "http://" + log.substr(at + marker.size(), end - at - marker.size());
      }
      if (!child_->running()) return std::nullopt;
      std::this_thread::sleep_for(kPollInterval);
    }
    return std::nullopt;
  }

  std::optional<int> wait_for_exit() { return exit_code(child_->wait_exit(kCommandDeadline)); }

  std::string log() const { return read_file(log_) + read_file(log_.string() + ".err"); }
  const fs::path& config_dir() const { return config_dir_; }
  const fs::path& data_dir() const { return data_dir_; }

 private:
  fs::path config_dir_, data_dir_, log_;
  std::unique_ptr<e2e::ChildProcess> child_;
};

std::string node_name() {
  utsname names{};
  ::uname(&names);
  return names.nodename;
}

// Files and directories below a root, as relative paths.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    entries.push_back(fs::relative(entry.path(), root).string());
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST(CliCommands, StatusAndStopAgainstARunningInstance) {
  Sandbox sandbox;
  Instance instance(sandbox);
  const auto host = instance.wait_until_listening();
  ASSERT_TRUE(host.has_value()) << instance.log();

  auto status = run_command(sandbox, {"status", "--host", *host});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.err, "");
  std::istringstream lines(status.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 5u) << status.out;
  EXPECT_EQ(got[0], "Status:      running");
  EXPECT_EQ(got[1], "Version:     0.1.0");
  EXPECT_TRUE(got[2].starts_with("Uptime:      ") && got[2].ends_with("s")) << got[2];
  EXPECT_TRUE(got[3].starts_with("Client ID:   ")) << got[3];
  EXPECT_EQ(got[3].size(), std::string("Client ID:   ").size() + 36) << "a UUID: " << got[3];
  EXPECT_EQ(got[4], "Client Name: " + node_name());

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", "--json", "--host", *host},
        {"--json", "status", "--host", *host}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto json = run_command(sandbox, args);
    ASSERT_EQ(json.status, 0) << json.err << instance.log();
    auto value = zelkon::model::json_value_from_bytes(json.out);
    ASSERT_TRUE(value.has_value()) << json.out;
    std::vector<std::string> keys;
    for (const auto& [key, member] : value->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "client_name", "config_dir", "data_dir",
                                              "status", "uptime", "version"}));
    EXPECT_EQ((*value)["status"], "running");
    // The instance's own paths (the texts disagree on directory or file, so either is taken).
    EXPECT_TRUE(
        (*value)["config_dir"].get<std::string>().starts_with(instance.config_dir().string()))
        << (*value)["config_dir"];
    EXPECT_TRUE((*value)["data_dir"].get<std::string>().starts_with(instance.data_dir().string()))
        << (*value)["data_dir"];
    EXPECT_EQ("Client ID:   " + (*value)["client_id"].get<std::string>(), got[3]);
    // Indented by two spaces, members in name order, one newline at the end.
    EXPECT_EQ(json.out, zelkon::model::to_json_pretty(*value) + "\n");
    EXPECT_TRUE(json.out.starts_with("{\n  \"client_id\": \"")) << json.out;
  }

  auto stop = run_command(sandbox, {"--json", "stop", "--host", *host});
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Shutdown initiated.\n");
  EXPECT_EQ(stop.err, "");
  EXPECT_EQ(instance.wait_for_exit(), 0) << instance.log();

  // Gone now: a second stop and a status fail as against no instance.
  auto again = run_command(sandbox, {"stop", "--host", *host});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.starts_with("Failed to stop instance: ")) << again.err;
  auto after = run_command(sandbox, {"status", "--host", *host});
  EXPECT_EQ(after.status, 1);
  EXPECT_TRUE(after.err.starts_with("Error: ")) << after.err;
}

TEST(CliCommands, StatusAndStopWithoutAnInstance) {
  Sandbox sandbox;
  // Port 9 (discard) on loopback: nothing of ours listens there.
  const std::string host = "http://127.0.0.1:9";

  auto status = run_command(sandbox, {"status", "--host", host});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "");
  EXPECT_TRUE(status.err.starts_with("Error: cannot send GET " + host + "/api/v1/status"))
      << status.err;
  EXPECT_NE(status.err.find("\n\nCaused by:\n    "), std::string::npos) << status.err;

  auto stop = run_command(sandbox, {"stop", "--host", host});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.out, "");
  EXPECT_TRUE(stop.err.starts_with("Failed to stop instance: cannot send POST " + host))
      << stop.err;
  EXPECT_EQ(std::count(stop.err.begin(), stop.err.end(), '\n'), 1) << stop.err;

  // A client command writes no log line and creates no file, no lock and no configuration.
  EXPECT_EQ(tree(sandbox.root() / "home"), std::vector<std::string>{});
  EXPECT_EQ(tree(sandbox.root() / "config"), std::vector<std::string>{});
  EXPECT_EQ(tree(sandbox.root() / "data"), std::vector<std::string>{});
}

TEST(CliCommands, HelpVersionAndRefusalsEndWithTheirStatuses) {
  Sandbox sandbox;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_part;  // "" when standard output must be empty
    std::string err_part;  // "" when standard error must be empty
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: zelkon-client [OPTIONS] [SUBCOMMAND]", ""},
      {{"start", "--help"}, 0, "Usage: zelkon-client start [OPTIONS]", ""},
      {{"--version"}, 0, "zelkon-client 0.1.0\n", ""},
      {{"sync"}, 2, "", "Usage: zelkon-client sync [OPTIONS] SUBCOMMAND"},
      {{"start", "--port", "65536"}, 2, "", "--port"},
      {{"connections", "add", "--name", "n"}, 2, "", "--url"},
      {{"sync", "list", "--host", "http://127.0.0.1:9"}, 1, "", "Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto run = run_command(sandbox, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.out_part.empty())
      EXPECT_EQ(run.out, "");
    else
      EXPECT_NE(run.out.find(c.out_part), std::string::npos) << run.out;
    if (c.err_part.empty())
      EXPECT_EQ(run.err, "");
    else
      EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
  }
  EXPECT_EQ(tree(sandbox.root() / "config"), std::vector<std::string>{});
  EXPECT_EQ(tree(sandbox.root() / "data"), std::vector<std::string>{});
}

}  // namespace
}  // namespace zelkon

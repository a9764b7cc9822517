// The service and the command line against faults of the process's surroundings: a reader of
// its output that goes away, an instance that is stopped and no longer answers, a home on a
// read-only file system, and a full disk under config.yaml.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api_instance.h"
#include "client_process.h"
#include "process_util.h"
#include "tmpfs_mount.h"

namespace zelkon::e2e {
namespace {
using namespace std::chrono_literals;

// Whether the instance at `port` answers its status route.
bool answers_status(int port) {
  httplib::Client http("127.0.0.1", port);
  http.set_connection_timeout(1s);
  http.set_read_timeout(2s);
  auto answer = http.Get("/api/v1/status");
  return answer && answer->status == 200;
}

// `zelkon-client start --headless | head -1`, and a log pipe whose reader is killed: the first
// line is read, the reader goes away, and the client runs on, serves, and stops gracefully when
// asked (its lines after that are dropped). A client that died of SIGPIPE ended at its next line.
TEST(ProcessFaults, AReaderThatGoesAwayDoesNotEndTheClient) {
  Sandbox sandbox;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int port = test_support::free_loopback_port();
  const int err_fd = ::open((sandbox.root() / "logs" / "err").c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = test_support::spawn_process(
      {ZELKON_CLIENT_BINARY, "start", "--headless", "--port", std::to_string(port), "--config",
       (sandbox.root() / "config" / "config.yaml").string(), "--database",
       (sandbox.root() / "data" / "state.zelkon").string()},
      sandbox.environment(), fds[1], err_fd);
  ::close(fds[1]);
  ::close(err_fd);
  ASSERT_GT(pid, 0);
  // As `head -1` does: one line, then the pipe is closed.
  std::string first;
  char c = 0;
  pollfd readable{fds[0], POLLIN, 0};
  while (::poll(&readable, 1, 30'000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') first += c;
  ::close(fds[0]);
  EXPECT_NE(first.find("starting in headless mode"), std::string::npos) << first;

  EXPECT_TRUE(wait_until([&] { return answers_status(port); }, kStartDeadline))
      << "the client did not serve after its reader went away";
  httplib::Client http("127.0.0.1", port);
  auto stop = http.Post("/api/v1/shutdown", "{}", "application/json");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  int status = 0;
  ASSERT_TRUE(wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kExitDeadline));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                              : "exit " + std::to_string(WEXITSTATUS(status)));
  EXPECT_EQ(read_file(sandbox.root() / "logs" / "err"), "");
}

// A command against an instance that is stopped (SIGSTOP) waits for its deadline, not for ever,
// and says what happened; the deadline is 30 s unless ZELKON_CLI_DEADLINE_MS shortens it.
TEST(ProcessFaults, ACommandGivesUpOnAStoppedInstanceWithAClearMessage) {
  Sandbox sandbox;
  ClientProcess client(sandbox, sandbox.root() / "config" / "config.yaml",
                       sandbox.root() / "data" / "state.zelkon");
  auto port = client.wait_for_port();
  ASSERT_TRUE(port) << client.log();
  const std::string host = "http://127.0.0.1:" + std::to_string(*port);
  ::kill(client.process().pid(), SIGSTOP);
  sandbox.set_env("ZELKON_CLI_DEADLINE_MS", "500");
  struct Command {
    std::vector<std::string> args;
    std::string request;
  };
  const Command commands[] = {
      {{"status"}, "GET " + host + "/api/v1/status"},
      {{"stop"}, "POST " + host + "/api/v1/shutdown"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.args.front());
    std::vector<std::string> args = {ZELKON_CLIENT_BINARY};
    args.insert(args.end(), command.args.begin(), command.args.end());
    args.insert(args.end(), {"--host", host});
    const fs::path out = sandbox.root() / "logs" / (command.args.front() + ".out");
    const fs::path err = sandbox.root() / "logs" / (command.args.front() + ".err");
    ChildProcess run(sandbox, args, out, err);
    auto status = run.wait_exit(20s);
    ASSERT_TRUE(status) << "the command waited past its deadline";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_NE(read_file(err).find("no answer to " + command.request +
                                  " within 500 ms: the instance is not responding"),
              std::string::npos)
        << read_file(err);
  }
  // Let go again, it deals with the requests the commands left behind in its socket, the stop
  // among them: a stop asked for is still done, and done gracefully, however late.
  ::kill(client.process().pid(), SIGCONT);
  auto ended = client.process().wait_exit(kStartDeadline);
  ASSERT_TRUE(ended) << "the stop left behind was not done";
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << client.log();
}

// A home on a read-only file system: the start names the folder it could not create and the
// real cause, not the ENOENT of the lock file that follows from it.
TEST(ProcessFaults, AReadOnlyHomeNamesTheFolderAndTheCause) {
  Sandbox sandbox;
  const fs::path home = sandbox.root() / "read-only-home";
  fs::create_directories(home);
  testing::TmpfsMount mount(home, MS_RDONLY);
  if (!mount.mounted) GTEST_SKIP() << "cannot mount a read-only file system: " << mount.error;
  sandbox.set_env("HOME", home.string());
  sandbox.set_env("XDG_CONFIG_HOME", "");
  sandbox.set_env("XDG_DATA_HOME", "");
  ChildProcess start(sandbox, {ZELKON_CLIENT_BINARY, "start", "--headless", "--port", "0"},
                     sandbox.root() / "logs" / "out", sandbox.root() / "logs" / "err");
  auto status = start.wait_exit(kExitDeadline);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_EQ(start.err(), "Error: failed to create the data folder " +
                             (home / ".local" / "share" / "zelkon-client").string() +
                             ": Read-only file system\n");
}

// A configuration change on a full disk is the disk's failure, not the request's: 500 with the
// file and the cause, never "400 Bad Request"; and config.yaml keeps what it held.
TEST(ProcessFaults, AConfigWriteOnAFullDiskIsAServerFailureNamingTheFile) {
  Sandbox sandbox;
  const fs::path folder = sandbox.root() / "config" / "zelkon-client";
  fs::create_directories(folder);
  testing::TmpfsMount mount(folder, 0, "size=256k");
  if (!mount.mounted) GTEST_SKIP() << "cannot mount a small file system: " << mount.error;
  ApiInstance api(sandbox);
  ASSERT_TRUE(api.remote_started());
  ASSERT_TRUE(api.start());
  const std::string before = read_file(api.config_file());
  {
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  auto answer = api.post("/api/v1/connections", {{"name", "second"},
                                                 {"url", "http://127.0.0.1:9"},
                                                 {"auth_type", "none"},
                                                 {"api_key", nullptr}});
  EXPECT_EQ(answer.status, 500) << answer.body;
  const auto body = nlohmann::json::parse(answer.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << answer.body;
  EXPECT_EQ(body.value("category", ""), "io") << answer.body;
  const std::string error = body.value("error", "");
  EXPECT_NE(error.find(api.config_file().string()), std::string::npos) << error;
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  EXPECT_EQ(read_file(api.config_file()), before);
}

}  // namespace
}  // namespace zelkon::e2e

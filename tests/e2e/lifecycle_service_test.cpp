// End-to-end tests of the headless service: start-up lines, each shutdown path, the bind
// error, takeover between instances and refused requests, with the real executable.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/config_store.h"
#include "model/config.h"
#include "process_util.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// "2026-01-01T00:00:00.000000Z  INFO zelkon_client: text" -> "INFO zelkon_client: text".
std::vector<std::string> log_events(const std::string& out) {
  std::vector<std::string> events;
  for (const auto& line : split_lines(out)) {
    auto stamp_end = line.find("Z ");
    if (stamp_end == std::string::npos) continue;
    auto level = line.find_first_not_of(' ', stamp_end + 1);
    if (level == std::string::npos) continue;
    events.push_back(line.substr(level));
  }
  return events;
}

std::size_t index_of(const std::vector<std::string>& events, const std::string& event,
                     std::size_t from = 0) {
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i] == event) return i;
  }
  return events.size();
}

std::size_t count_of(const std::vector<std::string>& events, const std::string& event) {
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

// One run of the executable with its own home, its output in files.
class Process {
 public:
  Process(const fs::path& dir, std::vector<std::string> args) : dir_(dir) {
    static int counter = 0;
    const std::string name = "run" + std::to_string(++counter);
    out_ = dir / (name + ".out");
    err_ = dir / (name + ".err");
    args.insert(args.begin(), ZELKON_CLIENT_BINARY);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      // No display either: these runs are headless, and desktop mode without one must fail.
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.starts_with("ZELKON_") ||
          entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) {
        continue;
      }
      env_text.push_back(std::move(entry));
    }
    env_text.push_back("HOME=" + (dir / "home").string());
    env_text.push_back("XDG_CONFIG_HOME=" + (dir / "home" / "config").string());
    env_text.push_back("XDG_DATA_HOME=" + (dir / "home" / "data").string());
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const int out_fd = ::open(out_.c_str(), flags, 0644);
    const int err_fd = ::open(err_.c_str(), flags, 0644);
    if (out_fd >= 0 && err_fd >= 0) {
      pid_ =
          zelkon::test_support::spawn_process(std::move(args), std::move(env_text), out_fd, err_fd);
    }
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
  }
  ~Process() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !exit_status_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

  // Polls standard output for a line containing `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The port of the "listening on" line, once it is there.
  std::optional<int> wait_for_port() const {
    const std::string marker = "zelkon-client listening on 127.0.0.1:";
    if (!wait_for_output(marker)) return std::nullopt;
    const auto text = out();
    const auto at = text.find(marker) + marker.size();
    return std::stoi(text.substr(at, text.find('\n', at) - at));
  }

  // The exit status, or nothing when the process is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s) {
    if (exit_status_) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  fs::path dir_;
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lifecycle_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path config() const { return dir_ / "config" / "config.yaml"; }
  fs::path database(const std::string& name = "state.zelkon") const { return dir_ / "data" / name; }

  std::unique_ptr<Process> start(int port, const fs::path& db,
                                 std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "start",    "--headless",      "--port",     std::to_string(port),
        "--config", config().string(), "--database", db.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(dir_, std::move(args));
  }

  fs::path dir_;
};

TEST_F(LifecycleTest, StartUpLinesThenServesStatusAndThePage) {
  auto client = start(0, database());
  auto port = client->wait_for_port();
  ASSERT_TRUE(port) << client->out() << client->err();
  // The interface's line follows the listener's and may not be written yet.
  ASSERT_TRUE(client->wait_for_output("UI available at")) << client->out();
  const auto events = log_events(client->out());
  const std::vector<std::string> expected_order = {
      "INFO zelkon_client: starting in headless mode",
      "INFO zelkon_client: config: " + config().string(),
      "INFO zelkon_client: data:   " + database().string(),
      "INFO zelkon_client: zelkon-client listening on 127.0.0.1:" + std::to_string(*port),
      "INFO zelkon_client: UI available at http://127.0.0.1:" + std::to_string(*port),
  };
  std::size_t at = 0;
  for (const auto& event : expected_order) {
    at = index_of(events, event, at);
    ASSERT_LT(at, events.size()) << "missing or out of order: " << event << "\n" << client->out();
  }

  httplib::Client http("127.0.0.1", *port);
  auto status = http.Get("/api/v1/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  auto body = nlohmann::json::parse(status->body);
  EXPECT_EQ(body["status"], "running");
  EXPECT_EQ(body["version"], "0.1.0");
  EXPECT_EQ(body["config_dir"], config().string());
  EXPECT_EQ(body["data_dir"], database().string());
  EXPECT_TRUE(body["client_id"].is_string());

  auto page = http.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->body, read_file(zelkon::test_support::source_dir() / "web" / "index.html"));

  EXPECT_TRUE(fs::exists(config())) << "a missing config.yaml is created";
  EXPECT_TRUE(fs::exists(dir_ / "data" / "zelkon-client.lock"));
  ::kill(client->pid(), SIGTERM);
  EXPECT_EQ(client->wait_exit(), 0);
}

struct ShutdownPath {
  std::string name;
  int signal_number;  // 0: POST /api/v1/shutdown
  std::vector<std::string> lines;
};

TEST_F(LifecycleTest, EveryShutdownPathStopsTheLoopsAndExitsZero) {
  const ShutdownPath paths[] = {
      {"SIGTERM", SIGTERM, {"INFO zelkon_client: received SIGTERM, shutting down..."}},
      {"SIGINT", SIGINT, {"INFO zelkon_client: received CTRL+C, shutting down..."}},
      {"POST /api/v1/shutdown",
       0,
       {"INFO zelkon_client_lib::api::routes::system: shutdown requested via API",
        "INFO zelkon_client: shutdown requested via API"}},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    auto client = start(0, database());
    auto port = client->wait_for_port();
    ASSERT_TRUE(port) << client->out() << client->err();
    if (path.signal_number != 0) {
      ::kill(client->pid(), path.signal_number);
    } else {
      httplib::Client http("127.0.0.1", *port);
      auto answer = http.Post("/api/v1/shutdown", "{}", "application/json");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, R"({"message":"shutdown initiated"})");
    }
    EXPECT_EQ(client->wait_exit(), 0) << client->out() << client->err();
    // The first line comes before the stop; each line stands exactly as often as listed (a
    // signal's line once, however many parts of the client wait for it).
    const auto events = log_events(client->out());
    const auto first = index_of(events, path.lines.front());
    ASSERT_LT(first, events.size()) << client->out();
    for (const auto& line : path.lines) {
      EXPECT_EQ(count_of(events, line),
                static_cast<std::size_t>(std::count(path.lines.begin(), path.lines.end(), line)))
          << line << "\n"
          << client->out();
    }
    EXPECT_LT(first, index_of(events, "INFO zelkon_client: stopping all sync runners..."))
        << client->out();
    EXPECT_EQ(count_of(events, "INFO zelkon_client: stopping all sync runners..."), 1u);
    // The end line comes once everything has stopped: after the loops and the storage engine.
    const auto graceful =
        index_of(events, "INFO zelkon_client: zelkon-client shut down gracefully");
    EXPECT_EQ(count_of(events, "INFO zelkon_client: zelkon-client shut down gracefully"), 1u);
    EXPECT_LT(index_of(events, "INFO zelkon_client: stopping all sync runners..."), graceful)
        << client->out();
    EXPECT_LT(
        index_of(events, "INFO zelkon::engine::storage_engine: Shutting down storage engine..."),
        graceful)
        << client->out();
    EXPECT_EQ(client->err(), "");
    // The storage engine's lines come through the same logging, on standard output.
    EXPECT_LT(
        index_of(events, "INFO zelkon::engine::storage_engine: Shutting down storage engine..."),
        events.size())
        << client->out();
    // The lock file stays, empty, and the next start takes it without any takeover.
    EXPECT_EQ(fs::file_size(dir_ / "data" / "zelkon-client.lock"), 0u);
  }
  auto next = start(0, database());
  ASSERT_TRUE(next->wait_for_port());
  EXPECT_EQ(next->err(), "");
  ::kill(next->pid(), SIGTERM);
  EXPECT_EQ(next->wait_exit(), 0);
}

TEST_F(LifecycleTest, SigtermStopsEveryRunningLoopAfterTheStartUpStartedThem) {
  namespace model = zelkon::model;
  model::ClientConfig wanted;
  model::RemoteConnection connection;
  connection.id = "0c0c0c0c-0000-4000-8000-000000000001";
  connection.name = "server";
  connection.url = "http://127.0.0.1:" +
                   std::to_string(zelkon::test_support::free_loopback_port());  // nothing answers
  connection.auth_type = model::AuthType::kNone;
  wanted.connections.push_back(connection);
  // In the file's order b, a, then a disabled one: the start-up starts a before b and skips c.
  const std::pair<std::string, bool> relationships[] = {{"b", true}, {"a", true}, {"c", false}};
  int n = 0;
  for (const auto& [name, enabled] : relationships) {
    model::SyncRelationship relationship;
    relationship.id = "11111111-0000-4000-8000-00000000000" + std::to_string(++n);
    relationship.name = name;
    relationship.remote_connection_id = connection.id;
    relationship.remote_path = "/" + name + "/";
    relationship.local_path = (dir_ / "folders" / name).string();
    relationship.direction = model::SyncDirection::kPullOnly;
    relationship.enabled = enabled;
    fs::create_directories(relationship.local_path);
    wanted.relationships.push_back(relationship);
  }
  fs::create_directories(config().parent_path());
  std::ofstream(config()) << zelkon::config::config_to_yaml(wanted);

  auto client = start(0, database());
  ASSERT_TRUE(client->wait_for_port()) << client->out() << client->err();
  ASSERT_TRUE(client->wait_for_output("starting sync for 'b'")) << client->out();
  ::kill(client->pid(), SIGTERM);
  EXPECT_EQ(client->wait_exit(), 0) << client->out() << client->err();

  const auto events = log_events(client->out());
  const std::string runner = "INFO zelkon_client_lib::sync::runner: ";
  const auto start_a = index_of(events, runner + "starting sync for 'a' (PullOnly)");
  const auto start_b = index_of(events, runner + "starting sync for 'b' (PullOnly)");
  EXPECT_LT(start_a, start_b) << client->out();
  EXPECT_LT(start_b, events.size()) << client->out();
  EXPECT_EQ(client->out().find("sync for 'c'"), std::string::npos) << "disabled: not started";
  EXPECT_EQ(count_of(events, "INFO zelkon_client: received SIGTERM, shutting down..."), 1u)
      << client->out();
  const auto stopping = index_of(events, "INFO zelkon_client: stopping all sync runners...");
  ASSERT_LT(stopping, events.size()) << client->out();
  for (const std::string& stop :
       {runner + "stopping sync for 'a' (11111111-0000-4000-8000-000000000002)",
        runner + "stopping sync for 'b' (11111111-0000-4000-8000-000000000001)"}) {
    const auto at = index_of(events, stop);
    EXPECT_LT(at, events.size()) << stop << "\n" << client->out();
    EXPECT_GT(at, stopping) << stop;
  }
}

TEST_F(LifecycleTest, UnreadableConfigurationEndsTheStart) {
  fs::create_directories(config().parent_path());
  std::ofstream(config()) << "connections: [unclosed\n";
  auto client = start(0, database());
  EXPECT_EQ(client->wait_exit(), 1);
  const auto lines = split_lines(client->err());
  ASSERT_EQ(lines.size(), 1u) << client->err();
  EXPECT_TRUE(
      lines[0].starts_with("Error: failed to initialize: configuration error: "
                           "failed to parse config at " +
                           config().string()))
      << lines[0];
  EXPECT_EQ(client->out().find("listening on"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "data" / "zelkon-client.lock")) << "the lock file stays";
}

TEST_F(LifecycleTest, PortInUseIsABindError) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  const int port = ntohs(addr.sin_port);

  auto client = start(port, database());
  EXPECT_EQ(client->wait_exit(), 1);
  ::close(listener);
  const std::string prefix = "failed to bind to 127.0.0.1:" + std::to_string(port) + ": ";
  const auto err_lines = split_lines(client->err());
  ASSERT_EQ(err_lines.size(), 1u) << client->err();
  EXPECT_TRUE(err_lines[0].starts_with("Error: " + prefix)) << err_lines[0];
  const std::string cause = err_lines[0].substr(("Error: " + prefix).size());
  EXPECT_FALSE(cause.empty());
  EXPECT_LT(index_of(log_events(client->out()), "ERROR zelkon_client: " + prefix + cause),
            log_events(client->out()).size())
      << client->out();
  EXPECT_TRUE(fs::exists(dir_ / "data" / "zelkon-client.lock"));
}

TEST_F(LifecycleTest, SecondStartOnTheSameDatabaseTakesOver) {
  auto first = start(0, database());
  auto port = first->wait_for_port();
  ASSERT_TRUE(port) << first->out() << first->err();
  // The second start asks its own address, which is where the first one listens.
  auto second = start(*port, database());
  EXPECT_EQ(first->wait_exit(), 0) << first->out();
  ASSERT_TRUE(
      second->wait_for_output("zelkon-client listening on 127.0.0.1:" + std::to_string(*port)))
      << second->out() << second->err();
  EXPECT_EQ(split_lines(second->err()),
            (std::vector<std::string>{
                "zelkon-client is already running — requesting shutdown for takeover...",
                "takeover complete — starting new instance."}));
  EXPECT_LT(index_of(log_events(first->out()),
                     "INFO zelkon_client_lib::api::routes::system: shutdown requested via API"),
            log_events(first->out()).size());
  ::kill(second->pid(), SIGTERM);
  EXPECT_EQ(second->wait_exit(), 0);
}

TEST_F(LifecycleTest, InstanceOfAnotherDatabaseInTheSameFolderIsNotDisturbed) {
  auto first = start(0, database("a.zelkon"));
  auto port = first->wait_for_port();
  ASSERT_TRUE(port) << first->out() << first->err();
  auto second = start(*port, database("b.zelkon"));
  EXPECT_EQ(second->wait_exit(), 1) << second->err();
  EXPECT_NE(second->err().find(database("a.zelkon").string()), std::string::npos)
      << "the message names what the running instance serves: " << second->err();
  EXPECT_EQ(first->out().find("shutdown requested"), std::string::npos);
  EXPECT_TRUE(first->running());
  httplib::Client http("127.0.0.1", *port);
  auto status = http.Get("/api/v1/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(nlohmann::json::parse(status->body)["data_dir"], database("a.zelkon").string());
  ::kill(first->pid(), SIGTERM);
  EXPECT_EQ(first->wait_exit(), 0);
}

TEST_F(LifecycleTest, InstancesInOtherFoldersRunSideBySide) {
  auto first = start(0, dir_ / "one" / "state.zelkon");
  auto second = start(0, dir_ / "two" / "state.zelkon");
  ASSERT_TRUE(first->wait_for_port()) << first->out() << first->err();
  ASSERT_TRUE(second->wait_for_port()) << second->out() << second->err();
  EXPECT_EQ(first->err(), "");
  EXPECT_EQ(second->err(), "");
  EXPECT_TRUE(first->running());
  ::kill(first->pid(), SIGTERM);
  ::kill(second->pid(), SIGTERM);
  EXPECT_EQ(first->wait_exit(), 0) << first->out() << first->err();
  EXPECT_EQ(second->wait_exit(), 0) << second->out() << second->err();
}

TEST_F(LifecycleTest, UnreachableHolderIsSignalledAndTakenOver) {
  auto first = start(0, database());
  ASSERT_TRUE(first->wait_for_port()) << first->out() << first->err();
  // The second start asks an address where nothing listens (the first listens on its own
  // port): it signals the holder of the lock file that serves this database at once.
  const int other_port = zelkon::test_support::free_loopback_port();
  auto second = start(other_port, database());
  EXPECT_EQ(first->wait_exit(30s), 0) << first->out();
  ASSERT_TRUE(second->wait_for_port()) << second->out() << second->err();
  EXPECT_EQ(split_lines(second->err()),
            (std::vector<std::string>{
                "zelkon-client is already running — requesting shutdown for takeover...",
                "no zelkon-client answers at 127.0.0.1:" + std::to_string(other_port) +
                    " — stopping the process that holds " +
                    (dir_ / "data" / "zelkon-client.lock").string() + "...",
                "sent SIGTERM to PID " + std::to_string(first->pid()),
                "takeover complete — starting new instance."}));
  const auto first_events = log_events(first->out());
  EXPECT_EQ(count_of(first_events, "INFO zelkon_client: received SIGTERM, shutting down..."), 1u)
      << first->out();
  ::kill(second->pid(), SIGTERM);
  EXPECT_EQ(second->wait_exit(), 0);
}

TEST_F(LifecycleTest, DesktopModeWithoutADisplayFailsBeforeAnythingHappens) {
  const std::vector<std::vector<std::string>> command_lines = {
      {},
      {"start"},
      {"start", "--port", "0", "--database", database().string()},
  };
  for (const auto& args : command_lines) {
    Process client(dir_, args);
    EXPECT_EQ(client.wait_exit(), 1);
    EXPECT_NE(client.err().find("Error: no display"), std::string::npos) << client.err();
    EXPECT_EQ(client.out(), "");
  }
  EXPECT_FALSE(fs::exists(dir_ / "home" / "data")) << "no lock or database was created";
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

// Requests the access checks refuse reach no route: the instance keeps running.
TEST_F(LifecycleTest, RefusedShutdownRequestsChangeNothing) {
  auto client = start(0, database());
  auto port = client->wait_for_port();
  ASSERT_TRUE(port) << client->out() << client->err();
  httplib::Client http("127.0.0.1", *port);

  struct Case {
    std::string name;
    httplib::Headers headers;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"foreign Host", {{"Host", "attacker.example"}}, "{}", 403},
      {"cross-site Origin", {{"Origin", "https://attacker.example"}}, "{}", 403},
      {"body over 2 MiB", {}, std::string(2 * 1024 * 1024 + 1, ' '), 413},
  };
  for (const auto& c : cases) {
    auto answer = http.Post("/api/v1/shutdown", c.headers, c.body, "application/json");
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
  }
  auto get = http.Get("/api/v1/shutdown");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);

  // A caller running as another user of this machine.
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0 &&
      ::access("/usr/bin/curl", X_OK) == 0) {
    const std::string command =
        "setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -o /dev/null -w '%{http_code}' "
        "-X POST -H 'Content-Type: application/json' -d '{}' http://127.0.0.1:" +
        std::to_string(*port) + "/api/v1/shutdown > " + (dir_ / "other_user").string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(dir_ / "other_user"), "403");
  }

  EXPECT_FALSE(client->wait_exit(300ms).has_value()) << "still running";
  EXPECT_EQ(client->out().find("shutdown requested"), std::string::npos) << client->out();
  auto status = http.Get("/api/v1/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  ::kill(client->pid(), SIGTERM);
  EXPECT_EQ(client->wait_exit(), 0);
}

}  // namespace

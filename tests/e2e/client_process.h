// Helpers for end-to-end tests: a sandbox directory, the client executable and the stand-in
// remote server started as child processes, and bounded polling waits.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_util.h"

extern char** environ;

namespace zelkon::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous bounds: the test build is sanitized and the machine is shared.
inline constexpr auto kStartDeadline = std::chrono::seconds(30);
inline constexpr auto kExitDeadline = std::chrono::seconds(30);
inline constexpr auto kPollInterval = std::chrono::milliseconds(20);

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The line a client prints once it accepts requests, and the port it names in `log`.
inline constexpr const char* kListeningLine = "zelkon-client listening on 127.0.0.1:";
inline int listening_port(const std::string& log) {
  const std::string marker = kListeningLine;
  const auto at = log.find(marker) + marker.size();
  return std::stoi(log.substr(at, log.find('\n', at) - at));
}

// How many times `text` stands in `all`.
inline std::size_t count_of(const std::string& text, const std::string& all) {
  std::size_t n = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// Polls `done` until it holds or the deadline passes; returns its last answer.
inline bool wait_until(const std::function<bool()>& done, Clock::duration deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// A temporary directory with its own HOME and XDG directories, so that nothing a child
// process does can reach the user's real files. Removed with everything in it.
class Sandbox {
 public:
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "zelkon-e2e-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* dir : {"home", "config", "data", "logs"}) fs::create_directories(root_ / dir);
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& root() const { return root_; }
  // A variable every child started from now on gets.
  void set_env(const std::string& name, const std::string& value) { extra_[name] = value; }

  std::vector<std::string> environment() const {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    vars["HOME"] = (root_ / "home").string();
    vars["XDG_CONFIG_HOME"] = (root_ / "config").string();
    vars["XDG_DATA_HOME"] = (root_ / "data").string();
    vars.erase("ZELKON_CLIENT_CONFIG");
    vars.erase("ZELKON_CLIENT_DB");
    vars.erase("ZELKON_TEST_PUBLIC_KEY");
    for (const auto& [k, v] : extra_) vars[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
  }

 private:
  fs::path root_;
  std::map<std::string, std::string> extra_;
};

// A child process with standard input from /dev/null and its output in two files. It is
// killed and reaped when the object goes, if it still runs.
class ChildProcess {
 public:
  ChildProcess(const Sandbox& sandbox, std::vector<std::string> argv_text, fs::path out,
               fs::path err)
      : ChildProcess(std::move(argv_text), sandbox.environment(), std::move(out), std::move(err)) {}
  // With an environment of the caller's own, `name=value` each.
  ChildProcess(std::vector<std::string> argv_text, std::vector<std::string> environment,
               fs::path out, fs::path err)
      : out_(std::move(out)), err_(std::move(err)) {
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    const int out_fd = ::open(out_.c_str(), flags, 0600);
    const int err_fd = ::open(err_.c_str(), flags, 0600);
    if (out_fd >= 0 && err_fd >= 0) {
      pid_ =
          test_support::spawn_process(std::move(argv_text), std::move(environment), out_fd, err_fd);
    }
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
  }
  ~ChildProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      wait_exit(kExitDeadline);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = status;
      return false;
    }
    return true;
  }
  void signal(int number) {
    if (running()) ::kill(pid_, number);
  }
  // The raw wait status once the process ends within the deadline; it is killed otherwise.
  std::optional<int> wait_exit(Clock::duration deadline) {
    if (!wait_until([this] { return !running(); }, deadline)) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      return std::nullopt;
    }
    return status_;
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// The stand-in remote server as a separate process serving `root`.
class RemoteProcess {
 public:
  RemoteProcess(const Sandbox& sandbox, const fs::path& root,
                std::optional<std::string> api_key = std::nullopt)
      : process_(sandbox, arguments(root, api_key), sandbox.root() / "logs" / "remote.out",
                 sandbox.root() / "logs" / "remote.err") {}

  // The base URL the server prints once it accepts requests.
  std::optional<std::string> wait_for_url() {
    std::string url;
    const bool printed = wait_until(
        [&] {
          const std::string out = process_.out();
          const auto end = out.find('\n');
          if (end == std::string::npos) return !process_.running();
          url = out.substr(0, end);
          return true;
        },
        kStartDeadline);
    if (!printed || url.empty()) return std::nullopt;
    return url;
  }
  std::string log() const { return process_.out() + process_.err(); }

 private:
  static std::vector<std::string> arguments(const fs::path& root,
                                            const std::optional<std::string>& api_key) {
    std::vector<std::string> args = {FAKE_REMOTE_BINARY, "--port", "0", "--root", root.string()};
    if (api_key) {
      args.push_back("--api-key");
      args.push_back(*api_key);
    }
    return args;
  }
  ChildProcess process_;
};

// A headless client instance on a free port with the given configuration file and database.
// Every start of the same sandbox appends to the same log file.
class ClientProcess {
 public:
  ClientProcess(const Sandbox& sandbox, const fs::path& config, const fs::path& database,
                const fs::path& binary = ZELKON_CLIENT_BINARY)
      : log_(sandbox.root() / "logs" / "client.log"),
        process_(sandbox,
                 {binary.string(), "start", "--headless", "--port", "0", "--config",
                  config.string(), "--database", database.string()},
                 log_, log_.string() + ".err") {}

  // Waits until the output holds `text` at least `count` times; false when the deadline
  // passes or the process ends first.
  bool wait_for_log(const std::string& text, Clock::duration deadline = kStartDeadline,
                    std::size_t count = 1) {
    return wait_until(
               [&] {
                 if (count_in_log(text) >= count) return true;
                 return !process_.running() && count_in_log(text) < count;
               },
               deadline) &&
           count_in_log(text) >= count;
  }
  // The port of the "listening on" line, once it is there.
  std::optional<int> wait_for_port() {
    if (!wait_for_log(kListeningLine)) return std::nullopt;
    return listening_port(log());
  }
  std::size_t count_in_log(const std::string& text) const { return count_of(text, log()); }
  std::string log() const { return read_file(log_) + read_file(log_.string() + ".err"); }
  ChildProcess& process() { return process_; }

 private:
  fs::path log_;
  ChildProcess process_;
};

}  // namespace zelkon::e2e

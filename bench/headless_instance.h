// A headless instance of the real executable for the benchmarks that measure it as a process:
// its scratch directories and environment, the wait for its "listening on" line, and readings
// of its memory and CPU from /proc; and wrk against its status route.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "median.h"
#include "process_util.h"

extern char** environ;

namespace zelkon::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr auto kStartDeadline = std::chrono::seconds(20);

// The executable measured: ZELKON_BENCH_CLIENT when set (to compare another build of it on the
// same machine at the same time), else the one built beside the benchmark.
inline std::string client_binary() {
  const char* chosen = std::getenv("ZELKON_BENCH_CLIENT");
  return chosen != nullptr && *chosen != '\0' ? chosen : ZELKON_CLIENT_BINARY;
}

inline int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::max(0, std::atoi(text));
}

// A directory holding the instance's configuration, database and XDG directories.
class Scratch {
 public:
  explicit Scratch(std::string_view tag) {
    std::string pattern =
        (fs::temp_directory_path() / fmt::format("zelkon-{}-bench-XXXXXX", tag)).string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* dir : {"home", "config", "data"}) fs::create_directories(root_ / dir);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  // Variables the instance gets beside the scratch directories.
  std::map<std::string, std::string> extra_env;

 private:
  fs::path root_;
};

inline std::vector<std::string> environment(const Scratch& scratch) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars["HOME"] = (scratch.root() / "home").string();
  vars["XDG_CONFIG_HOME"] = (scratch.root() / "config").string();
  vars["XDG_DATA_HOME"] = (scratch.root() / "data").string();
  for (const auto& [k, v] : scratch.extra_env) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// One instance, headless unless told otherwise, whose standard output comes back through a
// pipe, so that each line is seen the moment it is written.
class Instance {
 public:
  // `mode`: the arguments after the scratch paths ({} starts desktop mode).
  explicit Instance(const Scratch& scratch, std::vector<std::string> mode = {"--headless"}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {client_binary(), "start",
                                     "--port",        "0",
                                     "--config",      (scratch.root() / "config.yaml").string(),
                                     "--database",    (scratch.root() / "state.zelkon").string()};
    args.insert(args.end(), mode.begin(), mode.end());
    auto env = environment(scratch);
    started_ = Clock::now();
    pid_ = zelkon::test_support::spawn_process(std::move(args), std::move(env), fds[1], fds[1]);
    ::close(fds[1]);
    out_fd_ = fds[0];
  }

  ~Instance() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  // Milliseconds from the spawn to the first line holding `marker`, and the rest of that line
  // up to the first blank; none when the line did not come within `limit`. From then on the
  // instance's output is read and dropped, so that it never blocks on a full pipe.
  std::optional<std::pair<double, std::string>> wait_for_line(
      std::string_view marker, std::chrono::milliseconds limit = kStartDeadline) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      const auto at = seen_.find(marker);
      const auto end = at == std::string::npos ? std::string::npos
                                               : seen_.find_first_of(" \r\n", at + marker.size());
      if (end != std::string::npos) {
        const double ms =
            std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
        drain_ = std::thread([fd = out_fd_] {
          char sink[4096];
          while (::read(fd, sink, sizeof sink) > 0) {
          }
        });
        return std::pair{ms, seen_.substr(at + marker.size(), end - at - marker.size())};
      }
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t got = ::read(out_fd_, buf, sizeof buf);
      if (got <= 0) break;
      seen_.append(buf, static_cast<std::size_t>(got));
    }
    std::fputs(seen_.c_str(), stderr);
    return std::nullopt;
  }

  // Milliseconds from the spawn to the "listening on" line, and the bound address.
  std::optional<std::pair<double, std::string>> wait_until_listening() {
    return wait_for_line("listening on ");
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  Clock::time_point started_;
  std::string seen_;
  std::thread drain_;
};

// Resident memory of the process in MiB; -1 once it has gone.
inline double resident_mib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;  // kB
  }
  return -1;
}

// CPU time of the process (all its threads, ended ones included), in milliseconds; -1 once it
// has gone. Read from its CPU-time clock to the nanosecond: /proc/<pid>/stat counts in clock
// ticks of 10 ms, as much as an idle instance uses in a minute.
inline double cpu_ms(pid_t pid) {
  clockid_t clock{};
  if (::clock_getcpuclockid(pid, &clock) != 0) return -1;
  timespec used{};
  if (::clock_gettime(clock, &used) != 0) return -1;
  return static_cast<double>(used.tv_sec) * 1000.0 + static_cast<double>(used.tv_nsec) / 1e6;
}

inline std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Everything a shell command writes to its standard output; empty when it cannot start.
inline std::string command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) output += buf.data();
  ::pclose(pipe);
  return output;
}

// Runs wrk against the status route and returns its "Requests/sec" figure.
inline std::optional<double> requests_per_second(const std::string& wrk, const std::string& address,
                                                 int seconds) {
  const std::string command =
      fmt::format("{} -t2 -c16 -d{}s http://{}/api/v1/status 2>&1", wrk, seconds, address);
  const std::string output = command_output(command);
  const auto at = output.find("Requests/sec:");
  if (at == std::string::npos) {
    std::fputs(output.c_str(), stderr);
    return std::nullopt;
  }
  return std::stod(output.substr(at + 13));
}

}  // namespace zelkon::bench

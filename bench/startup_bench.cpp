// Start-up benchmark of the real executable in headless mode: time from process start to the
// "listening on" line, resident memory after start, CPU used while idle, and requests per
// second on GET /api/v1/status with wrk on loopback.
//
// Environment: ZELKON_BENCH_STARTS (default 5), ZELKON_BENCH_IDLE_SECONDS (default 60),
// ZELKON_BENCH_WRK_SECONDS (default 10).
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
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
#include <thread>
#include <vector>

#include "process_util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kStartDeadline = std::chrono::seconds(20);
constexpr double kGoalListeningMs = 50;
constexpr double kGoalResidentMiB = 30;

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::max(0, std::atoi(text));
}

// A directory holding the instance's configuration, database and XDG directories.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "zelkon-startup-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* dir : {"home", "config", "data"}) fs::create_directories(root_ / dir);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

std::vector<std::string> environment(const Scratch& scratch) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars["HOME"] = (scratch.root() / "home").string();
  vars["XDG_CONFIG_HOME"] = (scratch.root() / "config").string();
  vars["XDG_DATA_HOME"] = (scratch.root() / "data").string();
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// One headless instance whose standard output comes back through a pipe, so that the
// "listening on" line is seen the moment it is written.
class Instance {
 public:
  explicit Instance(const Scratch& scratch) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {ZELKON_CLIENT_BINARY,
                                     "start",
                                     "--headless",
                                     "--port",
                                     "0",
                                     "--config",
                                     (scratch.root() / "config.yaml").string(),
                                     "--database",
                                     (scratch.root() / "state.zelkon").string()};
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

  // Milliseconds from the spawn to the "listening on" line, and the bound address.
  std::optional<std::pair<double, std::string>> wait_until_listening() {
    const std::string marker = "listening on ";
    const auto until = Clock::now() + kStartDeadline;
    std::string seen;
    while (Clock::now() < until) {
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t got = ::read(out_fd_, buf, sizeof buf);
      if (got <= 0) break;
      seen.append(buf, static_cast<std::size_t>(got));
      const auto at = seen.find(marker);
      if (at == std::string::npos) continue;
      const auto end = seen.find_first_of(" \r\n", at + marker.size());
      if (end == std::string::npos) continue;
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
      // Keep reading what the instance writes later, so that it never blocks on a full pipe.
      drain_ = std::thread([fd = out_fd_] {
        char sink[4096];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
      });
      return std::pair{ms, seen.substr(at + marker.size(), end - at - marker.size())};
    }
    std::fputs(seen.c_str(), stderr);
    return std::nullopt;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  Clock::time_point started_;
  std::thread drain_;
};

double resident_mib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;  // kB
  }
  return -1;
}

// User plus system CPU time of the process, in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 13) return -1;
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);  // utime, stime
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Runs wrk against the status route and returns its "Requests/sec" figure.
std::optional<double> requests_per_second(const std::string& wrk, const std::string& address,
                                          int seconds) {
  const std::string command =
      fmt::format("{} -t2 -c16 -d{}s http://{}/api/v1/status 2>&1", wrk, seconds, address);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) output += buf.data();
  ::pclose(pipe);
  const auto at = output.find("Requests/sec:");
  if (at == std::string::npos) {
    std::fputs(output.c_str(), stderr);
    return std::nullopt;
  }
  return std::stod(output.substr(at + 13));
}

}  // namespace

int main() {
  const int starts = std::max(1, env_int("ZELKON_BENCH_STARTS", 5));
  const int idle_seconds = env_int("ZELKON_BENCH_IDLE_SECONDS", 60);
  const int wrk_seconds = std::max(1, env_int("ZELKON_BENCH_WRK_SECONDS", 10));

  std::vector<double> listening_ms;
  std::vector<double> resident;
  for (int i = 0; i < starts; ++i) {
    Scratch scratch;
    Instance instance(scratch);
    auto listening = instance.wait_until_listening();
    if (!listening) {
      std::fputs("startup_bench: the instance did not report its address\n", stderr);
      return 1;
    }
    listening_ms.push_back(listening->first);
    resident.push_back(resident_mib(instance.pid()));
  }
  std::sort(listening_ms.begin(), listening_ms.end());
  fmt::print(
      "time to \"listening on\" over {} starts: min {:.1f} ms, median {:.1f} ms, "
      "max {:.1f} ms (goal: within {:.0f} ms)\n",
      starts, listening_ms.front(), listening_ms[listening_ms.size() / 2], listening_ms.back(),
      kGoalListeningMs);
  fmt::print("resident memory after start: max {:.1f} MiB (goal: under {:.0f} MiB)\n",
             *std::max_element(resident.begin(), resident.end()), kGoalResidentMiB);

  Scratch scratch;
  Instance instance(scratch);
  auto listening = instance.wait_until_listening();
  if (!listening) {
    std::fputs("startup_bench: the instance did not report its address\n", stderr);
    return 1;
  }
  const double before = cpu_ms(instance.pid());
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double used = cpu_ms(instance.pid()) - before;
  fmt::print("CPU used while idle for {} s with no relationships: {:.0f} ms (goal: none)\n",
             idle_seconds, used);
  fmt::print("resident memory after the idle period: {:.1f} MiB\n", resident_mib(instance.pid()));

  if (auto wrk = find_program("wrk")) {
    if (auto rps = requests_per_second(*wrk, listening->second, wrk_seconds))
      fmt::print(
          "GET /api/v1/status with wrk (2 threads, 16 connections, {} s): {:.0f} "
          "requests/s\n",
          wrk_seconds, *rps);
    else
      fmt::print("GET /api/v1/status with wrk: no figure (wrk output above)\n");
    fmt::print("resident memory after the load: {:.1f} MiB\n", resident_mib(instance.pid()));
  } else {
    fmt::print("GET /api/v1/status requests per second: skipped, wrk is not installed\n");
  }
  return 0;
}

// The local API under slow and idle peers, measured on the real executable: requests per
// second on GET /api/v1/status with wrk, alone and beside 64 event streams that never read
// (goal: a ratio of at least 0.9), and resident memory with 1,000 idle connections (goal:
// under 64 MiB).
//
// Environment: ZELKON_BENCH_WRK_SECONDS (default 5).
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::max(0, std::atoi(text));
}

// A directory holding the instance's configuration, database and XDG directories.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "zelkon-api-bench-XXXXXX").string();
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
  // Room for the idle connections below; the other bounds keep their defaults.
  vars["ZELKON_API_LIMITS"] = "max_connections=1100";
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

// Loopback connections held open by this process.
class Peers {
 public:
  ~Peers() {
    for (int fd : fds_) ::close(fd);
  }
  // Opens `count` connections to `port`, each sending `request` (nothing when empty) and
  // never reading, with a small receive buffer. Returns how many connected.
  int open(int port, int count, const std::string& request) {
    int connected = 0;
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        continue;
      }
      if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
      ++connected;
    }
    return connected;
  }

 private:
  std::vector<int> fds_;
};

int port_of(const std::string& address) {
  return std::stoi(address.substr(address.rfind(':') + 1));
}

int main() {
  const int wrk_seconds = std::max(1, env_int("ZELKON_BENCH_WRK_SECONDS", 5));
  // Room for the connections this program holds open.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
    files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  Scratch scratch;
  Instance instance(scratch);
  auto listening = instance.wait_until_listening();
  if (!listening) {
    std::fprintf(stderr, "the instance did not start\n");
    return 1;
  }
  const std::string address = listening->second;
  const int port = port_of(address);
  auto wrk = find_program("wrk");
  if (!wrk) {
    fmt::print("status requests beside event streams: skipped, wrk is not installed\n");
  } else {
    auto alone = requests_per_second(*wrk, address, wrk_seconds);
    Peers streams;
    int open = streams.open(port, 64, "GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto beside = requests_per_second(*wrk, address, wrk_seconds);
    if (alone && beside) {
      fmt::print(
          "GET /api/v1/status with wrk: {:.0f} requests/s alone, {:.0f} requests/s beside {} "
          "event streams that never read: ratio {:.2f} (goal: at least 0.9)\n",
          *alone, *beside, open, *beside / *alone);
    } else {
      fmt::print("GET /api/v1/status with wrk: no figure (wrk output above)\n");
    }
  }
  const double before = resident_mib(instance.pid());
  Peers idle;
  int open = idle.open(port, 1000, "");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  fmt::print(
      "resident memory: {:.1f} MiB before, {:.1f} MiB with {} idle connections (goal: under 64 "
      "MiB)\n",
      before, resident_mib(instance.pid()), open);
  return 0;
}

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

#include "headless_instance.h"
#include "process_util.h"

extern char** environ;

namespace {

using namespace zelkon::bench;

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
  Scratch scratch("api");
  // Room for the idle connections below; the other bounds keep their defaults.
  scratch.extra_env["ZELKON_API_LIMITS"] = "max_connections=1100";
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

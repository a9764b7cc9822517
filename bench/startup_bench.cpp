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

#include "headless_instance.h"
#include "process_util.h"

extern char** environ;

namespace {

using namespace zelkon::bench;

constexpr double kGoalListeningMs = 50;
constexpr double kGoalResidentMiB = 30;

}  // namespace

int main() {
  const int starts = std::max(1, env_int("ZELKON_BENCH_STARTS", 5));
  const int idle_seconds = env_int("ZELKON_BENCH_IDLE_SECONDS", 60);
  const int wrk_seconds = std::max(1, env_int("ZELKON_BENCH_WRK_SECONDS", 10));

  std::vector<double> listening_ms;
  std::vector<double> resident;
  for (int i = 0; i < starts; ++i) {
    Scratch scratch("startup");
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

  Scratch scratch("startup");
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

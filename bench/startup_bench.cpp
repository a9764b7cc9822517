// Start-up benchmark of the real executable in headless mode: time from process start to the
// "listening on" line, resident memory after start, the whole run of `--version` and of
// `status` against a running instance, each beside a C program that only starts, prints a line
// and ends (the floor); then CPU used while idle with no relationship and with five (each
// following the stand-in server's event stream), and requests per second on GET
// /api/v1/status with wrk on loopback.
//
// The relationships keep the default sync interval (60 s). The idle window lasts a whole number
// of intervals, so that it holds each relationship's periodic pass as often whatever its phase
// (a window of one interval held one pass or none, as the pass fell); the figures are given per
// minute, from the process's CPU-time clock (nanoseconds, ended threads included).
//
// Environment: ZELKON_BENCH_STARTS (default 5), ZELKON_BENCH_IDLE_SECONDS (default 120),
// ZELKON_BENCH_WRK_SECONDS (default 10), ZELKON_BENCH_CLIENT (another build of the executable).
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

#include "config/config_store.h"
#include "fake_remote.h"
#include "headless_instance.h"
#include "model/config.h"
#include "process_util.h"

extern char** environ;

namespace {

using namespace zelkon::bench;

constexpr double kGoalListeningMs = 30;
constexpr double kGoalResidentMiB = 20;
constexpr double kGoalCommandMs = 20;
constexpr int kCommandRuns = 15;
// Idle relationships may cost at most this many times the CPU of an idle instance without any.
constexpr double kGoalIdleRatio = 2;
constexpr int kIdleRelationships = 5;
constexpr std::string_view kApiKey = "startup-bench-key";

// Milliseconds from the spawn of `args` to its end; none when it cannot start, fails, or runs
// past the deadline (then it is killed).
std::optional<double> run_ms(std::vector<std::string> args) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const auto started = Clock::now();
  const pid_t pid = zelkon::test_support::spawn_process(std::move(args), {}, null_fd, null_fd);
  ::close(null_fd);
  if (pid <= 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() - started > kStartDeadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

struct Runs {
  double min;
  double median;
};

// The fastest and the median of `runs` runs of `args`, none when one of them failed. On a
// machine shared with other work the minimum is the figure least disturbed by it.
std::optional<Runs> time_runs(const std::vector<std::string>& args, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto ms = run_ms(args);
    if (!ms) return std::nullopt;
    times.push_back(*ms);
  }
  std::sort(times.begin(), times.end());
  return Runs{times.front(), times[times.size() / 2]};
}

// The floor's own start-up, run as the client's runs are.
Runs floor_runs() { return time_runs({ZELKON_FLOOR_BINARY}, kCommandRuns).value_or(Runs{0, 0}); }

// Writes the instance's config.yaml: `count` relationships of empty folders to the stand-in
// server at `url`, each its own remote folder.
bool write_relationships(const Scratch& scratch, const std::string& url, int count) {
  namespace model = zelkon::model;
  model::ClientConfig config;
  model::RemoteConnection connection;
  connection.id = "0b7e7a52-4a0e-4c61-9a53-2f0c8f8e0001";
  connection.name = "stand-in";
  connection.url = url;
  connection.api_key = std::string(kApiKey);
  config.connections.push_back(connection);
  for (int i = 0; i < count; ++i) {
    model::SyncRelationship r;
    r.id = fmt::format("5d1c9a3e-8f4b-4e2a-b6c1-7a9e0d2f{:04}", i);
    r.name = fmt::format("idle-{}", i);
    r.remote_connection_id = connection.id;
    r.remote_path = fmt::format("/idle-{}", i);
    r.local_path = (scratch.root() / fmt::format("local-{}", i)).string();
    fs::create_directories(r.local_path);
    config.relationships.push_back(r);
  }
  auto store = zelkon::config::ConfigStore::load(scratch.root() / "config.yaml");
  if (!store) return false;
  return (*store)->save(config).has_value();
}

// CPU milliseconds the instance uses over `seconds` of idling, once its start-up work (the
// relationships' first passes) has settled.
double idle_cpu_ms(pid_t pid, int seconds) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  for (double last = cpu_ms(pid); Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = cpu_ms(pid);
    if (now - last < 1) break;
    last = now;
  }
  const double before = cpu_ms(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return cpu_ms(pid) - before;
}

// The idle CPU of an instance with `kIdleRelationships` relationships to a stand-in server in
// this process; none when it could not be set up.
std::optional<double> idle_cpu_with_relationships(int seconds) {
  Scratch scratch("startup-idle");
  auto server = zelkon::fake_remote::FakeRemote::start(
      {.root = scratch.root() / "remote", .api_key = std::string(kApiKey)});
  if (!server) {
    std::fprintf(stderr, "startup_bench: stand-in server: %s\n", server.error().c_str());
    return std::nullopt;
  }
  if (!write_relationships(scratch, (*server)->base_url(), kIdleRelationships)) return std::nullopt;
  Instance instance(scratch);
  if (!instance.wait_until_listening()) return std::nullopt;
  // Every relationship's listener holds its event stream before the idle time starts.
  if (!(*server)->wait_for_event_subscribers(kIdleRelationships, std::chrono::seconds(30))) {
    std::fputs("startup_bench: the relationships did not all follow the event stream\n", stderr);
    return std::nullopt;
  }
  return idle_cpu_ms(instance.pid(), seconds);
}

}  // namespace

int main() {
  const int starts = std::max(1, env_int("ZELKON_BENCH_STARTS", 5));
  const int idle_seconds = std::max(1, env_int("ZELKON_BENCH_IDLE_SECONDS", 120));
  const int wrk_seconds = std::max(1, env_int("ZELKON_BENCH_WRK_SECONDS", 10));

  const Runs floor_times = floor_runs();
  const double floor = floor_times.median;
  fmt::print(
      "the floor, a C program that starts, prints a line and ends: min {:.1f} ms, median {:.1f} "
      "ms\n",
      floor_times.min, floor);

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
      "max {:.1f} ms; the floor {:.1f} ms (goal: within {:.0f} ms)\n",
      starts, listening_ms.front(), listening_ms[listening_ms.size() / 2], listening_ms.back(),
      floor, kGoalListeningMs);
  fmt::print("resident memory after start: max {:.1f} MiB (goal: under {:.0f} MiB)\n",
             *std::max_element(resident.begin(), resident.end()), kGoalResidentMiB);

  Scratch scratch("startup");
  Instance instance(scratch);
  auto listening = instance.wait_until_listening();
  if (!listening) {
    std::fputs("startup_bench: the instance did not report its address\n", stderr);
    return 1;
  }
  const std::pair<const char*, std::vector<std::string>> commands[] = {
      {"--version", {client_binary(), "--version"}},
      {"status against the running instance",
       {client_binary(), "status", "--host", listening->second}},
  };
  for (const auto& [name, args] : commands) {
    if (auto ms = time_runs(args, kCommandRuns)) {
      fmt::print(
          "{} over {} runs: min {:.1f} ms, median {:.1f} ms, {:.1f} ms above the floor's "
          "median (goal: under {:.0f} ms)\n",
          name, kCommandRuns, ms->min, ms->median, ms->median - floor, kGoalCommandMs);
    } else {
      fmt::print("{}: no figure, a run failed\n", name);
    }
  }
  const double per_minute = 60.0 / idle_seconds;
  const double used = idle_cpu_ms(instance.pid(), idle_seconds) * per_minute;
  fmt::print(
      "CPU used while idle for {} s with no relationships: {:.1f} ms a minute (goal: none)\n",
      idle_seconds, used);
  fmt::print("resident memory after the idle period: {:.1f} MiB\n", resident_mib(instance.pid()));
  if (auto with = idle_cpu_with_relationships(idle_seconds)) {
    const double with_per_minute = *with * per_minute;
    // A floor of 0.1 ms keeps the ratio finite when the instance without any used none.
    fmt::print(
        "CPU used while idle for {} s with {} relationships following the server's events: "
        "{:.1f} ms a minute, {:.1f}x the figure without (goal: within {:.0f}x)\n",
        idle_seconds, kIdleRelationships, with_per_minute, with_per_minute / std::max(used, 0.1),
        kGoalIdleRatio);
  } else {
    fmt::print("CPU used while idle with {} relationships: no figure (see above)\n",
               kIdleRelationships);
  }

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

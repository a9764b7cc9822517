// File routes of the real executable against the stand-in server in this process:
//   - wrk on GET /api/v1/browse/{id} (a page of remote entries) beside GET /api/v1/status, with
//     each stored record count, to show the browse cost against the number of records;
//   - a large file through GET /api/v1/files/{id}/... from the remote beside curl fetching it
//     straight from the stand-in, and with ?source=local beside cat, with the instance's peak
//     resident memory.
//
// Environment: ZELKON_BENCH_RECORDS (comma-separated counts, default "10000,100000"),
// ZELKON_BENCH_ENTRIES (default 100), ZELKON_BENCH_WRK_SECONDS (default 5),
// ZELKON_BENCH_FILE_MIB (default 1024).
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "model/config.h"
#include "process_util.h"
#include "state/state_store.h"
#include "state/sync_records.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRelationshipId = "1d1d1d1d-0000-4000-8000-00000000000b";
constexpr double kGoalBrowseRatio = 3.0;
constexpr double kGoalTransferRatio = 0.8;
constexpr double kGoalPeakMiB = 64;

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::max(1, std::atoi(text));
}

std::vector<int> env_counts(const char* name, std::vector<int> fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  std::vector<int> counts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) counts.push_back(std::max(0, std::atoi(part.c_str())));
  return counts;
}

std::string run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) output += buf.data();
  ::pclose(pipe);
  return output;
}

std::optional<double> wrk_rps(const std::string& url, int seconds) {
  const std::string output = run(fmt::format("wrk -t2 -c16 -d{}s '{}' 2>&1", seconds, url));
  const auto at = output.find("Requests/sec:");
  if (at == std::string::npos || output.find("Non-2xx") != std::string::npos) {
    std::fputs(output.c_str(), stderr);
    return std::nullopt;
  }
  return std::stod(output.substr(at + 13));
}

// Seconds taken by a shell command, or none when it failed.
std::optional<double> timed(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double status_kib(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stod(line.substr(field.size()));
  return -1;
}

class Instance {
 public:
  Instance(const fs::path& root, const fs::path& config, const fs::path& database) {
    log_ = root / "instance.log";
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("HOME=" + root.string());
    env.push_back("XDG_CONFIG_HOME=" + root.string());
    env.push_back("XDG_DATA_HOME=" + root.string());
    env.push_back("ZELKON_LOG=warn");
    pid_ = zelkon::test_support::spawn_process(
        {ZELKON_CLIENT_BINARY, "start", "--headless", "--port", "0", "--config", config.string(),
         "--database", database.string()},
        std::move(env), fd, fd);
    ::close(fd);
  }
  ~Instance() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // The bound "127.0.0.1:PORT".
  std::optional<std::string> address() const {
    const std::string marker = "listening on ";
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      std::ifstream in(log_);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto at = text.find(marker);
      if (at != std::string::npos) {
        auto end = text.find_first_of(" \r\n", at + marker.size());
        if (end != std::string::npos)
          return text.substr(at + marker.size(), end - at - marker.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  pid_t pid() const { return pid_; }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

void write_config(const fs::path& file, const std::string& remote_url, const fs::path& local) {
  zelkon::model::ClientConfig config;
  zelkon::model::RemoteConnection connection;
  connection.id = "0c0c0c0c-0000-4000-8000-00000000000a";
  connection.name = "stand-in";
  connection.url = remote_url;
  connection.auth_type = zelkon::model::AuthType::kNone;
  config.connections.push_back(connection);
  zelkon::model::SyncRelationship relationship;
  relationship.id = std::string(kRelationshipId);
  relationship.name = "docs";
  relationship.remote_connection_id = connection.id;
  relationship.remote_path = "/docs/";
  relationship.local_path = local.string();
  relationship.enabled = false;
  config.relationships.push_back(relationship);
  std::ofstream(file, std::ios::trunc) << zelkon::config::config_to_yaml(config);
}

// `count` stored records: one per listed entry, the rest for files elsewhere in the tree.
bool seed_records(const fs::path& database, int count, int entries) {
  auto store = zelkon::state::StateStore::open(database.string());
  if (!store) return false;
  for (int i = 0; i < count; ++i) {
    zelkon::model::FileSyncMeta record;
    record.path = i < entries ? fmt::format("/docs/entry-{:04}.txt", i)
                              : fmt::format("/docs/deep/{}/file-{}.txt", i % 97, i);
    record.sync_status = zelkon::model::FileSyncStatus::kSynced;
    if (!zelkon::state::put_file_sync_meta(*store, kRelationshipId, record)) return false;
  }
  return true;
}

void bench_browse(const fs::path& root, const std::string& remote_url, int records, int entries,
                  int seconds) {
  const fs::path dir = root / fmt::format("records-{}", records);
  fs::create_directories(dir / "local");
  write_config(dir / "config.yaml", remote_url, dir / "local");
  const auto seed_start = Clock::now();
  if (!seed_records(dir / "state.zelkon", records, entries)) {
    fmt::print("browse with {} records: seeding the state database failed\n", records);
    return;
  }
  fmt::print("seeded {} records in {:.1f} s\n", records,
             std::chrono::duration<double>(Clock::now() - seed_start).count());
  Instance instance(dir, dir / "config.yaml", dir / "state.zelkon");
  auto address = instance.address();
  if (!address) {
    fmt::print("browse with {} records: the instance did not start\n", records);
    return;
  }
  auto status = wrk_rps(fmt::format("http://{}/api/v1/status", *address), seconds);
  auto browse = wrk_rps(
      fmt::format("http://{}/api/v1/browse/{}?limit={}", *address, kRelationshipId, entries),
      seconds);
  if (!status || !browse) {
    fmt::print("browse with {} records: no wrk figure\n", records);
    return;
  }
  const double ratio = *status / *browse;
  fmt::print(
      "records {:>7}: GET /status {:>8.0f} req/s, GET /browse ({} entries) {:>8.0f} req/s, "
      "status/browse {:.2f} (goal <= {:.0f}) {}\n",
      records, *status, entries, *browse, ratio, kGoalBrowseRatio,
      ratio <= kGoalBrowseRatio ? "ok" : "MISSED");
}

void bench_transfer(const fs::path& root, const std::string& remote_url,
                    const fs::path& remote_root, int mib) {
  const fs::path dir = root / "transfer";
  fs::create_directories(dir / "local");
  write_config(dir / "config.yaml", remote_url, dir / "local");
  // Sparse files: the bench measures the passing on, not the disk.
  const fs::path remote_file = remote_root / "docs" / "large.bin";
  const fs::path local_file = dir / "local" / "local-large.bin";
  fs::resize_file(remote_file, static_cast<std::uintmax_t>(mib) << 20);
  { std::ofstream(local_file); }
  fs::resize_file(local_file, static_cast<std::uintmax_t>(mib) << 20);

  Instance instance(dir, dir / "config.yaml", dir / "state.zelkon");
  auto address = instance.address();
  if (!address) {
    fmt::print("transfer: the instance did not start\n");
    return;
  }
  const double rss_before = status_kib(instance.pid(), "VmRSS:") / 1024;
  auto direct = timed(fmt::format("curl -sf -o /dev/null '{}/files/docs/large.bin'", remote_url));
  auto through = timed(fmt::format("curl -sf -o /dev/null 'http://{}/api/v1/files/{}/large.bin'",
                                   *address, kRelationshipId));
  const double peak_remote = status_kib(instance.pid(), "VmHWM:") / 1024;
  auto cat = timed(fmt::format("cat '{}' > /dev/null", local_file.string()));
  auto local = timed(
      fmt::format("curl -sf -o /dev/null 'http://{}/api/v1/files/{}/local-large.bin?source=local'",
                  *address, kRelationshipId));
  const double peak_local = status_kib(instance.pid(), "VmHWM:") / 1024;
  if (!direct || !through || !cat || !local) {
    fmt::print("transfer: a transfer failed\n");
    return;
  }
  auto line = [&](const char* what, double base, double ours, const char* base_name) {
    const double ratio = base / ours;
    fmt::print(
        "{} {} MiB: {} {:.0f} MiB/s, through the client {:.0f} MiB/s, ratio {:.2f} (goal >= "
        "{:.1f}) {}\n",
        what, mib, base_name, mib / base, mib / ours, ratio, kGoalTransferRatio,
        ratio >= kGoalTransferRatio ? "ok" : "MISSED");
  };
  line("GET /files from the remote,", *direct, *through, "curl from the stand-in");
  line("GET /files ?source=local,", *cat, *local, "cat");
  fmt::print(
      "instance resident memory: {:.1f} MiB before, peak {:.1f} MiB after the remote transfer, "
      "{:.1f} MiB after the local one (goal < {:.0f}) {}\n",
      rss_before, peak_remote, peak_local, kGoalPeakMiB,
      peak_local < kGoalPeakMiB ? "ok" : "MISSED");
}

}  // namespace

int main() {
  if (run("command -v wrk").empty() || run("command -v curl").empty()) {
    fmt::print("files_routes_bench: skipped, wrk and curl are needed\n");
    return 0;
  }
  std::string pattern = (fs::temp_directory_path() / "zelkon-files-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  const int entries = env_int("ZELKON_BENCH_ENTRIES", 100);
  {
    zelkon::fake_remote::Options options;
    options.root = root / "remote";
    fs::create_directories(options.root / "docs");
    for (int i = 0; i < entries; ++i)
      std::ofstream(options.root / "docs" / fmt::format("entry-{:04}.txt", i)) << "x";
    auto remote = zelkon::fake_remote::FakeRemote::start(options);
    if (!remote) {
      fmt::print("files_routes_bench: the stand-in did not start: {}\n", remote.error());
      return 1;
    }
    const int seconds = env_int("ZELKON_BENCH_WRK_SECONDS", 5);
    for (int records : env_counts("ZELKON_BENCH_RECORDS", {10'000, 100'000}))
      bench_browse(root, (*remote)->base_url(), records, entries, seconds);
    bench_transfer(root, (*remote)->base_url(), options.root,
                   env_int("ZELKON_BENCH_FILE_MIB", 1024));
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}

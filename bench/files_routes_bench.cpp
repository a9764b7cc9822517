// File routes of the real executable against the stand-in server in this process:
//   - wrk on GET /api/v1/browse/{id} (a page of remote entries, one in ten a folder whose status
//     comes from the records below it) beside GET /api/v1/status, with each stored record count,
//     to show the browse cost against the number of records;
//   - a large file through GET /api/v1/files/{id}/... from the remote beside curl fetching it
//     straight from the stand-in, and with ?source=local beside cat, with the instance's peak
//     resident memory;
//   - a large file through PUT /api/v1/files/{id}/... beside curl putting it to the stand-in,
//     with the instance's peak resident memory.
//
// Environment: ZELKON_BENCH_RECORDS (comma-separated counts, default "10000,100000"),
// ZELKON_BENCH_ENTRIES (default 100), ZELKON_BENCH_WRK_SECONDS (default 5),
// ZELKON_BENCH_FILE_MIB (default 1024), ZELKON_BENCH_UPLOAD_MIB (default 1024),
// ZELKON_BENCH_PARTS (comma-separated of browse, transfer, upload; default all three).
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "fake_remote.h"
#include "headless_instance.h"
#include "model/config.h"
#include "state/state_store.h"
#include "state/sync_records.h"

namespace {

using zelkon::bench::Clock;
using zelkon::bench::command_output;
using zelkon::bench::cpu_ms;
using zelkon::bench::env_int;
using zelkon::bench::Instance;
using zelkon::bench::Scratch;
namespace fs = std::filesystem;

constexpr std::string_view kRelationshipId = "1d1d1d1d-0000-4000-8000-00000000000b";
constexpr double kGoalBrowseRatio = 3.0;
constexpr double kGoalTransferRatio = 0.8;
constexpr double kGoalPeakMiB = 64;
constexpr double kGoalUploadPeakMiB = 32;

std::vector<int> env_counts(const char* name, std::vector<int> fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  std::vector<int> counts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) counts.push_back(std::max(0, std::atoi(part.c_str())));
  return counts;
}

// Whether ZELKON_BENCH_PARTS names `part` (all parts run when it is unset).
bool part_chosen(std::string_view part) {
  const char* text = std::getenv("ZELKON_BENCH_PARTS");
  if (text == nullptr || *text == '\0') return true;
  std::istringstream in(text);
  for (std::string name; std::getline(in, name, ',');)
    if (name == part) return true;
  return false;
}

std::optional<double> wrk_rps(const std::string& url, int seconds) {
  const std::string output =
      command_output(fmt::format("wrk -t2 -c16 -d{}s '{}' 2>&1", seconds, url));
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

// The listed page: one entry in ten is a folder.
bool is_folder(int entry) { return entry % 10 == 9; }
std::string entry_name(int entry) {
  return is_folder(entry) ? fmt::format("folder-{:04}", entry)
                          : fmt::format("entry-{:04}.txt", entry);
}

// `count` stored records: one per listed file, the rest below the listed folders, so that each
// folder's status stands on a share of every record.
bool seed_records(const fs::path& database, int count, int entries) {
  auto store = zelkon::state::StateStore::open(database.string());
  if (!store) return false;
  std::vector<int> folders;
  for (int e = 0; e < entries; ++e)
    if (is_folder(e)) folders.push_back(e);
  std::vector<zelkon::model::FileSyncMeta> batch;
  for (int i = 0; i < count; ++i) {
    zelkon::model::FileSyncMeta record;
    if (i < entries && !is_folder(i))
      record.path = "/docs/" + entry_name(i);
    else
      record.path = fmt::format("/docs/{}/sub-{}/file-{}.txt",
                                entry_name(folders[i % folders.size()]), i % 97, i);
    record.content_hash = std::string(64, '0');
    record.sync_status = zelkon::model::FileSyncStatus::kSynced;
    batch.push_back(std::move(record));
    if (batch.size() == 2000 || i + 1 == count) {
      if (!zelkon::state::put_file_sync_metas(*store, kRelationshipId, batch)) return false;
      batch.clear();
    }
  }
  return true;
}

void bench_browse(const std::string& remote_url, int records, int entries, int seconds) {
  Scratch scratch("files-browse");
  scratch.extra_env["ZELKON_LOG"] = "warn,zelkon_client=info";  // the "listening on" line
  const fs::path& dir = scratch.root();
  fs::create_directories(dir / "local");
  write_config(dir / "config.yaml", remote_url, dir / "local");
  const auto seed_start = Clock::now();
  if (!seed_records(dir / "state.zelkon", records, entries)) {
    fmt::print("browse with {} records: seeding the state database failed\n", records);
    return;
  }
  fmt::print("seeded {} records in {:.1f} s\n", records,
             std::chrono::duration<double>(Clock::now() - seed_start).count());
  Instance instance(scratch);
  auto listening = instance.wait_until_listening();
  if (!listening) {
    fmt::print("browse with {} records: the instance did not start\n", records);
    return;
  }
  const std::string& address = listening->second;
  const std::string browse_url =
      fmt::format("http://{}/api/v1/browse/{}?limit={}", address, kRelationshipId, entries);
  auto first = timed(fmt::format("curl -sf -o /dev/null '{}'", browse_url));
  auto status = wrk_rps(fmt::format("http://{}/api/v1/status", address), seconds);
  auto browse = wrk_rps(browse_url, seconds);
  // The remote listing each page stands on, straight from the stand-in: the floor of the cost.
  auto listing = wrk_rps(fmt::format("{}/files/docs/?limit={}", remote_url, entries), seconds);
  if (!first || !status || !browse || !listing) {
    fmt::print("browse with {} records: no figure\n", records);
    return;
  }
  const double ratio = *status / *browse;
  fmt::print(
      "records {:>7}: first page {:.0f} ms; GET /status {:>8.0f} req/s, GET /browse ({} entries, "
      "{} folders) {:>8.0f} req/s, status/browse {:.2f} (goal <= {:.0f}) {}; the stand-in's "
      "own listing {:.0f} req/s, browse/listing {:.2f}\n",
      records, *first * 1000, *status, entries, entries / 10, *browse, ratio, kGoalBrowseRatio,
      ratio <= kGoalBrowseRatio ? "ok" : "MISSED", *listing, *browse / *listing);
}

void bench_transfer(const std::string& remote_url, const fs::path& remote_root, int mib) {
  Scratch scratch("files-transfer");
  scratch.extra_env["ZELKON_LOG"] = "warn,zelkon_client=info";  // the "listening on" line
  const fs::path& dir = scratch.root();
  fs::create_directories(dir / "local");
  write_config(dir / "config.yaml", remote_url, dir / "local");
  // Sparse files: the bench measures the passing on, not the disk.
  const fs::path remote_file = remote_root / "docs" / "large.bin";
  const fs::path local_file = dir / "local" / "local-large.bin";
  std::ofstream(remote_file).close();
  fs::resize_file(remote_file, static_cast<std::uintmax_t>(mib) << 20);
  std::ofstream(local_file).close();
  fs::resize_file(local_file, static_cast<std::uintmax_t>(mib) << 20);

  Instance instance(scratch);
  auto listening = instance.wait_until_listening();
  if (!listening) {
    fmt::print("transfer: the instance did not start\n");
    return;
  }
  const std::string& address = listening->second;
  const double rss_before = status_kib(instance.pid(), "VmRSS:") / 1024;
  auto direct = timed(fmt::format("curl -sf -o /dev/null '{}/files/docs/large.bin'", remote_url));
  auto through = timed(fmt::format("curl -sSf -o /dev/null 'http://{}/api/v1/files/{}/large.bin'",
                                   address, kRelationshipId));
  const double peak_remote = status_kib(instance.pid(), "VmHWM:") / 1024;
  auto cat = timed(fmt::format("cat '{}' > /dev/null", local_file.string()));
  auto local = timed(
      fmt::format("curl -sf -o /dev/null 'http://{}/api/v1/files/{}/local-large.bin?source=local'",
                  address, kRelationshipId));
  const double peak_local = status_kib(instance.pid(), "VmHWM:") / 1024;
  fs::remove(remote_file);
  if (!direct || !through || !cat || !local) {
    fmt::print("transfer: a transfer failed (curl {}, through {}, cat {}, local {})\n",
               direct.has_value(), through.has_value(), cat.has_value(), local.has_value());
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

// A file uploaded through PUT /api/v1/files/{id}/... (the file browser's upload) beside curl
// putting it straight to the stand-in, in one run, with the instance's peak resident memory: the
// body passes through, so the instance holds a bounded piece of it whatever its length.
void bench_upload(const std::string& remote_url, const fs::path& remote_root, int mib) {
  Scratch scratch("files-upload");
  scratch.extra_env["ZELKON_LOG"] = "warn,zelkon_client=info";  // the "listening on" line
  const fs::path& dir = scratch.root();
  fs::create_directories(dir / "local");
  write_config(dir / "config.yaml", remote_url, dir / "local");
  const fs::path source = dir / "upload.bin";
  std::ofstream(source).close();
  fs::resize_file(source, static_cast<std::uintmax_t>(mib) << 20);

  Instance instance(scratch);
  auto listening = instance.wait_until_listening();
  if (!listening) {
    fmt::print("upload: the instance did not start\n");
    return;
  }
  const std::string& address = listening->second;
  const double rss_before = status_kib(instance.pid(), "VmRSS:") / 1024;
  // Each way twice, in turn and then in the other order, and the faster of each kept: the
  // stand-in holds a whole body and then writes it out, so the transfer after another finds
  // the disk still busy with the one before.
  const fs::path answer = dir / "through-answer.txt";  // when the client refuses, it says why
  const auto send_direct = [&] {
    return timed(fmt::format("curl -sf -o /dev/null -T '{}' '{}/files/docs/upload-direct.bin'",
                             source.string(), remote_url));
  };
  const fs::path arrival = remote_root / "docs" / "upload-through.bin";
  const auto send_through = [&]() -> std::optional<double> {
    std::error_code ignored;
    fs::remove(arrival, ignored);  // what arrives is this transfer's, not the one before
    auto took = timed(fmt::format(
        "curl -sS --fail-with-body -o '{}' -T '{}' 'http://{}/api/v1/files/{}/upload-through.bin'",
        answer.string(), source.string(), address, kRelationshipId));
    std::error_code missing;
    const auto arrived = fs::file_size(arrival, missing);
    if (took && !missing && arrived == static_cast<std::uintmax_t>(mib) << 20) return took;
    std::ifstream said(answer);
    const std::string text((std::istreambuf_iterator<char>(said)),
                           std::istreambuf_iterator<char>());
    fmt::print("upload: the transfer through the client failed ({} bytes arrived): {}\n",
               missing ? 0 : arrived, text);
    return std::nullopt;
  };
  const auto faster = [](std::optional<double> a, std::optional<double> b) {
    return a && b ? std::optional(std::min(*a, *b)) : std::nullopt;
  };
  const auto direct_first = send_direct();
  const double cpu_before = cpu_ms(instance.pid());
  const auto through_first = send_through();
  const auto through_second = send_through();
  const double cpu_seconds = (cpu_ms(instance.pid()) - cpu_before) / 1000;
  const auto direct_second = send_direct();
  const auto direct = faster(direct_first, direct_second);
  const auto through = faster(through_first, through_second);
  const double peak = status_kib(instance.pid(), "VmHWM:") / 1024;
  std::error_code ignored;
  fs::remove(remote_root / "docs" / "upload-direct.bin", ignored);
  fs::remove(arrival, ignored);
  if (!direct || !through) {
    fmt::print("upload: a transfer failed (curl {}, through the client {})\n", direct.has_value(),
               through.has_value());
    return;
  }
  const double ratio = *direct / *through;
  fmt::print(
      "PUT /files {} MiB: curl to the stand-in {:.0f} MiB/s, through the client {:.0f} MiB/s, "
      "ratio {:.2f} (goal >= {:.1f}) {}\n",
      mib, mib / *direct, mib / *through, ratio, kGoalTransferRatio,
      ratio >= kGoalTransferRatio ? "ok" : "MISSED");
  fmt::print("instance resident memory: {:.1f} MiB before, peak {:.1f} MiB (goal < {:.0f}) {}\n",
             rss_before, peak, kGoalUploadPeakMiB, peak < kGoalUploadPeakMiB ? "ok" : "MISSED");
  // What the instance itself spends: a slow stand-in or a busy machine shows in the ratio, not
  // here.
  fmt::print("instance CPU for the two uploads through it: {:.1f} s ({:.2f} s per GiB)\n",
             cpu_seconds, cpu_seconds / (2.0 * mib / 1024));
}

}  // namespace

int main() {
  if (command_output("command -v wrk").empty() || command_output("command -v curl").empty()) {
    fmt::print("files_routes_bench: skipped, wrk and curl are needed\n");
    return 0;
  }
  Scratch scratch("files-remote");
  const int entries = std::max(10, env_int("ZELKON_BENCH_ENTRIES", 100));
  zelkon::fake_remote::Options options;
  options.root = scratch.root() / "remote";
  fs::create_directories(options.root / "docs");
  for (int i = 0; i < entries; ++i) {
    const fs::path entry = options.root / "docs" / entry_name(i);
    if (is_folder(i)) {
      fs::create_directories(entry);
      std::ofstream(entry / "inside.txt") << "x";
    } else {
      std::ofstream(entry) << "x";
    }
  }
  auto remote = zelkon::fake_remote::FakeRemote::start(options);
  if (!remote) {
    fmt::print("files_routes_bench: the stand-in did not start: {}\n", remote.error());
    return 1;
  }
  const int seconds = std::max(1, env_int("ZELKON_BENCH_WRK_SECONDS", 5));
  if (part_chosen("browse"))
    for (int records : env_counts("ZELKON_BENCH_RECORDS", {10'000, 100'000}))
      bench_browse((*remote)->base_url(), std::max(records, entries), entries, seconds);
  if (part_chosen("transfer"))
    bench_transfer((*remote)->base_url(), options.root,
                   std::max(1, env_int("ZELKON_BENCH_FILE_MIB", 1024)));
  if (part_chosen("upload"))
    bench_upload((*remote)->base_url(), options.root,
                 std::max(1, env_int("ZELKON_BENCH_UPLOAD_MIB", 1024)));
  return 0;
}

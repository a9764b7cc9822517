// The stand-in server's database statistics. The figures move with every statistics request,
// so that a view polling them sees its charts grow and its gauges change level: the disk usage
// walks through the normal, warning and danger bands in turn.
#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "fake_remote_impl.h"

namespace zelkon::fake_remote {
namespace {

constexpr std::array<double, 3> kDiskUsage = {42.5, 80.0, 95.5};

nlohmann::json rate(double per_minute) { return {{"1m", per_minute}}; }

}  // namespace

void FakeRemoteImpl::stats(httplib::Response& res) {
  // This request is recorded already, so the first answer is poll number 1.
  std::uint64_t polls = 0;
  std::size_t request_count = 0;
  {
    std::lock_guard lock(script_mu_);
    request_count = requests_.size();
    for (const auto& request : requests_) {
      if (request.method == "GET" && request.path == "/system/stats") ++polls;
    }
  }
  std::lock_guard lock(tree_mu_);
  auto root = tree_.resolve("/");
  const auto files = tree_.files_under(*root);
  std::uint64_t bytes = 0;
  std::set<std::string> directories;
  for (const auto& [path, content] : files) {
    bytes += content.size();
    for (auto slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      directories.insert(path.substr(0, slash));
    }
  }
  const std::uint64_t file_count = files.size();
  const double step = static_cast<double>(polls);
  nlohmann::json body = {
      // The plain figures that end-to-end tests of the proxy read.
      {"files", file_count},
      {"bytes", bytes},
      {"requests", request_count},
      {"identity",
       {{"version", "0.9.0-stand-in"},
        {"database_path", root->local.string()},
        {"uptime_seconds", 3600 + 15 * polls},
        {"hash_algorithm", "blake3"}}},
      {"counts",
       {{"files", file_count},
        {"directories", directories.size()},
        {"symlinks", 0},
        {"chunks", 2 * file_count + polls},
        {"snapshots", polls / 2},
        {"forks", 0}}},
      {"sizes",
       {{"disk_total", 2 * bytes + 4096 * polls},
        {"logical_data", bytes},
        {"chunk_data", bytes + 512 * polls},
        {"dedup_savings", 256 * polls},
        {"void_space", 1024 * (polls % 4)}}},
      {"throughput",
       {{"writes_per_sec", rate(1.5 + step)},
        {"reads_per_sec", rate(12.0 + 2.5 * step)},
        {"bytes_written_per_sec", rate(2048.0 * step)},
        {"bytes_read_per_sec", rate(65536.0 + 1024.0 * step)}}},
      {"health",
       {{"disk_usage_percent", kDiskUsage[(polls + kDiskUsage.size() - 1) % kDiskUsage.size()]},
        {"dedup_hit_rate", 12.5 + step},
        {"write_buffer_depth", polls % 3}}},
  };
  answer_json(res, 200, body);
}

}  // namespace zelkon::fake_remote

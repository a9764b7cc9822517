// File versions, deleted files and snapshots of the stand-in server.
#include "fake_remote_records.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "fake_remote_tree.h"

namespace zelkon::fake_remote {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool path_is_under(const std::string& path, const std::string& folder) {
  std::string base = folder;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() || path == base || path.starts_with(base + "/");
}

void RemoteHistory::record_version(const std::string& path, const std::string& bytes) {
  versions_[path].push_back(
      Version{fmt::format("v-{}", next_id_++), blake3_hex(bytes), bytes.size(), now_ms()});
}

void RemoteHistory::record_deleted(const std::string& path, std::string bytes) {
  deleted_[path] = Deleted{std::move(bytes), now_ms()};
}

std::optional<std::string> RemoteHistory::take_deleted(const std::string& path) {
  auto it = deleted_.find(path);
  if (it == deleted_.end()) return std::nullopt;
  std::string bytes = std::move(it->second.bytes);
  deleted_.erase(it);
  return bytes;
}

nlohmann::json RemoteHistory::history_json(const std::string& path) const {
  nlohmann::json history = nlohmann::json::array();
  if (auto it = versions_.find(path); it != versions_.end()) {
    for (auto v = it->second.rbegin(); v != it->second.rend(); ++v) {
      history.push_back({{"version_id", v->id},
                         {"path", path},
                         {"hash", v->hash},
                         {"size", v->size},
                         {"created_at", v->created_at}});
    }
  }
  return {{"path", path}, {"history", std::move(history)}};
}

nlohmann::json RemoteHistory::deleted_json(const std::string& folder) const {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& [path, deleted] : deleted_) {
    if (!path_is_under(path, folder)) continue;
    items.push_back({{"path", path},
                     {"name", path.substr(path.rfind('/') + 1)},
                     {"size", deleted.bytes.size()},
                     {"deleted_at", deleted.deleted_at}});
  }
  return {{"items", std::move(items)}};
}

nlohmann::json RemoteHistory::create_snapshot(const std::string& name,
                                              std::map<std::string, std::string> files) {
  Snapshot snapshot{fmt::format("snap-{}", next_id_++), name, now_ms(), std::move(files)};
  nlohmann::json out = {{"id", snapshot.id},
                        {"name", snapshot.name},
                        {"created_at", snapshot.created_at},
                        {"file_count", snapshot.files.size()}};
  snapshots_.push_back(std::move(snapshot));
  return out;
}

nlohmann::json RemoteHistory::snapshots_json() const {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& s : snapshots_) {
    items.push_back({{"id", s.id},
                     {"name", s.name},
                     {"created_at", s.created_at},
                     {"file_count", s.files.size()}});
  }
  return {{"items", std::move(items)}};
}

const std::map<std::string, std::string>* RemoteHistory::snapshot_files(
    const std::string& id) const {
  for (const auto& s : snapshots_) {
    if (s.id == id) return &s.files;
  }
  return nullptr;
}

}  // namespace zelkon::fake_remote

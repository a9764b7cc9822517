// File versions, deleted files and snapshots of the stand-in server.
#include "fake_remote_records.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "fake_remote_tree.h"

namespace zelkon::fake_remote {

// Keeps the bytes of deleted files and whole copies of the tree's files per snapshot in memory,
// and renders both as JSON listings. A deletion enters a map keyed by path and leaves it when
// taken. Snapshots are only appended, so the vector's order is creation order, and the history
// listing relies on that when it compares neighbours. Versions have no store of their own: one is
// a path looked up in a snapshot's file map. Times are wall clock milliseconds since the epoch.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool path_is_under(const std::string& path, const std::string& folder) {
  std::string base = folder;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The slash added to the base keeps "/ab" from counting as below "/a". A folder of "/" was
  // trimmed to an empty base, which holds every path.
  return base.empty() || path == base || path.starts_with(base + "/");
}

void RemoteHistory::record_deleted(const std::string& path, std::string bytes) {
  // A second deletion of the same path replaces the first one's bytes and time, so only the latest
  // can be taken back.
  deleted_[path] = Deleted{std::move(bytes), now_ms()};
}

std::optional<std::string> RemoteHistory::take_deleted(const std::string& path) {
  auto it = deleted_.find(path);
  if (it == deleted_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the entry that `it` points to.
  std::string bytes = std::move(it->second.bytes);
  deleted_.erase(it);
  return bytes;
}

nlohmann::json RemoteHistory::history_json(const std::string& path) const {
  nlohmann::json history = nlohmann::json::array();
  // Points into the previous snapshot's map, or is null when the path was absent there.
  const std::string* before = nullptr;
  for (const auto& s : snapshots_) {
    auto it = s.files.find(path);
    const std::string* now = it == s.files.end() ? nullptr : &it->second;
    // Two snapshots own separate strings, so equal pointers mean the path is absent from both;
    // otherwise the contents decide.
    if (now == before || (now && before && *now == *before)) {
      before = now;
      continue;
    }
    // For a path that is absent, "a", "a", "b", absent over five snapshots, this gives added at
    // the second, modified at the fourth and deleted at the fifth.
    const char* change = !before ? "added" : !now ? "deleted" : "modified";
    nlohmann::json record = {{"snapshot", s.name},
                             {"id", s.id},
                             {"timestamp", s.created_at},
                             {"change_type", change},
                             {"path", path},
                             {"size", now ? now->size() : 0},
                             {"content_type", nullptr},
                             {"content_hash", nullptr}};
    if (now) {
      record["content_type"] = content_type_for_name(path.substr(path.rfind('/') + 1));
      record["content_hash"] = blake3_hex(*now);
    }
    // The walk runs from oldest to newest, so inserting at the front puts the newest first.
    history.insert(history.begin(), std::move(record));
    before = now;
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
  // Moved only after the reply has been built from it.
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
    // Points into a vector element, so it holds only until the next create_snapshot, whose
    // push_back may reallocate.
    if (s.id == id) return &s.files;
  }
  return nullptr;
}

std::optional<std::string> RemoteHistory::version_bytes(const std::string& path,
                                                        const std::string& id) const {
  const auto* files = snapshot_files(id);
  if (!files) return std::nullopt;
  auto it = files->find(path);
  if (it == files->end()) return std::nullopt;
  return it->second;
}

}  // namespace zelkon::fake_remote

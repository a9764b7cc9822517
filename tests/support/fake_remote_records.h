// What the stand-in server keeps beside its file tree: file versions, deleted files and
// snapshots. Not thread-safe; the server serialises calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelkon::fake_remote {

std::int64_t now_ms();

// True when `path` is `folder` or lies below it ("/" holds everything).
bool path_is_under(const std::string& path, const std::string& folder);

class RemoteHistory {
 public:
  void record_deleted(const std::string& path, std::string bytes);
  // The content of a deleted file, forgotten as deleted once taken.
  std::optional<std::string> take_deleted(const std::string& path);

  // A file's versions as the server lists them: one record per snapshot in which the file
  // changed (added, modified or deleted since the snapshot before), newest first, each named
  // by its snapshot, so that its id is what a restore and a version read take.
  nlohmann::json history_json(const std::string& path) const;
  nlohmann::json deleted_json(const std::string& folder) const;

  nlohmann::json create_snapshot(const std::string& name, std::map<std::string, std::string> files);
  nlohmann::json snapshots_json() const;
  const std::map<std::string, std::string>* snapshot_files(const std::string& id) const;
  // The content of a file in a snapshot, by the snapshot's id; none when either is unknown.
  std::optional<std::string> version_bytes(const std::string& path, const std::string& id) const;

 private:
  struct Deleted {
    std::string bytes;
    std::int64_t deleted_at = 0;
  };
  struct Snapshot {
    std::string id;
    std::string name;
    std::int64_t created_at = 0;
    std::map<std::string, std::string> files;
  };
  std::uint64_t next_id_ = 1;
  std::map<std::string, Deleted> deleted_;
  std::vector<Snapshot> snapshots_;
};

}  // namespace zelkon::fake_remote

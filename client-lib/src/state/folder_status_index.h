// The worst sync status below each folder of a relationship, kept in memory so that a folder in
// the file browser costs a look-up instead of a read of every record of the relationship.
//
// A relationship's index is built from its stored records the first time one of its folders is
// asked about, then kept true by every write of a record: sync_records.cpp tells it after each
// store and delete, and drops a relationship's index after a clear or a write that failed (the
// document may or may not have changed). The database belongs to this process alone (the
// instance lock) and every record is written through sync_records.cpp, so no change escapes it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/api_error.h"
#include "model/state_documents.h"

namespace zelkon::state {

class FolderStatusIndex {
 public:
  using PathDigest = std::array<std::uint8_t, 32>;
  // One stored record: the digest its document is named by, its path and its status.
  struct Entry {
    PathDigest digest{};
    std::string path;
    model::FileSyncStatus status = model::FileSyncStatus::kSynced;
  };
  // Every stored record of one relationship.
  using Loader = std::function<std::expected<std::vector<Entry>, ApiError>()>;

  // The worst status (error, then pending_push, then pending_pull, then synced) of the records
  // whose path starts with "<folder>/", none when there is none. `folder` has no trailing "/".
  // The first question about a relationship calls `load` (outside the lock; others asking
  // meanwhile wait for it); its error is returned and nothing is kept.
  std::expected<std::optional<model::FileSyncStatus>, ApiError> worst_below(
      std::string_view relationship_id, std::string_view folder, const Loader& load);

  // The record named by `digest` was stored with this path and status.
  void stored(std::string_view relationship_id, const PathDigest& digest, std::string_view path,
              model::FileSyncStatus status);
  // The record named by `digest` is gone.
  void removed(std::string_view relationship_id, const PathDigest& digest);
  // The relationship's records changed in a way not told here: its index is built anew when
  // next asked.
  void forget(std::string_view relationship_id);

 private:
  static constexpr std::size_t kStatuses = 4;
  // The records at any depth below one folder, by status. Folders exist while they count any.
  struct Folder {
    std::array<std::uint32_t, kStatuses> counts{};
    std::uint32_t total = 0;
    Folder* parent = nullptr;
    const std::string* path = nullptr;  // its key in the folders map
  };
  struct Record {
    Folder* folder = nullptr;  // the deepest folder above it; null for a path without "/"
    model::FileSyncStatus status = model::FileSyncStatus::kSynced;
  };
  struct DigestHash {
    std::size_t operator()(const PathDigest& digest) const;
  };
  // A change told while the index was being built, applied after the loaded records.
  struct Change {
    PathDigest digest{};
    std::optional<std::pair<std::string, model::FileSyncStatus>> stored;  // none: removed
  };
  struct Relationship {
    bool ready = false;
    bool building = false;
    bool stale = false;  // forgotten while being built: the build is thrown away
    std::vector<Change> changes;
    // Node-based maps: Folder and Record addresses stay valid while their entries exist.
    std::unordered_map<std::string, Folder> folders;
    std::unordered_map<PathDigest, Record, DigestHash> records;
  };

  static void set(Relationship& r, const PathDigest& digest, std::string_view path,
                  model::FileSyncStatus status);
  static void erase(Relationship& r, const PathDigest& digest);
  static Folder* folder_of(Relationship& r, std::string_view path);
  static std::optional<model::FileSyncStatus> worst_in(const Relationship& r,
                                                       std::string_view folder);

  // Guards by_relationship_ and everything in it; never held while records are loaded.
  std::mutex mutex_;
  std::condition_variable built_;
  std::unordered_map<std::string, Relationship> by_relationship_;
};

}  // namespace zelkon::state

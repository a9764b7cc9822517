// Starting a relationship afresh when it syncs other folders or another server, and refusing a
// local folder that is not the one synced before.
#include "sync/root_guard.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "config/text_rules.h"
#include "logging/log.h"
#include "state/sync_records.h"
#include "sync/file_blake3.h"
#include "sync/local_walk.h"
#include "sync/path_confinement.h"
#include "sync/remote_paths.h"

namespace zelkon::sync {
namespace {

// Both halves of f_fsid; zero when the file system gives none (the device and inode still
// tell folders apart).
std::uint64_t filesystem_id(const std::string& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return 0;
  std::uint32_t halves[2]{};
  static_assert(sizeof(halves) == sizeof(info.f_fsid));
  std::memcpy(halves, &info.f_fsid, sizeof(halves));
  return (std::uint64_t{halves[0]} << 32) | halves[1];
}

bool is_empty_folder(const std::string& path) {
  std::error_code error;
  const bool empty = std::filesystem::is_empty(path, error);
  // A folder that cannot be listed is not judged here; the walk reports it.
  return !error && empty;
}

ApiError refusal(std::string_view what) {
  return ApiError::configuration(fmt::format("{}; {}", what, kRootGuardAdvice));
}

// True when something (a file, a link, a folder) is at the record's place in the local folder.
// A record of a path outside the remote root is not this folder's.
bool in_local_folder(const model::FileSyncMeta& record, const std::string& remote_root,
                     const std::string& local_root) {
  auto relative = remote_relative_path(record.path, remote_root);
  if (!relative) return false;
  struct stat info {};
  const std::string local = fmt::format("{}/{}", local_root, *relative);
  // Only a name that is really absent counts as gone; one that cannot be looked at is there.
  return ::lstat(local.c_str(), &info) == 0 || errno != ENOENT;
}

// True when a regular file below the folder has the size and digest of one of `missing`
// (by size): a synced file moved or renamed here. Read only when no recorded name is here,
// and only files of a recorded size are hashed.
bool holds_moved_file(
    const std::string& local_root,
    const std::unordered_map<std::uint64_t, std::unordered_set<std::string>>& missing) {
  bool found = false;
  // A walk that fails before a match leaves the folder judged by the names alone.
  (void)visit_local_entries(
      local_root, [&](const LocalEntry& entry) -> std::expected<void, ApiError> {
        if (!entry.info || !S_ISREG(entry.info->st_mode)) return {};
        auto sizes = missing.find(static_cast<std::uint64_t>(entry.info->st_size));
        if (sizes == missing.end()) return {};
        auto digest = blake3_of_file(entry.path);
        found = digest && sizes->second.contains(digest->blake3_hex);
        if (found) return std::unexpected(ApiError::server("found"));  // ends the walk
        return {};
      });
  return found;
}

// The remote path of a record that finds its file in the folder among the folder's first files
// or links, else the empty text: then holds_none_of_synced_files could only say false, which it
// finds by listing every record of the relationship and reading them until one is present
// (every pass paid a listing of all of a big folder's records, tens of MiB for a moment at a
// hundred thousand). In the folder synced before, the first file looked at has its record.
std::string first_recorded_file(const state::StateStore& store, std::string_view relationship_id,
                                const std::string& remote_root, const std::string& local_root) {
  constexpr int kLookedAt = 16;
  int looked_at = 0;
  std::string found;
  (void)visit_local_entries(
      local_root, [&](const LocalEntry& entry) -> std::expected<void, ApiError> {
        const auto relative = entry.path.lexically_relative(local_root);
        auto record = state::get_file_sync_meta(store, relationship_id,
                                                remote_path_for(relative, remote_root));
        if (record && *record && in_local_folder(**record, remote_root, local_root))
          found = std::move((*record)->path);
        if (!found.empty() || ++looked_at == kLookedAt)
          return std::unexpected(ApiError::server("enough"));  // ends the walk
        return {};
      });
  return found;
}

// True when `remote` has a record and its file is in the folder, looked up by its name alone.
// Stricter than in_local_folder: only a name that is really there counts, so that a true
// answer also says that the folder is not empty.
bool holds_recorded_file_at(const state::StateStore& store, std::string_view relationship_id,
                            const std::string& remote, const std::string& remote_root,
                            const std::string& local_root) {
  if (remote.empty()) return false;
  auto relative = remote_relative_path(remote, remote_root);
  if (!relative) return false;
  auto record = state::get_file_sync_meta(store, relationship_id, remote);
  if (!record || !*record) return false;
  struct stat info {};
  return ::lstat(fmt::format("{}/{}", local_root, *relative).c_str(), &info) == 0;
}

}  // namespace

std::expected<bool, ApiError> holds_none_of_synced_files(
    const state::StateStore& store, std::string_view relationship_id,
    const std::function<bool(const model::FileSyncMeta&)>& present) {
  bool synced = false, found = false;
  auto read =
      state::for_each_file_sync_meta(store, relationship_id, [&](model::FileSyncMeta&& record) {
        synced = synced || record.sync_status == model::FileSyncStatus::kSynced;
        found = present(record);
        return !found;
      });
  if (!read) return std::unexpected(read.error());
  return synced && !found;
}

std::expected<void, ApiError> check_sync_root(const state::StateStore& store,
                                              const model::SyncRelationship& relationship,
                                              std::string_view server_url,
                                              const std::string& local_root,
                                              const struct stat& root_info, RootGuardMemo* memo) {
  // Not a folder at all (a path given wrong): the pass fails on its own, and the records of
  // the folder it was meant to be are neither judged nor cleared.
  if (!S_ISDIR(root_info.st_mode)) return {};
  const model::SyncRoot now{relationship.id,
                            config::local_folder_path(relationship.local_path),
                            config::normalize_remote_path(relationship.remote_path),
                            relationship.remote_connection_id,
                            static_cast<std::uint64_t>(root_info.st_dev),
                            static_cast<std::uint64_t>(root_info.st_ino),
                            filesystem_id(local_root),
                            std::string(server_url)};
  if (memo != nullptr && memo->relationship_id_ != relationship.id) {
    *memo = RootGuardMemo();
    memo->relationship_id_ = relationship.id;
  }
  // Taken out of the memo: a check that fails leaves the record to be read again.
  std::optional<std::optional<model::SyncRoot>> remembered;
  if (memo != nullptr) remembered.swap(memo->root_);
  auto known = remembered
                   ? std::expected<std::optional<model::SyncRoot>, ApiError>(std::move(*remembered))
                   : state::get_sync_root(store, relationship.id);
  if (!known) return std::unexpected(known.error());
  // A root recorded before the URL was kept says nothing about it: it is taken as the same.
  const bool other_server =
      *known && (*known)->server_url && *(*known)->server_url != *now.server_url;
  if (*known &&
      ((*known)->local_path != now.local_path || (*known)->remote_path != now.remote_path ||
       (*known)->remote_connection_id != now.remote_connection_id || other_server)) {
    logging::info(kRootGuardLogTarget,
                  "'{}' now syncs {} with {} of connection {} at {}: its sync records start afresh",
                  relationship.name, now.local_path, now.remote_path, now.remote_connection_id,
                  server_url);
    if (auto cleared = state::clear_sync_state(store, relationship.id); !cleared)
      return std::unexpected(cleared.error());
    known->reset();
  }
  if (*known && (*known)->device != now.device) {
    return std::unexpected(refusal(fmt::format(
        "local folder {} is no longer on the device it was synced on; is its drive mounted?",
        relationship.local_path)));
  }
  // An fsid of 0 is the file system giving none (FUSE among others): two such folders are not
  // the same by it, and only the files they hold (below) can tell them apart.
  if (*known && ((*known)->inode != now.inode || (*known)->filesystem_id != now.filesystem_id)) {
    return std::unexpected(
        refusal(fmt::format("local folder {} is not the folder synced before (a drive mounted anew "
                            "there, or the folder replaced)",
                            relationship.local_path)));
  }
  // A recorded file that the last check found here and that is still here with its record
  // answers both questions below (the folder is not empty, and holds a synced file) as the
  // listings would.
  std::string found;
  if (memo != nullptr && holds_recorded_file_at(store, relationship.id, memo->recorded_file_,
                                                now.remote_path, local_root)) {
    found = memo->recorded_file_;
  }
  // Also without a root record: records may have been made before roots were kept.
  if (found.empty() && is_empty_folder(local_root)) {
    auto synced = state::has_file_sync_meta(store, relationship.id);
    if (!synced) return std::unexpected(synced.error());
    if (*synced) {
      return std::unexpected(refusal(fmt::format(
          "local folder {} is empty while files were synced there", relationship.local_path)));
    }
  }
  // The synced files none of whose names is here, by size: a file moved or renamed here keeps
  // its content, and is found by it below.
  std::unordered_map<std::uint64_t, std::unordered_set<std::string>> missing;
  std::expected<bool, ApiError> none = false;
  if (found.empty())
    found = first_recorded_file(store, relationship.id, now.remote_path, local_root);
  if (found.empty()) {
    none = holds_none_of_synced_files(store, relationship.id, [&](const auto& record) {
      if (in_local_folder(record, now.remote_path, local_root)) {
        found = record.path;
        return true;
      }
      if (record.sync_status == model::FileSyncStatus::kSynced)
        missing[record.size].insert(record.content_hash);
      return false;
    });
  }
  if (!none) return std::unexpected(none.error());
  if (*none && holds_moved_file(local_root, missing)) *none = false;
  if (*none) {
    return std::unexpected(refusal(
        fmt::format("local folder {} holds none of the files synced there (another drive or "
                    "folder in its place?)",
                    relationship.local_path)));
  }
  std::optional<model::SyncRoot> stored = std::move(*known);
  std::expected<void, ApiError> kept;
  if (!stored) {
    stored = now;
    kept = state::put_sync_root(store, now);
  } else if (!stored->server_url) {
    // Filled in once in a root recorded before the URL was kept.
    stored->server_url = now.server_url;
    kept = state::put_sync_root(store, *stored);
  }
  if (kept && memo != nullptr) {
    memo->root_ = std::move(stored);
    memo->recorded_file_ = std::move(found);
  }
  return kept;
}

}  // namespace zelkon::sync

// Starting a relationship afresh when it syncs other folders, and refusing a local folder that
// is not the one synced before.
#include "sync/root_guard.h"

#include <sys/statfs.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "config/text_rules.h"
#include "logging/log.h"
#include "state/sync_records.h"

namespace zelkon::sync {
namespace {

std::string without_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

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

}  // namespace

std::expected<void, ApiError> check_sync_root(const state::StateStore& store,
                                              const model::SyncRelationship& relationship,
                                              const std::string& local_root,
                                              const struct stat& root_info) {
  // Not a folder at all (a path given wrong): the pass fails on its own, and the records of
  // the folder it was meant to be are neither judged nor cleared.
  if (!S_ISDIR(root_info.st_mode)) return {};
  const model::SyncRoot now{relationship.id,
                            without_trailing_slashes(relationship.local_path),
                            config::normalize_remote_path(relationship.remote_path),
                            relationship.remote_connection_id,
                            static_cast<std::uint64_t>(root_info.st_dev),
                            static_cast<std::uint64_t>(root_info.st_ino),
                            filesystem_id(local_root)};
  auto known = state::get_sync_root(store, relationship.id);
  if (!known) return std::unexpected(known.error());
  if (*known &&
      ((*known)->local_path != now.local_path || (*known)->remote_path != now.remote_path ||
       (*known)->remote_connection_id != now.remote_connection_id)) {
    logging::info(kRootGuardLogTarget,
                  "'{}' now syncs {} with {} of connection {}: its sync records start afresh",
                  relationship.name, now.local_path, now.remote_path, now.remote_connection_id);
    if (auto cleared = state::clear_sync_state(store, relationship.id); !cleared)
      return std::unexpected(cleared.error());
    known->reset();
  }
  if (*known && (*known)->device != now.device) {
    return std::unexpected(refusal(fmt::format(
        "local folder {} is no longer on the device it was synced on; is its drive mounted?",
        relationship.local_path)));
  }
  if (*known && ((*known)->inode != now.inode || (*known)->filesystem_id != now.filesystem_id)) {
    return std::unexpected(
        refusal(fmt::format("local folder {} is not the folder synced before (a drive mounted anew "
                            "there, or the folder replaced)",
                            relationship.local_path)));
  }
  // Also without a root record: records may have been made before roots were kept.
  if (is_empty_folder(local_root)) {
    auto synced = state::has_file_sync_meta(store, relationship.id);
    if (!synced) return std::unexpected(synced.error());
    if (*synced) {
      return std::unexpected(refusal(fmt::format(
          "local folder {} is empty while files were synced there", relationship.local_path)));
    }
  }
  if (!*known) return state::put_sync_root(store, now);
  return {};
}

}  // namespace zelkon::sync

// The walk of a relationship's local folder: every regular file and symbolic link below it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "error/api_error.h"
#include "remote/http_client.h"

namespace zelkon::sync {

// One entry the walk found: its path (root joined with the names) and its own metadata (never
// that of a link's target), read during the walk relative to its folder's descriptor. The
// metadata is absent when that read failed (the entry vanished or cannot be read since the
// listing); the caller then asks again and reports the failure in its own words.
struct LocalEntry {
  std::filesystem::path path;
  std::optional<struct stat> info;
  // The open folder the walk listed the entry in, for reading it the way the walk reached it:
  // valid while the entry is visited only (-1 in a collected list).
  int folder_fd = -1;
};

// Hands each regular file and symbolic link below `root` with its metadata to `visit` as the
// walk reaches it, in the order and under the rules of collect_local_files, so that a pass over
// a large folder never holds its whole listing. An error of `visit` ends the walk with it; a
// failure of the walk itself ends it as in collect_local_files, after the entries already
// visited (the caller must not take what it did not see for deleted).
using LocalEntryVisitor = std::function<std::expected<void, ApiError>(const LocalEntry&)>;
std::expected<void, ApiError> visit_local_entries(const std::filesystem::path& root,
                                                  const LocalEntryVisitor& visit,
                                                  const remote::CancelToken* cancel = nullptr);

// The regular files and symbolic links below `root` with their metadata, in the order and
// under the rules of collect_local_files.
std::expected<std::vector<LocalEntry>, ApiError> collect_local_entries(
    const std::filesystem::path& root, const remote::CancelToken* cancel = nullptr);

// The paths (root joined with the names) of the regular files and symbolic links below `root`,
// depth first in the order the directory listings give (a directory's entries come right
// after it would have been listed), never following a link, skipping pipes, sockets and
// devices. The first failure (a directory that cannot be listed, an entry whose type cannot be
// read) ends the walk with ApiError::io and no list: a partial list would make the push treat
// the unlisted files as deleted. A set `cancel` ends the walk with ApiError::server.
std::expected<std::vector<std::filesystem::path>, ApiError> collect_local_files(
    const std::filesystem::path& root, const remote::CancelToken* cancel = nullptr);

// Removes the temporary files of downloads that a killed process left below `root`: those last
// written before `written_before` (by default, this process's start, so a download of this
// process that is still running is never touched). Never follows a link; a directory that
// cannot be listed is passed over. Returns the number removed.
std::size_t remove_stale_download_temps(const std::filesystem::path& root,
                                        std::chrono::system_clock::time_point written_before);
std::size_t remove_stale_download_temps(const std::filesystem::path& root);

}  // namespace zelkon::sync

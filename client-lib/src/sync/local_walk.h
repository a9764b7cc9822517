// The walk of a relationship's local folder: every regular file and symbolic link below it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <vector>

#include "error/api_error.h"
#include "remote/http_client.h"

namespace zelkon::sync {

// The paths (root joined with the names) of the regular files and symbolic links below `root`,
// depth first in the order the directory listings give (a directory's entries come right
// after it would have been listed), never following a link, skipping pipes, sockets and
// devices. The first failure (a directory that cannot be listed, an entry whose type cannot be
// read) ends the walk with ApiError::io and no list: a partial list would make the push treat
// the unlisted files as deleted. A set `cancel` ends the walk with ApiError::server.
std::expected<std::vector<std::filesystem::path>, ApiError> collect_local_files(
    const std::filesystem::path& root, const remote::CancelToken* cancel = nullptr);

// Appends the entries below `directory` to `list`, recursively.
std::expected<void, ApiError> walk_dir(const std::filesystem::path& directory,
                                       std::vector<std::filesystem::path>& list,
                                       const remote::CancelToken* cancel = nullptr);

// Removes the temporary files of downloads that a killed process left below `root`: those last
// written before `written_before` (by default, this process's start, so a download of this
// process that is still running is never touched). Never follows a link; a directory that
// cannot be listed is passed over. Returns the number removed.
std::size_t remove_stale_download_temps(const std::filesystem::path& root,
                                        std::chrono::system_clock::time_point written_before);
std::size_t remove_stale_download_temps(const std::filesystem::path& root);

}  // namespace zelkon::sync

// Confinement of paths that come from outside: a remote path stays inside the relationship's
// remote root, and a local path built from it stays inside the local folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/api_error.h"

namespace zelkon::sync {

// The part of `remote_path` below `remote_root` (trailing "/" of the root ignored; an empty
// or "/" root holds every path), without leading "/": "/docs/a/b.txt" under "/docs" gives
// "a/b.txt". Refused (ApiError::server) when the path lies outside the root, is the root itself,
// or has an empty, "." or ".." segment below the root, or holds a NUL byte. A refusal means:
// skip this entry, touch nothing.
std::expected<std::string, ApiError> remote_relative_path(std::string_view remote_path,
                                                          std::string_view remote_root);

// Checks `relative` (segments separated by "/", as remote_relative_path gives it) and returns
// root joined with it. Refused (ApiError::server) when a segment is empty, "." or "..", or when
// a directory on the way (below `root`) exists as a symbolic link or as something other than a
// directory: a write or removal at the result then cannot leave the folder. The last segment
// itself may be a symbolic link (replacing or removing a link does not follow it). Missing
// directories on the way are fine (they are created later, as plain directories).
std::expected<std::filesystem::path, ApiError> confined_local_path(
    const std::filesystem::path& root, std::string_view relative);

// True when `relative` is a plain relative path: not empty, no leading "/", no empty, "."
// or ".." segment, no NUL byte.
bool is_plain_relative_path(std::string_view relative);

}  // namespace zelkon::sync

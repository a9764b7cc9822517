// A file's modification time in milliseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "error/api_error.h"

namespace zelkon::sync {

// The modification time of `path` (following symbolic links): whole seconds × 1000 plus the
// sub-second nanoseconds / 1,000,000. An unreadable file gives ApiError::io with the operating
// system's error; a time before the epoch gives ApiError::io "system time error: ...", because a
// negative time cannot be told apart from a real one by the records that keep it.
std::expected<std::int64_t, ApiError> file_mtime_ms(const std::filesystem::path& path);

// The same computation from a stat-style time; the pull pass uses it after its own metadata call.
std::expected<std::int64_t, ApiError> mtime_ms_from(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace zelkon::sync

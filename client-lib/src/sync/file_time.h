// A file's modification time in milliseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "error/api_error.h"

namespace zelkon::sync {

// The modification time of `path` (following symbolic links): whole seconds × 1000 plus the
// sub-second nanoseconds / 1,000,000. A time before the epoch is a negative count like any
// other (files restored from old archives carry such times). An unreadable file gives
// ApiError::io with the operating system's error.
std::expected<std::int64_t, ApiError> file_mtime_ms(const std::filesystem::path& path);

// The same computation from a stat-style time (nanoseconds always 0..999,999,999, so that a
// time before the epoch rounds down to the millisecond, as one after it does).
std::int64_t mtime_ms_from(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace zelkon::sync

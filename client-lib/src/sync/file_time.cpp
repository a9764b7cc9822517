// File modification times in epoch milliseconds.
#include "sync/file_time.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace zelkon::sync {

std::expected<std::int64_t, ApiError> mtime_ms_from(std::int64_t seconds,
                                                    std::int64_t nanoseconds) {
  if (seconds < 0) {
    // st_mtim keeps nanoseconds non-negative: -1 s + 0.5e9 ns is 0.5 s before the epoch.
    std::int64_t before_ns = -seconds * 1'000'000'000 - nanoseconds;
    return std::unexpected(ApiError::io(
        fmt::format("system time error: the time lies {}.{:09} s before the Unix epoch",
                    before_ns / 1'000'000'000, before_ns % 1'000'000'000)));
  }
  return seconds * 1000 + nanoseconds / 1'000'000;
}

std::expected<std::int64_t, ApiError> file_mtime_ms(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(ApiError::io(std::error_code(errno, std::generic_category())));
  }
  return mtime_ms_from(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

}  // namespace zelkon::sync

// File modification times in epoch milliseconds.
#include "sync/file_time.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace zelkon::sync {

std::int64_t mtime_ms_from(std::int64_t seconds, std::int64_t nanoseconds) {
  // Division truncates toward zero, yet the sum rounds down because the nanoseconds are never
  // negative: -1 s with 999,500,000 ns gives -1000 + 999 = -1.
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

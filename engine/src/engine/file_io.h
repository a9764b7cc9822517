// Small POSIX file helpers shared by the engine's file code: complete reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/engine_error.h"

namespace zelkon::engine {

// Reads exactly `size` bytes at `offset`; a read that returns 0 first fails as an early end of
// file ("early EOF in read_exact_at"), which surfaces as UnexpectedEof.
Result<void> pread_exact(int fd, void* buf, std::size_t size, std::uint64_t offset);
// Writes all `size` bytes at `offset`.
Result<void> pwrite_all(int fd, const void* buf, std::size_t size, std::uint64_t offset);
Result<void> fdatasync_fd(int fd);
Result<void> fsync_fd(int fd);
Result<std::uint64_t> file_length(int fd);
// Makes a name just created or renamed in the file's directory durable.
Result<void> fsync_parent_directory(const std::string& path);
// Opens with O_CLOEXEC; mode 0666 when created.
Result<int> open_fd(const char* path, int flags);

// Owns a file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace zelkon::engine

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
// How many syncs (of any file) failed on the calling thread so far: an operation compares the
// count before and after to learn whether one of its syncs failed, whatever error it returns.
std::uint64_t sync_failures_on_this_thread();
Result<std::uint64_t> file_length(int fd);
// Makes a name just created or renamed in the file's directory durable.
Result<void> fsync_parent_directory(const std::string& path);
// Opens with O_CLOEXEC; mode 0666 when created.
Result<int> open_fd(const char* path, int flags);
// Sets the file's length.
Result<void> truncate_fd(int fd, std::uint64_t length);
// How many truncate_fd calls this process has made, on any file. Only a truncation makes a file
// shorter, so whoever keeps in mind how far a file reaches asks the file again only when this
// count moved (see AppendWriter::make_room).
std::uint64_t truncation_count();
// Gives the file at `from` the second name `to` (which must not exist).
Result<void> link_name(const std::string& from, const std::string& to);
// Renames `from` to `to`, replacing the file `to` names, in one step.
Result<void> replace_name(const std::string& from, const std::string& to);

// Sees every write, length change, sync and new name the helpers above make, before they
// happen, so that a test can later throw away what was never made durable (see PowerCut in
// power_cut.h). A sync the observer refuses fails with the error it returns, as a failing
// disk would. At most one observer is installed at a time; none outside tests.
class FileIoObserver {
 public:
  virtual ~FileIoObserver() = default;
  virtual void before_write(int fd, std::uint64_t offset, const void* data, std::size_t size) = 0;
  virtual void before_truncate(int fd, std::uint64_t length) = 0;
  virtual Result<void> before_sync(int fd) = 0;
  virtual void name_created(const std::string& path) = 0;
  // Before `from` replaces `to` (a rename).
  virtual void before_replace(const std::string& /*from*/, const std::string& /*to*/) {}
};
void set_file_io_observer(FileIoObserver* observer);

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

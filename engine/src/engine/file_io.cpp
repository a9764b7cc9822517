// POSIX file helpers: complete positional reads and writes, syncs, lengths.
#include "engine/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>

namespace zelkon::engine {

namespace {

// Wraps the POSIX calls the engine makes on files and turns their errno failures into Result
// errors. Reads and writes loop until the whole range is done, and both kinds of sync share one
// helper. An optional process-wide observer hears of writes, syncs, truncations, renames and new
// names, and can refuse a sync before the system call runs. Sync failures are counted per thread,
// truncations for the whole process.
std::atomic<FileIoObserver*> g_observer{nullptr};
std::atomic<std::uint64_t> g_truncations{0};

FileIoObserver* observer() { return g_observer.load(std::memory_order_acquire); }

}  // namespace

// The release store pairs with the acquire load in observer(), so a thread that sees the pointer
// also sees the object behind it set up. Null turns the hooks off. The object is not owned here
// and must outlive any call that has already loaded it.
void set_file_io_observer(FileIoObserver* o) { g_observer.store(o, std::memory_order_release); }

Result<void> pread_exact(int fd, void* buf, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) {
      return fail(EngineError::from_io(IoError::unexpected_eof("early EOF in read_exact_at")));
    }
    // A short read is normal, so all three move together: 60 of 100 bytes read leaves 40 to fetch
    // at offset + 60.
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> pwrite_all(int fd, const void* buf, std::size_t size, std::uint64_t offset) {
  // Told once per call with the full range, before any byte is written, however many pwrite calls
  // follow.
  if (auto* o = observer()) o->before_write(fd, offset, buf, size);
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    // Retrying here could loop forever, since a zero return leaves size unchanged.
    if (n == 0) return fail(EngineError::from_io(IoError::other("failed to write whole buffer")));
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

namespace {

thread_local std::uint64_t t_sync_failures = 0;

Result<void> sync_with(int fd, int (*sync)(int)) {
  if (auto* o = observer()) {
    // An observer error replaces the sync: the system call is skipped and the failure is counted
    // like a real one.
    if (auto r = o->before_sync(fd); !r) {
      ++t_sync_failures;
      return r;
    }
  }
  if (sync(fd) != 0) {
    ++t_sync_failures;
    return fail_errno(errno);
  }
  return {};
}

}  // namespace

Result<void> fdatasync_fd(int fd) { return sync_with(fd, ::fdatasync); }

Result<void> fsync_fd(int fd) { return sync_with(fd, ::fsync); }

std::uint64_t sync_failures_on_this_thread() { return t_sync_failures; }

Result<void> fsync_parent_directory(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  auto fd = open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  UniqueFd handle(*fd);
  return fsync_fd(handle.get());
}

Result<std::uint64_t> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Result<int> open_fd(const char* path, int flags) {
  // Existence has to be probed before the open, because afterwards a new file looks like an old
  // one. Opens without O_CREAT skip the probe.
  auto* o = (flags & O_CREAT) != 0 ? observer() : nullptr;
  const bool existed = o != nullptr && ::access(path, F_OK) == 0;
  int fd = ::open(path, flags | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno(errno);
  if (o != nullptr && !existed) o->name_created(path);
  return fd;
}

Result<void> truncate_fd(int fd, std::uint64_t length) {
  if (auto* o = observer()) o->before_truncate(fd, length);
  // Counted before the length changes: a reader of the count that then asks the file its
  // length sees the new one.
  g_truncations.fetch_add(1, std::memory_order_acq_rel);
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return fail_errno(errno);
  return {};
}

std::uint64_t truncation_count() { return g_truncations.load(std::memory_order_acquire); }

Result<void> link_name(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
  if (auto* o = observer()) o->name_created(to);
  return {};
}

Result<void> replace_name(const std::string& from, const std::string& to) {
  if (auto* o = observer()) o->before_replace(from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
  return {};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // Without the self-check above, a self-move would close the descriptor and then keep its
    // number.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zelkon::engine

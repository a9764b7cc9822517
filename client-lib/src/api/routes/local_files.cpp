// Confined opens under a local folder with openat2, and the local file body stream.
#include "api/routes/local_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/routes/files_foundation.h"
#include "sync/file_time.h"

namespace zelkon::api {
namespace {

// One block of a local file answer; the memory an answer holds at a time.
constexpr std::size_t kLocalBlockSize = 256 * 1024;

int open_beneath(int dirfd, const std::string& relative, std::uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd =
        ::syscall(SYS_openat2, dirfd, relative.empty() ? "." : relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

LocalOpenError error_of(int error_number) {
  LocalOpenError error;
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      error.kind = LocalOpenError::Kind::kAbsent;
      break;
    case EXDEV:
    case ELOOP:
      error.kind = LocalOpenError::Kind::kOutside;
      error.error = ApiError::forbidden(std::string(kTraversalDenied));
      break;
    default:
      error.kind = LocalOpenError::Kind::kFailed;
      error.error = ApiError::server(std::strerror(error_number));
  }
  return error;
}

// Opens `relative` beneath the folder; the folder missing counts as the entry missing.
std::expected<OwnedFd, LocalOpenError> open_under(const std::filesystem::path& folder,
                                                  const std::string& relative,
                                                  std::uint64_t flags) {
  OwnedFd root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    LocalOpenError error = error_of(errno);
    if (error.kind == LocalOpenError::Kind::kOutside) error.kind = LocalOpenError::Kind::kAbsent;
    return std::unexpected(std::move(error));
  }
  OwnedFd entry(open_beneath(root.get(), relative, flags));
  if (!entry.valid()) return std::unexpected(error_of(errno));
  return entry;
}

class LocalFileStream : public BodyStream {
 public:
  explicit LocalFileStream(LocalFile file) : file_(std::move(file)) {}

  Chunk next(std::chrono::milliseconds) override {
    Chunk chunk;
    chunk.data.resize(kLocalBlockSize);
    for (;;) {
      ssize_t got = ::read(file_.fd.get(), chunk.data.data(), chunk.data.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        chunk.kind = Chunk::Kind::kAbort;
        chunk.data.clear();
      } else if (got == 0) {
        chunk.kind = Chunk::Kind::kEnd;
        chunk.data.clear();
      } else {
        chunk.kind = Chunk::Kind::kData;
        chunk.data.resize(static_cast<std::size_t>(got));
      }
      return chunk;
    }
  }

 private:
  LocalFile file_;
};

}  // namespace

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::string relative_local_path(std::string_view request_path) {
  std::string relative;
  std::size_t start = 0;
  while (start <= request_path.size()) {
    std::size_t slash = request_path.find('/', start);
    if (slash == std::string_view::npos) slash = request_path.size();
    auto piece = request_path.substr(start, slash - start);
    if (!piece.empty()) {
      if (!relative.empty()) relative += '/';
      relative += piece;
    }
    start = slash + 1;
  }
  return relative;
}

std::expected<LocalFile, LocalOpenError> open_local_file(const std::filesystem::path& folder,
                                                         std::string_view request_path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below, unread.
  auto fd = open_under(folder, relative_local_path(request_path), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return std::unexpected(error_of(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(error_of(EISDIR));
  if (!S_ISREG(info.st_mode)) {
    LocalOpenError error;
    error.kind = LocalOpenError::Kind::kFailed;
    error.error = ApiError::server("not a regular file");
    return std::unexpected(std::move(error));
  }
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return LocalFile{std::move(*fd), static_cast<std::uint64_t>(info.st_size)};
}

std::expected<std::filesystem::path, LocalOpenError> locate_local_entry(
    const std::filesystem::path& folder, std::string_view request_path) {
  auto fd = open_under(folder, relative_local_path(request_path), O_PATH);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd->get()), ec);
  if (ec) return std::unexpected(error_of(ec.value()));
  return path;
}

std::expected<OwnedFd, LocalOpenError> open_local_folder(const std::filesystem::path& folder,
                                                         std::string_view request_path) {
  return open_under(folder, relative_local_path(request_path), O_PATH | O_DIRECTORY);
}

bool local_entry_exists(const OwnedFd& folder, std::string_view name) {
  if (!folder.valid() || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return false;
  OwnedFd entry(open_beneath(folder.get(), std::string(name), O_PATH));
  return entry.valid();
}

std::optional<LocalEntryTimes> local_entry_times(const OwnedFd& folder, std::string_view name) {
  if (!folder.valid() || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  OwnedFd entry(open_beneath(folder.get(), std::string(name), O_PATH));
  struct stat info {};
  if (!entry.valid() || ::fstat(entry.get(), &info) != 0) return std::nullopt;
  return LocalEntryTimes{static_cast<std::uint64_t>(info.st_size),
                         sync::mtime_ms_from(info.st_mtim.tv_sec, info.st_mtim.tv_nsec)};
}

std::shared_ptr<BodyStream> local_file_stream(LocalFile file) {
  return std::make_shared<LocalFileStream>(std::move(file));
}

}  // namespace zelkon::api

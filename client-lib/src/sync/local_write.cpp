// Link-safe writes into a sync folder: entry directories, temporary files, links, removals.
#include "sync/local_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/digest.h"

namespace zelkon::sync {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Attempts at a fresh temporary name before giving up; a clash is already unlikely.
constexpr int kTempNameAttempts = 16;
constexpr std::size_t kHashReadSize = 256 * 1024;
// How much a download writes before it starts the disk write of those bytes. The kernel would
// wait until gigabytes are dirty (a share of memory) or half a minute has passed, leaving the
// whole file to finish()'s fsync; started in steps, most of it is on disk by then.
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

// Sixteen random lower-case hexadecimal digits, always all of them, then their mark: sixteen
// digits of a digest of them under this client's own key. is_download_temp_name matches this
// exact form and nothing else.
constexpr std::size_t kTempRandomDigits = 16;
constexpr std::string_view kTempMarkKey = "zelkon-client download temporary v1:";
std::string temp_mark(std::string_view random_digits) {
  const auto digest = engine::blake3(fmt::format("{}{}", kTempMarkKey, random_digits));
  return engine::to_hex(std::span(digest).first(kTempRandomDigits / 2));
}
std::string random_suffix() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string digits = fmt::format("{:016x}", generator());
  return digits + temp_mark(digits);
}

std::vector<std::string_view> split_segments(std::string_view relative) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    segments.push_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

bool plain_segment(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != ".." &&
         segment.find('\0') == std::string_view::npos;
}

// Opens a directory below `parent` without following a link; creates it first when asked.
std::expected<int, std::error_code> open_child_dir(
    int parent, const std::string& name, bool create,
    const std::function<std::error_code(int)>& on_created) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENOENT || !create) return std::unexpected(last_error());
    // Another writer may create it between the two calls; EEXIST then opens theirs.
    if (::mkdirat(parent, name.c_str(), 0777) != 0) {
      if (errno != EEXIST) return std::unexpected(last_error());
    } else if (on_created) {
      if (auto error = on_created(parent)) return std::unexpected(error);
    }
  }
  return std::unexpected(std::error_code(ENOENT, std::generic_category()));
}

}  // namespace

bool is_download_temp_name(std::string_view name) {
  // Exactly what random_suffix() makes: a user's ".zelkon-pull-notes.txt" is the user's file.
  if (!name.starts_with(kDownloadTempPrefix)) return false;
  const std::string_view suffix = name.substr(kDownloadTempPrefix.size());
  if (suffix.size() != 2 * kTempRandomDigits ||
      !std::all_of(suffix.begin(), suffix.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return false;
  return suffix.substr(kTempRandomDigits) == temp_mark(suffix.substr(0, kTempRandomDigits));
}

std::string new_download_temp_name() {
  return fmt::format("{}{}", kDownloadTempPrefix, random_suffix());
}

EntryDir::EntryDir(EntryDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

EntryDir& EntryDir::operator=(EntryDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

EntryDir::~EntryDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<EntryDir, std::error_code> open_entry_dir(
    const std::filesystem::path& root, std::string_view relative, bool create,
    const std::function<std::error_code(int parent)>& on_created) {
  auto segments = split_segments(relative);
  for (auto segment : segments)
    if (!plain_segment(segment))
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    auto child = open_child_dir(fd, std::string(segments[i]), create, on_created);
    ::close(fd);
    if (!child) return std::unexpected(child.error());
    fd = *child;
  }
  return EntryDir(fd, std::string(segments.back()));
}

std::expected<EntryStat, std::error_code> stat_entry(const EntryDir& dir) {
  struct stat st {};
  if (::fstatat(dir.fd(), dir.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryStat{};
    return std::unexpected(last_error());
  }
  EntryStat out;
  if (S_ISREG(st.st_mode)) {
    out.kind = EntryStat::Kind::kFile;
  } else if (S_ISLNK(st.st_mode)) {
    out.kind = EntryStat::Kind::kSymlink;
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = EntryStat::Kind::kDirectory;
  } else {
    out.kind = EntryStat::Kind::kOther;
  }
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_seconds = st.st_mtim.tv_sec;
  out.mtime_nanoseconds = st.st_mtim.tv_nsec;
  out.permissions = static_cast<std::uint32_t>(st.st_mode & 0777);
  return out;
}

std::expected<std::string, std::error_code> hash_entry(const EntryDir& dir) {
  int fd = ::openat(dir.fd(), dir.name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  engine::Blake3Hasher hasher;
  std::vector<char> buffer(kHashReadSize);
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      auto error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  return engine::to_hex(hasher.finalize());
}

std::expected<PendingFile, std::error_code> PendingFile::create(const EntryDir& dir) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string temp = new_download_temp_name();
    int fd = ::openat(dir.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
    if (fd >= 0) return PendingFile(dir.fd(), fd, std::move(temp), dir.name());
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      fd_(std::exchange(other.fd_, -1)),
      temp_name_(std::move(other.temp_name_)),
      target_name_(std::move(other.target_name_)),
      committed_(std::exchange(other.committed_, true)),
      written_(other.written_),
      writeback_from_(other.writeback_from_),
      mtime_seconds_(other.mtime_seconds_),
      mtime_nanoseconds_(other.mtime_nanoseconds_) {}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!committed_) {
    // Its failure is not reported: the file carries a name the walk skips.
    ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
    committed_ = true;
  }
}

std::expected<void, std::error_code> PendingFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd_, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
    written_ += static_cast<std::uint64_t>(put);
  }
  if (written_ - writeback_from_ >= kWritebackStep) start_sync();
  return {};
}

void PendingFile::start_sync() {
  if (fd_ < 0 || written_ == writeback_from_) return;
  // Only a head start: a failure here shows again, and is reported, in finish()'s fsync.
  (void)::sync_file_range(fd_, static_cast<off64_t>(writeback_from_),
                          static_cast<off64_t>(written_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
  writeback_from_ = written_;
}

std::expected<void, std::error_code> PendingFile::set_permissions(std::uint32_t permissions) {
  if (::fchmod(fd_, static_cast<mode_t>(permissions & 0777)) != 0)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> PendingFile::finish() {
  // Synced before the rename, so that a crash never leaves a renamed file without its data.
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  mtime_seconds_ = st.st_mtim.tv_sec;
  mtime_nanoseconds_ = st.st_mtim.tv_nsec;
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> PendingFile::commit() {
  if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, target_name_.c_str()) != 0) {
    auto error = last_error();
    discard();
    return std::unexpected(error);
  }
  committed_ = true;
  return {};
}

std::expected<void, std::error_code> replace_with_symlink(const EntryDir& dir,
                                                          std::string_view target) {
  std::string link_target(target);
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string temp = new_download_temp_name();
    if (::symlinkat(link_target.c_str(), dir.fd(), temp.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(last_error());
    }
    if (::renameat(dir.fd(), temp.c_str(), dir.fd(), dir.name().c_str()) != 0) {
      auto error = last_error();
      ::unlinkat(dir.fd(), temp.c_str(), 0);
      return std::unexpected(error);
    }
    return {};
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::expected<bool, std::error_code> remove_entry(const EntryDir& dir) {
  if (::unlinkat(dir.fd(), dir.name().c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(last_error());
}

namespace {

// Removes the empty folders below the open folder `fd` (which it closes); true when none of
// its entries is left.
std::expected<bool, std::error_code> prune_empty(int fd) {
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    auto error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  bool empty = true;
  std::expected<bool, std::error_code> result = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int child =
        ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      empty = false;  // a file, a link, or a folder that cannot be opened: kept
      continue;
    }
    auto pruned = prune_empty(child);
    if (!pruned) {
      result = std::unexpected(pruned.error());
      break;
    }
    if (!*pruned || ::unlinkat(::dirfd(listing), entry->d_name, AT_REMOVEDIR) != 0) empty = false;
  }
  ::closedir(listing);
  if (!result) return result;
  return empty;
}

}  // namespace

std::expected<bool, std::error_code> remove_empty_folder(const EntryDir& dir) {
  const int fd =
      ::openat(dir.fd(), dir.name().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  auto pruned = prune_empty(fd);
  if (!pruned || !*pruned) return pruned;
  if (::unlinkat(dir.fd(), dir.name().c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST) return false;
    return std::unexpected(last_error());
  }
  return true;
}

}  // namespace zelkon::sync

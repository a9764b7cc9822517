// Depth-first walk of a local folder with the directory listing's own order.
#include "sync/local_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "state/state_store.h"
#include "sync/local_write.h"

namespace zelkon::sync {
namespace {

ApiError os_error(std::string_view what, const std::filesystem::path& path, int error) {
  return ApiError::io(fmt::format("{} {}: {}", what, state::replace_invalid_utf8(path.native()),
                                  std::error_code(error, std::generic_category()).message()));
}

class DirCloser {
 public:
  explicit DirCloser(DIR* dir) : dir_(dir) {}
  ~DirCloser() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// Taken when the library is loaded: every download of this process starts later.
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();
// File times come from a coarse kernel clock that can lag the system clock by a tick (1 to 10
// ms); a killed run's last write always lies further back than that before a restart.
constexpr std::chrono::milliseconds kFileClockSlack{20};

std::size_t sweep_dir(int dir_fd, std::chrono::system_clock::time_point written_before) {
  DirCloser dir(::fdopendir(dir_fd));
  if (dir.get() == nullptr) {
    ::close(dir_fd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      const int child = ::openat(::dirfd(dir.get()), entry->d_name,
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) removed += sweep_dir(child, written_before);
      continue;
    }
    if (!S_ISREG(info.st_mode) || !is_download_temp_name(name)) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    if (written >= written_before) continue;
    if (::unlinkat(::dirfd(dir.get()), entry->d_name, 0) == 0) removed += 1;
  }
  return removed;
}

}  // namespace

std::size_t remove_stale_download_temps(const std::filesystem::path& root,
                                        std::chrono::system_clock::time_point written_before) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  return sweep_dir(fd, written_before);
}

std::size_t remove_stale_download_temps(const std::filesystem::path& root) {
  return remove_stale_download_temps(root, kProcessStart - kFileClockSlack);
}

namespace {

// Walks the open folder `fd` (taken over) whose path is `directory`. Folders below are opened
// relative to their parent's descriptor, never through the whole path: a tree deeper than
// PATH_MAX (which a pull can create) would otherwise stop every later walk.
std::expected<void, ApiError> walk_fd(int fd, const std::filesystem::path& directory,
                                      const LocalEntryVisitor& visit,
                                      const remote::CancelToken* cancel) {
  DirCloser dir(::fdopendir(fd));
  if (dir.get() == nullptr) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_error("cannot list", directory, error));
  }
  while (true) {
    if (cancel != nullptr && cancel->cancelled()) {
      return std::unexpected(ApiError::server("local walk cancelled"));
    }
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(os_error("cannot list", directory, errno));
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A download's temporary file (left by a crash) is the pull's, not the user's.
    if (is_download_temp_name(name)) continue;
    const unsigned char type = entry->d_type;
    auto walk_child = [&]() -> std::expected<void, ApiError> {
      const int child = ::openat(::dirfd(dir.get()), entry->d_name,
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return std::unexpected(os_error("cannot list", directory / name, errno));
      return walk_fd(child, directory / name, visit, cancel);
    };
    if (type == DT_DIR) {
      if (auto walked = walk_child(); !walked) return walked;
      continue;
    }
    if (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN) continue;
    // Read here, beside the listing: a lookup relative to the folder's descriptor costs a
    // fraction of one through the whole path, and the push needs it for every file.
    struct stat info {};
    const bool read = ::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (type == DT_UNKNOWN) {
      if (!read) {
        const int error = errno;
        return std::unexpected(os_error("cannot read the type of", directory / name, error));
      }
      if (S_ISDIR(info.st_mode)) {
        if (auto walked = walk_child(); !walked) return walked;
        continue;
      }
      if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) continue;
    }
    const LocalEntry found{directory / name,
                           read ? std::optional<struct stat>(info) : std::nullopt,
                           ::dirfd(dir.get())};
    if (auto visited = visit(found); !visited) return visited;
  }
}

}  // namespace

std::expected<void, ApiError> visit_local_entries(const std::filesystem::path& root,
                                                  const LocalEntryVisitor& visit,
                                                  const remote::CancelToken* cancel) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("cannot list", root, errno));
  return walk_fd(fd, root, visit, cancel);
}

std::expected<std::vector<LocalEntry>, ApiError> collect_local_entries(
    const std::filesystem::path& root, const remote::CancelToken* cancel) {
  std::vector<LocalEntry> list;
  auto walked = visit_local_entries(
      root,
      [&](const LocalEntry& entry) -> std::expected<void, ApiError> {
        list.push_back(entry);
        list.back().folder_fd = -1;  // closed once the walk leaves the folder
        return {};
      },
      cancel);
  if (!walked) return std::unexpected(walked.error());
  return list;
}

std::expected<std::vector<std::filesystem::path>, ApiError> collect_local_files(
    const std::filesystem::path& root, const remote::CancelToken* cancel) {
  auto entries = collect_local_entries(root, cancel);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::filesystem::path> paths;
  paths.reserve(entries->size());
  for (auto& entry : *entries) paths.push_back(std::move(entry.path));
  return paths;
}

}  // namespace zelkon::sync

// Confinement checks for remote paths and the local paths built from them.
#include "sync/path_confinement.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/text_rules.h"
#include "support/unique_fd.h"

namespace zelkon::sync {
bool is_plain_relative_path(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  if (relative.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view segment = relative.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<std::string, ApiError> remote_relative_path(std::string_view remote_path,
                                                          std::string_view remote_root) {
  const std::string_view root = config::trim_trailing_slashes(remote_root);
  std::string_view rest;
  if (root.empty()) {
    rest = remote_path;
  } else if (remote_path.size() > root.size() && remote_path.starts_with(root) &&
             remote_path[root.size()] == '/') {
    rest = remote_path.substr(root.size());
  } else {
    return std::unexpected(ApiError::server(fmt::format(
        "remote path {} lies outside the synced remote path {}", remote_path, remote_root)));
  }
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (!is_plain_relative_path(rest)) {
    return std::unexpected(ApiError::server(fmt::format(
        "remote path {} is refused: it is not a plain path below {}", remote_path, remote_root)));
  }
  return std::string(rest);
}

std::expected<std::filesystem::path, ApiError> confined_local_path(
    const std::filesystem::path& root, std::string_view relative) {
  if (!is_plain_relative_path(relative)) {
    return std::unexpected(ApiError::server(fmt::format(
        "path {} is refused: it is not a plain path inside {}", relative, root.string())));
  }
  // Looked at folder by folder, each relative to the one before: below a root near PATH_MAX
  // the whole path cannot be named in one call, yet its entries are still to be placed.
  std::filesystem::path current = root;
  UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) break;
    const std::string name(relative.substr(start, slash - start));
    current /= name;
    struct stat info {};
    // An unopenable root is looked at by the path it was given, which fails as it always did.
    const bool held = folder.get() >= 0;
    const int at = held ? folder.get() : AT_FDCWD;
    const std::string looked_at = held ? name : current.string();
    if (::fstatat(at, looked_at.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // The rest of the way does not exist yet: it will be created as plain directories.
      if (errno == ENOENT) break;
      return std::unexpected(ApiError::server(
          fmt::format("path {} is refused: cannot check {}: {}", relative, current.string(),
                      std::error_code(errno, std::generic_category()).message())));
    }
    if (S_ISLNK(info.st_mode)) {
      return std::unexpected(ApiError::server(
          fmt::format("path {} is refused: {} is a symbolic link", relative, current.string())));
    }
    if (!S_ISDIR(info.st_mode)) {
      return std::unexpected(ApiError::server(
          fmt::format("path {} is refused: {} is not a directory", relative, current.string())));
    }
    if (held) {
      folder.reset(
          ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    start = slash + 1;
  }
  return root / std::string(relative);
}

}  // namespace zelkon::sync

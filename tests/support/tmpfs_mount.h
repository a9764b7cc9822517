// A tmpfs mounted on a folder for a test: an unmounted drive leaves the bare mount point behind,
// and a drive mounted anew at the same place is another, empty file system.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace zelkon::testing {

// Mounted for the life of the object unless unmounted first. `mounted` is false when this
// process may not mount (not root, or no rights in its mount namespace), with the reason in
// `error`: the test then skips.
struct TmpfsMount {
  // `flags`: mount flags (MS_RDONLY for a read-only file system); `options`: its size.
  explicit TmpfsMount(const std::filesystem::path& at, unsigned long flags = 0,
                      const char* options = "size=16m")
      : path(at) {
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", flags, options) == 0;
    if (!mounted) error = std::strerror(errno);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  void unmount() {
    // Detached: a process that still has the folder open does not keep it mounted.
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    mounted = false;
  }
  ~TmpfsMount() { unmount(); }

  std::filesystem::path path;
  bool mounted = false;
  std::string error;
};

}  // namespace zelkon::testing

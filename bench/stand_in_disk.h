// A file system of its own for the stand-in server's folders.
//
// The stand-in stands for a server on another machine, which writes to a disk of its own. On the
// client's file system, every sync of the client's state file made the journal write out the
// stand-in's freshly stored uploads as well, and held up the stand-in's answers for as long as
// that took: a cost no client of a remote server pays, which the transfer figures then counted
// against the client. An ext4 image on a loop device gives the stand-in its own journal; it is
// mounted in a mount namespace of this process, so that it goes away with the process however
// the process ends.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "sync_bench_util.h"

namespace zelkon::bench {

class StandInDisk {
 public:
  // Made in `folder` when `wanted`; `folder` is where the stand-in's folders go when no file
  // system is made. A process can enter a mount namespace of its own only while it runs one
  // thread.
  StandInDisk(const fs::path& folder, bool wanted) : root_(folder) {
    if (!wanted) {
      why_not_ = "as asked";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      why_not_ = fmt::format("no mount namespace of its own: {}", std::strerror(errno));
      return;
    }
    // Nothing mounted here reaches the rest of the system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_not_ = fmt::format("the mounts stay shared: {}", std::strerror(errno));
      return;
    }
    image_ = folder / "stand-in.ext4";
    std::ofstream(image_, std::ios::binary).close();
    std::error_code ec;
    // Sparse: only what the stand-in writes takes room on the disk. The inode tables are
    // written at once, or the kernel would write them during the runs.
    fs::resize_file(image_, kImageBytes, ec);
    const fs::path point = folder / "stand-in";
    if (!ec) fs::create_directories(point, ec);
    const std::string make = fmt::format(
        "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 '{}' 2>&1", image_.string());
    const std::string mount =
        fmt::format("mount -o loop '{}' '{}' 2>&1", image_.string(), point.string());
    if (ec || !run_command(make) || !run_command(mount)) {
      why_not_ = "an ext4 image could not be made and mounted (mkfs.ext4, mount -o loop)";
      return;
    }
    // What mkfs wrote goes to the disk now, not during the runs.
    ::sync();
    root_ = point;
    mounted_ = true;
  }
  ~StandInDisk() {
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
    std::error_code ignored;
    if (!image_.empty()) fs::remove(image_, ignored);
  }
  StandInDisk(const StandInDisk&) = delete;
  StandInDisk& operator=(const StandInDisk&) = delete;

  // Where the stand-in's folders go.
  const fs::path& root() const { return root_; }

  // For the bench's output.
  std::string description() const {
    if (mounted_) return "the stand-in's folders are on an ext4 file system of their own";
    return fmt::format(
        "the stand-in's folders share the client's file system ({}): its figures then include "
        "the stand-in waiting for the client's syncs",
        why_not_);
  }

 private:
  // Room for the large-file bench's file and the memory bench's hundred thousand files.
  static constexpr std::uintmax_t kImageBytes = std::uintmax_t{8} << 30;

  fs::path root_;
  fs::path image_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace zelkon::bench

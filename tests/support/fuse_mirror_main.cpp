// fuse-mirror BACKING MOUNTPOINT: a FUSE file system that shows the folder BACKING at
// MOUNTPOINT, in the foreground until it is unmounted. It stands in for an sshfs- or
// rclone-like mount: its root has inode 1 and it gives no file system id, as every FUSE
// mount does, so two of them mounted one after the other at one place look alike.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Path callbacks append the path FUSE hands them to `backing`, make the matching system call there
// and answer 0 or a negative errno. do_open and do_create leave a descriptor in `fi->fh`; reads,
// writes, fsync and truncation through an open file use it until do_release closes it. `backing`
// is set before fuse_main starts dispatching and only read after that, so it needs no lock.
std::string backing;

// FUSE paths start with a slash, so plain joining is enough: "/srv/b" and "/a/c" give
// "/srv/b/a/c".
std::string real(const char* path) { return backing + path; }

// FUSE wants errors negated (ENOENT, 2, becomes -2). Call it straight after the failing call,
// before anything else can change errno.
int fail() { return -errno; }

int do_getattr(const char* path, struct stat* st, fuse_file_info*) {
  // A link must be reported as itself, not as its target, or the kernel would not ask do_readlink
  // for it.
  return ::lstat(real(path).c_str(), st) == 0 ? 0 : fail();
}

int do_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  DIR* dir = ::opendir(real(path).c_str());
  if (dir == nullptr) return fail();
  while (const dirent* entry = ::readdir(dir)) {
    // Offset 0 tells FUSE to collect the whole listing in one call, which is why the offset
    // argument is ignored. A non-zero answer means the buffer takes no more.
    if (filler(buf, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

int do_open(const char* path, fuse_file_info* fi) {
  const int fd = ::open(real(path).c_str(), fi->flags | O_CLOEXEC);
  if (fd < 0) return fail();
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int do_create(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::open(real(path).c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return fail();
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int do_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  // The offset comes with each request, so the descriptor's own position plays no part. At the end
  // of the file this answers 0.
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? fail() : static_cast<int>(n);
}

int do_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? fail() : static_cast<int>(n);
}

int do_release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int do_fsync(const char*, int, fuse_file_info* fi) {
  return ::fsync(static_cast<int>(fi->fh)) == 0 ? 0 : fail();
}

int do_fsyncdir(const char*, int, fuse_file_info*) { return 0; }

int do_unlink(const char* path) { return ::unlink(real(path).c_str()) == 0 ? 0 : fail(); }
int do_rmdir(const char* path) { return ::rmdir(real(path).c_str()) == 0 ? 0 : fail(); }
int do_mkdir(const char* path, mode_t mode) {
  return ::mkdir(real(path).c_str(), mode) == 0 ? 0 : fail();
}

int do_rename(const char* from, const char* to, unsigned int flags) {
  // The flags must go through: with plain rename, RENAME_NOREPLACE would overwrite an existing
  // target.
  return ::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags) == 0 ? 0
                                                                                           : fail();
}

int do_truncate(const char* path, off_t size, fuse_file_info* fi) {
  // An open file is truncated by its descriptor, which still works after its name has been
  // removed.
  if (fi != nullptr) return ::ftruncate(static_cast<int>(fi->fh), size) == 0 ? 0 : fail();
  return ::truncate(real(path).c_str(), size) == 0 ? 0 : fail();
}

int do_utimens(const char* path, const timespec tv[2], fuse_file_info*) {
  return ::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

int do_chmod(const char* path, mode_t mode, fuse_file_info*) {
  return ::chmod(real(path).c_str(), mode) == 0 ? 0 : fail();
}

int do_symlink(const char* target, const char* link) {
  // The target is stored as given, without the `backing` prefix, so do_readlink returns the same
  // text.
  return ::symlink(target, real(link).c_str()) == 0 ? 0 : fail();
}

int do_readlink(const char* path, char* buf, size_t size) {
  // readlink adds no terminator, so one byte is kept for it: with size 5, "abcdef" is cut to
  // "abcd" and `buf[4]` ends it.
  const ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
  if (n < 0) return fail();
  buf[n] = '\0';
  return 0;
}

int do_access(const char* path, int mask) {
  return ::access(real(path).c_str(), mask) == 0 ? 0 : fail();
}

int do_statfs(const char*, struct statvfs* info) {
  return ::statvfs(backing.c_str(), info) == 0 ? 0 : fail();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuse-mirror BACKING MOUNTPOINT\n");
    return 2;
  }
  backing = argv[1];
  // Operations not set below stay null, which FUSE takes as not implemented.
  fuse_operations ops{};
  ops.getattr = do_getattr;
  ops.readdir = do_readdir;
  ops.open = do_open;
  ops.create = do_create;
  ops.read = do_read;
  ops.write = do_write;
  ops.release = do_release;
  ops.fsync = do_fsync;
  ops.fsyncdir = do_fsyncdir;
  ops.unlink = do_unlink;
  ops.rmdir = do_rmdir;
  ops.mkdir = do_mkdir;
  ops.rename = do_rename;
  ops.truncate = do_truncate;
  ops.utimens = do_utimens;
  ops.chmod = do_chmod;
  ops.symlink = do_symlink;
  ops.readlink = do_readlink;
  ops.access = do_access;
  ops.statfs = do_statfs;
  // Foreground and single-threaded: the test owns the process and ends it by unmounting.
  std::vector<char*> args{argv[0],
                          argv[2],
                          const_cast<char*>("-f"),
                          const_cast<char*>("-s"),
                          const_cast<char*>("-o"),
                          const_cast<char*>("fsname=fuse-mirror")};
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}

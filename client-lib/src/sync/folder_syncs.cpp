// FolderSyncs: one open descriptor per folder, synced and closed together.
#include "sync/folder_syncs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zelkon::sync {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

FolderSyncs::~FolderSyncs() { close_all(); }

void FolderSyncs::close_all() {
  for (const auto& [key, fd] : folders_) ::close(fd);
  folders_.clear();
}

std::expected<void, std::error_code> FolderSyncs::add(const EntryDir& dir) {
  return add_folder(dir.fd());
}

std::expected<void, std::error_code> FolderSyncs::add_folder(int folder_fd) {
  if (failed_) return std::unexpected(failed_);
  struct stat st {};
  if (::fstat(folder_fd, &st) != 0) return std::unexpected(last_error());
  // Device and inode together identify a folder, so entries reaching it through different
  // descriptors share one slot.
  const std::pair key{st.st_dev, st.st_ino};
  if (folders_.contains(key)) return {};
  if (folders_.size() >= kMaxOpenFolders) {
    // With 256 folders held, this syncs and closes them all, leaving the 257th as the only one
    // pending; on failure the new folder is not remembered.
    if (auto synced = sync_all(); !synced) return synced;
  }
  // Its own descriptor: the entry's closes when the download is done.
  const int fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  folders_.emplace(key, fd);
  return {};
}

void FolderSyncs::hand_over(FolderSyncs& to) {
  // Descriptors `to` still holds are closed unsynced; the assignment below would otherwise leak
  // them.
  to.close_all();
  to.folders_ = std::move(folders_);
  to.failed_ = failed_;
  // A moved-from map has no guaranteed content; clearing it keeps both objects from closing the
  // same descriptors.
  folders_.clear();
}

void FolderSyncs::note_failure(std::error_code error) {
  if (!failed_) failed_ = error;
}

std::expected<void, std::error_code> FolderSyncs::sync_all() {
  for (const auto& [key, fd] : folders_) {
    // A failure skips the remaining fsyncs, but close_all below still releases every descriptor.
    if (failed_) break;
    if (::fsync(fd) != 0) {
      failed_ = last_error();
    } else {
      ++synced_;
    }
  }
  close_all();
  if (failed_) return std::unexpected(failed_);
  return {};
}

}  // namespace zelkon::sync

// The folders a pull renamed files into, synced together before the records of those files are
// stored. A rename is durable only once its folder is synced; one sync per folder per batch of
// records keeps that promise without a disk flush per downloaded file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <map>
#include <system_error>
#include <utility>

#include "sync/local_write.h"

namespace zelkon::sync {

class FolderSyncs {
 public:
  // At most this many folders are held open; one more syncs those first.
  static constexpr std::size_t kMaxOpenFolders = 256;

  FolderSyncs() = default;
  FolderSyncs(const FolderSyncs&) = delete;
  FolderSyncs& operator=(const FolderSyncs&) = delete;
  // Closes the folders without syncing them; their records are not stored either.
  ~FolderSyncs();

  // Remembers the folder of the entry (once, however many entries it holds).
  std::expected<void, std::error_code> add(const EntryDir& dir);
  // The same for an open folder (borrowed; a descriptor of its own is kept).
  std::expected<void, std::error_code> add_folder(int folder_fd);
  // Syncs every remembered folder and forgets them. After a failure the renames of a folder may
  // be lost, and which records they back is no longer known: every later call fails as well,
  // so that no record stored afterwards can name a lost file.
  std::expected<void, std::error_code> sync_all();

  // Hands the remembered folders to `to`, which syncs them in its own time (on another thread);
  // this one starts again with none, and remembers a folder again when asked to.
  void hand_over(FolderSyncs& to);
  // A sync of folders handed over failed: every later call fails as after a failure here.
  void note_failure(std::error_code error);

  std::size_t pending() const { return folders_.size(); }
  // Folder syncs made so far.
  std::size_t synced() const { return synced_; }

 private:
  void close_all();

  std::map<std::pair<dev_t, ino_t>, int> folders_;  // owned, close-on-exec descriptors
  std::size_t synced_ = 0;
  std::error_code failed_;
};

}  // namespace zelkon::sync

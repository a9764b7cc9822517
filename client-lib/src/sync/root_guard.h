// The guard a pass runs before it changes anything: the relationship's records must still
// describe the folders it syncs.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/api_error.h"
#include "model/config.h"
#include "state/state_store.h"

namespace zelkon::sync {

inline constexpr std::string_view kRootGuardLogTarget = "zelkon_client_lib::sync::root_guard";

// What a refusal of the local guard leaves the user to do. A forced resync is no way to
// accept the folder as it is: it starts afresh, deleting nothing, so every file of the server
// comes back into the folder and every file of the folder goes to the server.
inline constexpr std::string_view kRootGuardAdvice =
    "nothing was changed on either side. If this is not the folder synced before, mount the "
    "drive it was on (or put its files back) and sync again. A forced resync deletes nothing: "
    "it brings every file of the server back into this folder and uploads every file of the "
    "folder, so files deleted here come back; to delete them, delete them on the server too";
// The same for a remote folder that no longer holds the files synced from it.
inline constexpr std::string_view kRemoteRootAdvice =
    "nothing was deleted locally. If this is not the folder synced before, restore it on the "
    "server and sync again. A forced resync deletes nothing: it uploads every local file to the "
    "folder as it is now and brings down what it holds, so files deleted on the server come "
    "back";

// What one check of a relationship's folder leaves for the next, so that the pull and the push
// of one pass (each checks before it changes anything) and the quiet passes that follow it
// do not each read the same record and list the same folder again. Every check still decides
// on the folder as it is then: the memo only says where to look first.
class RootGuardMemo {
 public:
  // The stored root record is known only as long as nobody else took the relationship's pass
  // lock (a forced resync or a removal takes it to clear the record): the holder of the memo
  // forgets it when the lock was taken by another since its own last pass.
  void forget_root() { root_.reset(); }

 private:
  friend std::expected<void, ApiError> check_sync_root(const state::StateStore&,
                                                       const model::SyncRelationship&,
                                                       std::string_view, const std::string&,
                                                       const struct stat&, RootGuardMemo*);
  std::string relationship_id_;
  // The relationship's root record as the last check left it stored (none: no record).
  std::optional<std::optional<model::SyncRoot>> root_;
  // The remote path of a record whose file the last check found in the folder: a folder that
  // still has it is neither empty nor without every synced file, which the check otherwise
  // finds by listing the folder.
  std::string recorded_file_;
};

// The records of a relationship's files say what was synced where. Two things make them lie:
//
// - The relationship now syncs another local folder, remote folder or server (a PATCH of the
//   relationship or of its connection's URL, or config.yaml edited by hand). Every record
//   would count as a file deleted on one side. The relationship then starts afresh: records
//   and checkpoint are cleared, as a forced resync does, so that the change itself deletes
//   nothing and differing files end as conflict copies.
// - The folder at the local path is not the one synced before: an unmounted drive's bare
//   mount point, another drive (or a fresh tmpfs, or another FUSE mount) mounted at the same
//   place, or the folder replaced by another or by a link to another. It is known by its
//   device, inode and file system id, recorded at the first pass. Those can all be the same
//   for another folder (every FUSE root has inode 1 and no file system id, and an anonymous
//   device number is handed out again), so a folder that holds none of the files the records
//   say were synced there counts as another one too. The pass then fails with
//   ApiError::configuration before any request, changing nothing.
//
// `server_url` is the connection's URL as normalised; `root_info` is the stat (links followed)
// of the local folder. A forced resync clears the record, so a folder moved or emptied on
// purpose goes on. `memo`, when given, belongs to this relationship's passes (see RootGuardMemo).
std::expected<void, ApiError> check_sync_root(const state::StateStore& store,
                                              const model::SyncRelationship& relationship,
                                              std::string_view server_url,
                                              const std::string& local_root,
                                              const struct stat& root_info,
                                              RootGuardMemo* memo = nullptr);

// The rule both guards share: true when records of synced files exist and `present` holds for
// no record (of any status: a file this client saw there, even one it could not send, is a
// sign of the folder), so that the folder they describe (local, or remote as a diff leaves
// it) is not the one synced before. Reads records only until one is present.
std::expected<bool, ApiError> holds_none_of_synced_files(
    const state::StateStore& store, std::string_view relationship_id,
    const std::function<bool(const model::FileSyncMeta&)>& present);

}  // namespace zelkon::sync

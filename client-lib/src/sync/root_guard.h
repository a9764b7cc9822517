// The guard a pass runs before it changes anything: the relationship's records must still
// describe the folders it syncs.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <string>
#include <string_view>

#include "error/api_error.h"
#include "model/config.h"
#include "state/state_store.h"

namespace zelkon::sync {

inline constexpr std::string_view kRootGuardLogTarget = "zelkon_client_lib::sync::root_guard";

// The way forward named by every refusal of the guards.
inline constexpr std::string_view kRootGuardAdvice =
    "nothing is changed on either side; mount the drive it was on or put its files back, or "
    "force a resync to accept the folder as it is";

// The records of a relationship's files say what was synced where. Two things make them lie:
//
// - The relationship now syncs another local folder, remote folder or server (a PATCH, or
//   config.yaml edited by hand). Every record would count as a file deleted on one side.
//   The relationship then starts afresh: records and checkpoint are cleared, as a forced
//   resync does, so that the change itself deletes nothing and differing files end as
//   conflict copies.
// - The folder at the local path is not the one synced before: an unmounted drive's bare
//   mount point, another drive (or a fresh tmpfs) mounted at the same place, or the folder
//   replaced by another or by a link to another. It is known by its device, inode and file
//   system id, recorded at the first pass, and a folder found empty while records of synced
//   files exist counts as such too. The pass then fails with ApiError::configuration before
//   any request, changing nothing.
//
// `root_info` is the stat (links followed) of the local folder. A forced resync clears the
// record, so a folder moved or emptied on purpose goes on.
std::expected<void, ApiError> check_sync_root(const state::StateStore& store,
                                              const model::SyncRelationship& relationship,
                                              const std::string& local_root,
                                              const struct stat& root_info);

}  // namespace zelkon::sync

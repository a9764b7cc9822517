// The guard against an unmounted drive: a relationship's local folder must stay on the device
// it was first synced on.
#pragma once

#include <cstdint>
#include <expected>

#include "error/api_error.h"
#include "model/config.h"
#include "state/state_store.h"

namespace zelkon::sync {

// When a drive is unmounted, its mount point stays behind as an empty folder: to a push it
// looks like every file deleted, to a pull like a place to fill. Records `device` (the st_dev
// of the local folder) at the relationship's first pass; afterwards a pass whose folder lies
// on another device fails with ApiError::configuration before any request, changing nothing.
// A forced resync clears the record, so a folder moved to another disk on purpose goes on.
std::expected<void, ApiError> check_root_device(const state::StateStore& store,
                                                const model::SyncRelationship& relationship,
                                                std::uint64_t device);

}  // namespace zelkon::sync

// Deleting stored files: an automatic snapshot first, then the deleted bit, and one commit of
// the deletion record with the changed directory indexes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/engine_error.h"
#include "engine/request_context.h"

namespace zelkon::engine {

class StorageEngine;

// At most one automatic snapshot per this many milliseconds.
inline constexpr std::int64_t kAutoSnapshotIntervalMs = 60000;

namespace directory_ops {

// Deletes the file stored at `path` (normalised here). NotFound with the normalised path when
// no file is stored there (directories and links included).
Result<void> delete_file(StorageEngine& engine, const RequestContext& context,
                         std::string_view path);

}  // namespace directory_ops

// Takes a snapshot named "{label} YYYY-MM-DD HH:MM:SS.mmm" (UTC) unless one was taken for
// this engine less than a minute ago. Never fails: a failure is logged and reopens the window.
void auto_snapshot(StorageEngine& engine, std::string_view label);
// The same at a given clock reading (ms since the epoch), which also names the snapshot.
void auto_snapshot_at(StorageEngine& engine, std::string_view label, std::int64_t now_ms);

// "{label} {YYYY}-{MM}-{DD} {HH}:{MM}:{SS}.{mmm}" in UTC.
std::string auto_snapshot_name(std::string_view label, std::int64_t now_ms);

// The time of the last automatic snapshot attempt of this engine that was not rolled back;
// 0 for an engine just opened or created.
std::int64_t last_auto_snapshot_ms(const StorageEngine& engine);

}  // namespace zelkon::engine

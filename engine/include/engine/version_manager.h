// Snapshots: named versions of the whole tree, each recording the HEAD hash of its moment.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/binary_utils.h"
#include "engine/engine_error.h"
#include "engine/request_context.h"

namespace zelkon::engine {

class StorageEngine;

struct SnapshotInfo {
  std::string name;
  Bytes root_hash;
  std::int64_t created_at = 0;  // ms since 1970-01-01 UTC
  // Free text metadata; "type" says how the snapshot was made ("auto", "manual", ...).
  std::map<std::string, std::string> metadata;

  // name (u16 length), root hash (exactly H bytes, zero-filled or cut), created_at (i64),
  // metadata as a JSON object of strings (u32 length; empty for an empty map).
  Result<Bytes> encode(std::size_t digest_length) const;
  static Result<SnapshotInfo> decode(ByteSpan bytes, std::size_t digest_length,
                                     std::uint8_t version);

  friend bool operator==(const SnapshotInfo&, const SnapshotInfo&) = default;
};

// BLAKE3 of "snap:{name}" (the name as given, not normalised).
Result<Bytes> snapshot_key(const StorageEngine& engine, std::string_view name);
// The path of the deletion record that deletes the snapshot `name`: the record deletes the
// key BLAKE3 of its path, which is the snapshot's key.
std::string snapshot_deletion_path(std::string_view name);

namespace version_manager {

// Records the current HEAD under `name`. A name held by a live snapshot is refused with
// AlreadyExists; when a snapshot of the same HEAD exists already, that one is returned and
// nothing is written. Metadata without "type" gets "type" = "manual".
Result<SnapshotInfo> create_snapshot(StorageEngine& engine, const RequestContext& context,
                                     const std::string& name,
                                     std::map<std::string, std::string> metadata);

// Removes the live snapshot `name`: its index entry is tombstoned (the log keeps the entry until
// a reclamation, which then no longer keeps its tree) and the name is free again. NotFound when
// no live snapshot has the name. The tombstone lives in the index only: an index rebuilt from
// the log after a crash lists the snapshot again.
Result<void> delete_snapshot(StorageEngine& engine, const std::string& name);

}  // namespace version_manager

// Every live snapshot, oldest first (stable for equal times).
Result<std::vector<SnapshotInfo>> list_snapshots(const StorageEngine& engine);

}  // namespace zelkon::engine

// Per-relationship sync records in the state store: FileSyncMeta per file, one SyncCheckpoint.
//
// Layout: "/sync/files/{relationship id}/{blake3 hex of the remote path}.json",
// "/sync/meta/{relationship id}.json", "/sync/root/{relationship id}.json" and the pull's retry
// list "/sync/retry/{relationship id}.json". Every folder directly below "/sync/" is such a
// family of one relationship's documents: what lies at "/sync/{family}/{id}.json" or below
// "/sync/{family}/{id}/" belongs to relationship {id}, and nothing shared by all relationships
// is kept there. A relationship id
// that could leave its directory ("",
// ".", "..", or one holding "/") is refused by every operation with a bad-request error, so a
// hand-edited config.yaml cannot make a clear or a listing reach other documents.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/api_error.h"
#include "model/state_documents.h"
#include "state/state_store.h"

namespace zelkon::state {

// Succeeds when the id names exactly one directory level below its parent.
std::expected<void, ApiError> check_relationship_id(std::string_view relationship_id);

// "/sync/files/{id}/".
std::expected<std::string, ApiError> relationship_files_dir(std::string_view relationship_id);

// "/sync/files/{id}/{hex}.json"; the digest is over the path's bytes exactly as given.
std::expected<std::string, ApiError> file_sync_meta_key(std::string_view relationship_id,
                                                        std::string_view path);

// "/sync/meta/{id}.json".
std::expected<std::string, ApiError> checkpoint_key(std::string_view relationship_id);

std::expected<std::optional<model::FileSyncMeta>, ApiError> get_file_sync_meta(
    const StateStore& store, std::string_view relationship_id, std::string_view path);
// Stored under the record's own `path`.
std::expected<void, ApiError> put_file_sync_meta(const StateStore& store,
                                                 std::string_view relationship_id,
                                                 const model::FileSyncMeta& meta);
// Stores every record in one commit (see StateStore::store_documents); the in-memory copies
// are updated only once the commit succeeded.
std::expected<void, ApiError> put_file_sync_metas(const StateStore& store,
                                                  std::string_view relationship_id,
                                                  const std::vector<model::FileSyncMeta>& metas);
// Nothing to do when no record is stored for the path.
std::expected<void, ApiError> delete_file_sync_meta(const StateStore& store,
                                                    std::string_view relationship_id,
                                                    std::string_view path);
// Every readable record of the relationship in the engine's listing order; unreadable ones are
// skipped (the store logs them).
std::expected<std::vector<model::FileSyncMeta>, ApiError> list_file_sync_meta(
    const StateStore& store, std::string_view relationship_id);
// The same records handed to `visit` one at a time as they are read, so that a pass over a
// large folder never holds them all; `visit` returning false ends the listing there. Records
// stored or removed meanwhile may or may not be seen.
std::expected<void, ApiError> for_each_file_sync_meta(
    const StateStore& store, std::string_view relationship_id,
    const std::function<bool(model::FileSyncMeta&&)>& visit);

// The worst status (error, then pending_push, then pending_pull, then synced) of the records
// whose path starts with "<folder>/" (`folder`'s trailing "/" ignored), none when there is
// none. The first call for a relationship reads all its records; later ones cost a look-up.
std::expected<std::optional<model::FileSyncStatus>, ApiError> worst_status_below(
    const StateStore& store, std::string_view relationship_id, std::string_view folder);

std::expected<std::optional<model::SyncCheckpoint>, ApiError> get_sync_checkpoint(
    const StateStore& store, std::string_view relationship_id);
// Stored under the checkpoint's own `relationship_id`.
std::expected<void, ApiError> put_sync_checkpoint(const StateStore& store,
                                                  const model::SyncCheckpoint& checkpoint);

// "/sync/retry/{id}.json".
std::expected<std::string, ApiError> pull_retries_key(std::string_view relationship_id);
// The relationship's retry list; an empty one when none is stored (or it cannot be read).
std::expected<model::PullRetryList, ApiError> get_pull_retries(const StateStore& store,
                                                               std::string_view relationship_id);
// The checkpoint and the retry list in one commit: a checkpoint moved past failed entries
// without them in the list would forget them.
std::expected<void, ApiError> put_sync_checkpoint_and_retries(
    const StateStore& store, const model::SyncCheckpoint& checkpoint,
    const model::PullRetryList& retries);

// "/sync/root/{id}.json": what the records were made against (see model::SyncRoot).
std::expected<std::optional<model::SyncRoot>, ApiError> get_sync_root(
    const StateStore& store, std::string_view relationship_id);
std::expected<void, ApiError> put_sync_root(const StateStore& store, const model::SyncRoot& root);

// True when at least one file record of the relationship is stored. Reads one listing.
std::expected<bool, ApiError> has_file_sync_meta(const StateStore& store,
                                                 std::string_view relationship_id);

// Deletes the checkpoint, the sync root, the retry list and every document of the relationship's
// files directory (its marker excepted), stopping at the first failure. The directory itself stays.
std::expected<void, ApiError> clear_sync_state(const StateStore& store,
                                               std::string_view relationship_id);

// Deletes every document of the relationship in every family of "/sync/" (records,
// checkpoint, root, activity, and whatever family is added under the same layout), for a
// relationship that is deleted: re-added later under the same id, it starts afresh instead of
// taking its old records for files deleted meanwhile. Stops at the first failure.
std::expected<void, ApiError> remove_relationship_state(const StateStore& store,
                                                        std::string_view relationship_id);

// The ids of the relationships that own a document in any family of "/sync/".
std::expected<std::vector<std::string>, ApiError> relationships_with_state(const StateStore& store);

}  // namespace zelkon::state

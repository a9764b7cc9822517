// The state store: the client's own bookkeeping as JSON documents in an engine database.
//
// It holds the identity, the sync records and the activity records.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "error/api_error.h"
#include "logging/log.h"
#include "model/json.h"
#include "model/state_documents.h"

namespace zelkon::engine {
class StorageEngine;
}

namespace zelkon::state {

class FolderStatusIndex;
class HeldDocuments;
class SyncRecordCache;
class SpaceReclaimer;

inline constexpr std::string_view kLogTarget = "zelkon_client_lib::state";
inline constexpr std::string_view kIdentityPath = "/client/identity.json";
// The folder of the activity records, one subfolder per relationship.
inline constexpr std::string_view kActivityRoot = "/sync/activity/";

// Cheap to copy: every copy shares the one open database, which closes with the last copy.
// Takes no lock of its own; the engine serialises its state. Compound operations (the
// existence test and read of get_json) are not atomic.
class StateStore {
 public:
  // Opens (or creates) the database at `path` and makes sure its roots exist. A file that is
  // corrupt is renamed aside to "{path}.corrupt.{seconds}" and a fresh database takes its place;
  // one that is locked by another process, not permitted or failing on I/O is left alone and
  // the open fails. A file is never removed without a backup.
  static std::expected<StateStore, ApiError> open(const std::string& path);

  // Stores the record as an indented JSON document at `path`, replacing one already there.
  template <class T>
  std::expected<void, ApiError> put_json(std::string_view path, const T& record) const {
    return store_document(path, model::to_json_pretty(record));
  }

  // One document of a batch store: its path and its bytes.
  struct Document {
    std::string path;
    std::string bytes;
  };
  // Stores every document (replacing those already there) with one directory-tree update and
  // one commit: after a crash either all of them are stored or none is. Of several documents
  // at one path the last wins.
  std::expected<void, ApiError> store_documents(std::vector<Document> documents) const;

  // The record at `path`, or none when nothing readable is stored there (an unreadable or
  // unparsable document is logged as a warning and left in place). Never gives an error.
  template <class T>
  std::expected<std::optional<T>, ApiError> get_json(std::string_view path) const {
    auto bytes = read_document(path);
    if (!bytes) return std::nullopt;
    auto record = model::from_json_bytes<T>(*bytes);
    if (!record) {
      logging::warn(kLogTarget, "corrupt JSON at {}: {}", path, record.error().message);
      return std::nullopt;
    }
    return std::optional<T>(std::move(*record));
  }

  // The names of the directory's children (".keep" included), in the engine's order; empty
  // with a warning when the directory cannot be listed. Never gives an error.
  std::expected<std::vector<std::string>, ApiError> list(std::string_view directory) const;

  // Deletes the document at `path` (an error when there is none).
  std::expected<void, ApiError> remove(std::string_view path) const;

  // True when a file or a directory is at `path`.
  std::expected<bool, ApiError> exists(std::string_view path) const;

  // The stored identity; when none is stored or it cannot be read, a new one (random id, host
  // name), stored when possible and returned either way. Never gives an error.
  std::expected<model::ClientIdentity, ApiError> client_identity() const;

  const std::shared_ptr<engine::StorageEngine>& engine() const { return engine_; }

  // The copies of file sync records, shared by every copy of this store (see record_cache.h).
  SyncRecordCache& record_cache() const { return *record_cache_; }
  // The status counts of folders, shared like the cache (see folder_status_index.h).
  FolderStatusIndex& folder_index() const { return *folder_index_; }

  // The compaction of this database, run after writes once the file has grown (see
  // space_reclaimer.h); shared by every copy of this store.
  SpaceReclaimer& reclaimer() const { return *reclaimer_; }

  // Grows when a store or delete that may touch an activity record has ended (a failed one
  // too), and is shared by every copy of this store. An answer built from activity records
  // read after taking the generation may be kept while it stays the same.
  std::uint64_t activity_generation() const { return activity_generation_->load(); }

  // Keeps the document in memory only, until a later write takes it along (see
  // held_documents.h); how many are held now. Shared by every copy of this store.
  std::size_t hold_document(std::string path, std::string bytes) const;
  HeldDocuments& held_documents() const { return *held_documents_; }

 private:
  explicit StateStore(std::shared_ptr<engine::StorageEngine> engine);

  std::expected<void, ApiError> store_document(std::string_view path, std::string_view bytes) const;
  // The document's bytes; none when absent (silently) or unreadable (with a warning).
  std::optional<std::string> read_document(std::string_view path) const;
  // Called after every store or delete at `path`, whether it succeeded or not.
  void note_changed(std::string_view path) const;

  std::shared_ptr<engine::StorageEngine> engine_;
  std::shared_ptr<SyncRecordCache> record_cache_;
  std::shared_ptr<FolderStatusIndex> folder_index_;
  std::shared_ptr<std::atomic<std::uint64_t>> activity_generation_;
  std::shared_ptr<HeldDocuments> held_documents_;
  // Last, so that its thread stops before the database handle above is released.
  std::shared_ptr<SpaceReclaimer> reclaimer_;
};

// A random version-4 UUID, lower-case hyphenated.
std::string new_uuid_v4();

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace zelkon::state

// The documents of the local state store: identity, checkpoints, per-file sync state and
// activity records.
//
// Every member is required in both forms and none accepts null. Times are i64 milliseconds
// since 1970-01-01T00:00:00 UTC. Stored documents are written with to_json_pretty; a
// SyncEvent is also written compactly as the data of a "sync_activity" event, which is
// therefore always one line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/record.h"

namespace zelkon::model {

// Stored as "/client/identity.json"; made once, when no readable identity exists.
struct ClientIdentity {
  std::string id{};    // random v4 UUID, lower-case hyphenated
  std::string name{};  // the host's node name when made, invalid UTF-8 replaced by U+FFFD

  static constexpr std::string_view kRecordName = "ClientIdentity";
  static constexpr auto members() {
    return std::tuple{required("id", &ClientIdentity::id), required("name", &ClientIdentity::name)};
  }
  bool operator==(const ClientIdentity&) const = default;
};

// How far one relationship has pulled.
struct SyncCheckpoint {
  std::string relationship_id{};
  // The last pulled diff's root_hash byte for byte; the next pull sends it back.
  std::string remote_root_hash{};
  std::int64_t last_sync_at = 0;
  // Set by the first push after this checkpoint that sent something: what it sent may have
  // been deleted on the server before the next diff, which then does not name it at all.
  std::optional<std::int64_t> pushed_since{};
  // The relationship's filter when this diff was pulled: another filter admits files this
  // diff passed over, so the next pull asks for everything again.
  std::optional<std::string> filter{};

  static constexpr std::string_view kRecordName = "SyncCheckpoint";
  static constexpr auto members() {
    using R = SyncCheckpoint;
    return std::tuple{required("relationship_id", &R::relationship_id),
                      required("remote_root_hash", &R::remote_root_hash),
                      required("last_sync_at", &R::last_sync_at),
                      omitted_when_empty("pushed_since", &R::pushed_since),
                      omitted_when_empty("filter", &R::filter)};
  }
  bool operator==(const SyncCheckpoint&) const = default;
};

// What a relationship's records were made against. The records of files and the checkpoint
// describe one local folder and one remote folder of one server; a change of any of the three
// (the server known by its connection and that connection's URL) starts the relationship afresh.
// The identity of the local folder (device, inode and file system id at the first pass) tells the
// folder synced before from an unmounted drive's mount point, a drive mounted anew at the same
// place, or a folder put in its stead.
struct SyncRoot {
  std::string relationship_id{};
  std::string local_path{};
  std::string remote_path{};
  std::string remote_connection_id{};
  std::uint64_t device = 0;         // st_dev of the local folder
  std::uint64_t inode = 0;          // st_ino of the local folder
  std::uint64_t filesystem_id = 0;  // statfs f_fsid, both halves; 0 when the file system gives none
  // The connection's URL as normalised: another server behind the same connection holds other
  // files than the records say. Absent in roots recorded before it was kept.
  std::optional<std::string> server_url{};

  static constexpr std::string_view kRecordName = "SyncRoot";
  static constexpr auto members() {
    using R = SyncRoot;
    return std::tuple{required("relationship_id", &R::relationship_id),
                      required("local_path", &R::local_path),
                      required("remote_path", &R::remote_path),
                      required("remote_connection_id", &R::remote_connection_id),
                      required("device", &R::device),
                      required("inode", &R::inode),
                      required("filesystem_id", &R::filesystem_id),
                      omitted_when_empty("server_url", &R::server_url)};
  }
  bool operator==(const SyncRoot&) const = default;
};

enum class FileSyncStatus : std::uint8_t {
  kSynced,
  kPendingPush,
  kPendingPull,
  kError,
};

template <>
struct EnumSpellings<FileSyncStatus> {
  static constexpr std::array<std::string_view, 4> names{"synced", "pending_push", "pending_pull",
                                                         "error"};
};

// The last known sync state of one file or symbolic link of one relationship.
struct FileSyncMeta {
  std::string path{};          // also the text the store derives the document's key from
  std::string content_hash{};  // BLAKE3 hex of a file's bytes; the server's hash for a link
  std::uint64_t size = 0;
  std::int64_t modified_at = 0;
  FileSyncStatus sync_status = FileSyncStatus::kSynced;
  std::int64_t last_synced_at = 0;

  static constexpr std::string_view kRecordName = "FileSyncMeta";
  static constexpr auto members() {
    using R = FileSyncMeta;
    return std::tuple{required("path", &R::path),
                      required("content_hash", &R::content_hash),
                      required("size", &R::size),
                      required("modified_at", &R::modified_at),
                      required("sync_status", &R::sync_status),
                      required("last_synced_at", &R::last_synced_at)};
  }
  bool operator==(const FileSyncMeta&) const = default;
};

// What a remote change that a pull could not apply asked for.
enum class PullRetryKind : std::uint8_t {
  kFile,
  kSymlink,
  kFileDeleted,
  kSymlinkDeleted,
};

template <>
struct EnumSpellings<PullRetryKind> {
  static constexpr std::array<std::string_view, 4> names{"file", "symlink", "file_deleted",
                                                         "symlink_deleted"};
};

// One remote change a pull failed to apply, kept so that the checkpoint can move past it.
struct PullRetry {
  std::string path{};
  PullRetryKind kind = PullRetryKind::kFile;
  std::string hash{};  // the digest the diff announced (a file or a link); empty for deletions
  std::uint64_t size = 0;
  std::string target{};  // a link's target
  // When the diff that announced the change was asked for: a record stored after it holds a
  // newer state of the path, and the change is then never applied.
  std::int64_t seen_at = 0;
  std::uint32_t failures = 0;        // passes that failed it so far
  std::uint32_t passes_to_skip = 0;  // passes still to let go by before the next try
  bool refused = false;              // the last failure was a refusal, not one that may pass

  static constexpr std::string_view kRecordName = "PullRetry";
  static constexpr auto members() {
    using R = PullRetry;
    return std::tuple{
        required("path", &R::path),         required("kind", &R::kind),
        required("hash", &R::hash),         required("size", &R::size),
        required("target", &R::target),     required("seen_at", &R::seen_at),
        required("failures", &R::failures), required("passes_to_skip", &R::passes_to_skip),
        required("refused", &R::refused)};
  }
  bool operator==(const PullRetry&) const = default;
};

// A relationship's retry list: stored with the checkpoint, in the same commit.
struct PullRetryList {
  std::string relationship_id{};
  std::vector<PullRetry> entries{};  // one per path

  static constexpr std::string_view kRecordName = "PullRetryList";
  static constexpr auto members() {
    using R = PullRetryList;
    return std::tuple{required("relationship_id", &R::relationship_id),
                      required("entries", &R::entries)};
  }
  bool operator==(const PullRetryList&) const = default;
};

// One activity record: a sync pass or a failed one.
struct SyncEvent {
  std::string id{};  // random v4 UUID, lower-case hyphenated
  std::string relationship_id{};
  std::string relationship_name{};  // the name when the record was made
  std::string event_type{};         // "full_sync", "pull", "push" or "error"
  std::string summary{};            // one line, or the failure's message
  std::uint64_t files_affected = 0;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t duration_ms = 0;
  std::vector<std::string> errors{};  // in the order they arose
  std::int64_t timestamp = 0;

  static constexpr std::string_view kRecordName = "SyncEvent";
  static constexpr auto members() {
    using R = SyncEvent;
    return std::tuple{required("id", &R::id),
                      required("relationship_id", &R::relationship_id),
                      required("relationship_name", &R::relationship_name),
                      required("event_type", &R::event_type),
                      required("summary", &R::summary),
                      required("files_affected", &R::files_affected),
                      required("bytes_transferred", &R::bytes_transferred),
                      required("duration_ms", &R::duration_ms),
                      required("errors", &R::errors),
                      required("timestamp", &R::timestamp)};
  }
  bool operator==(const SyncEvent&) const = default;
};

}  // namespace zelkon::model

// Records the local API writes as answers: status, settings, browse listings, the folder
// browser of a connection, the portal link and connection health.
//
// Only written (to_json_compact), never read back or stored. Empty optional members are
// written as null, except latency_ms and message of ConnectionHealth, which are left out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/record.h"
#include "model/remote_listing.h"
#include "model/state_documents.h"

namespace zelkon::model {

// GET /status.
struct StatusResponse {
  std::string status = "running";
  std::string version{};                     // the same text as the update status's current_version
  std::uint64_t uptime = 0;                  // whole seconds since the shared state was created
  std::optional<std::string> client_id{};    // null when the identity cannot be read
  std::optional<std::string> client_name{};  // null when the identity cannot be read
  // Despite the keys, the full paths of config.yaml and of the state database.
  std::optional<std::string> config_dir{};
  std::optional<std::string> data_dir{};

  static constexpr std::string_view kRecordName = "StatusResponse";
  static constexpr auto members() {
    using R = StatusResponse;
    return std::tuple{
        required("status", &R::status),           required("version", &R::version),
        required("uptime", &R::uptime),           optional("client_id", &R::client_id),
        optional("client_name", &R::client_name), optional("config_dir", &R::config_dir),
        optional("data_dir", &R::data_dir)};
  }
  bool operator==(const StatusResponse&) const = default;
};

// GET and PATCH /settings.
struct SettingsResponse {
  std::uint64_t sync_interval_seconds = 0;
  bool auto_start_sync = false;
  bool auto_start_system = false;
  // The configured name, else the host name; the routes never leave it empty.
  std::optional<std::string> client_name{};
  std::string config_dir{};  // the path of config.yaml
  std::string data_dir{};    // the path of the state database

  static constexpr std::string_view kRecordName = "SettingsResponse";
  static constexpr auto members() {
    using R = SettingsResponse;
    return std::tuple{required("sync_interval_seconds", &R::sync_interval_seconds),
                      required("auto_start_sync", &R::auto_start_sync),
                      required("auto_start_system", &R::auto_start_system),
                      optional("client_name", &R::client_name),
                      required("config_dir", &R::config_dir),
                      required("data_dir", &R::data_dir)};
  }
  bool operator==(const SettingsResponse&) const = default;
};

// The sync_status of a browse entry: a FileSyncStatus spelling, or this for an entry that has
// neither a stored record nor a local copy.
inline constexpr std::string_view kNotSynced = "not_synced";

// One entry of a browse listing, copied from the remote entry plus its local state.
struct BrowseEntry {
  std::string name{};
  std::uint8_t entry_type = 0;  // 3 marks a folder
  std::uint64_t size = 0;
  std::optional<std::string> content_type{};
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string sync_status{};  // "synced", "pending_push", "pending_pull", "error", "not_synced"
  bool has_local = false;     // the local counterpart exists in the relationship's folder
  std::optional<std::string> effective_permissions{};

  static constexpr std::string_view kRecordName = "BrowseEntry";
  static constexpr auto members() {
    using R = BrowseEntry;
    return std::tuple{required("name", &R::name),
                      required("entry_type", &R::entry_type),
                      required("size", &R::size),
                      optional("content_type", &R::content_type),
                      required("created_at", &R::created_at),
                      required("updated_at", &R::updated_at),
                      required("sync_status", &R::sync_status),
                      required("has_local", &R::has_local),
                      optional("effective_permissions", &R::effective_permissions)};
  }
  bool operator==(const BrowseEntry&) const = default;
};

// GET /browse/{relationship_id}[/{*path}].
struct BrowseListing {
  std::string relationship_id{};
  std::string relationship_name{};
  std::string remote_path{};
  std::string local_path{};
  std::vector<BrowseEntry> entries{};  // in the remote listing's order
  std::optional<std::uint64_t> total{};
  std::optional<std::uint64_t> limit{};
  std::optional<std::uint64_t> offset{};

  static constexpr std::string_view kRecordName = "BrowseListing";
  static constexpr auto members() {
    using R = BrowseListing;
    return std::tuple{required("relationship_id", &R::relationship_id),
                      required("relationship_name", &R::relationship_name),
                      required("remote_path", &R::remote_path),
                      required("local_path", &R::local_path),
                      required("entries", &R::entries),
                      optional("total", &R::total),
                      optional("limit", &R::limit),
                      optional("offset", &R::offset)};
  }
  bool operator==(const BrowseListing&) const = default;
};

// One sub-folder in the folder browser of a connection.
struct RemoteFolderEntry {
  std::string name{};
  std::string full_path{};  // the trimmed listed path, "/", name

  static constexpr std::string_view kRecordName = "RemoteFolderEntry";
  static constexpr auto members() {
    return std::tuple{required("name", &RemoteFolderEntry::name),
                      required("full_path", &RemoteFolderEntry::full_path)};
  }
  bool operator==(const RemoteFolderEntry&) const = default;
};

// GET /connections/{id}/browse: the sub-folders of one remote folder.
struct RemoteFolderListing {
  std::string path{};  // "/" for the root, else starts with "/" and does not end with "/"
  std::vector<RemoteFolderEntry> entries{};

  static constexpr std::string_view kRecordName = "RemoteFolderListing";
  static constexpr auto members() {
    return std::tuple{required("path", &RemoteFolderListing::path),
                      required("entries", &RemoteFolderListing::entries)};
  }
  bool operator==(const RemoteFolderListing&) const = default;
};

// GET /connections/{id}/portal-url.
struct PortalUrlResponse {
  std::string url{};

  static constexpr std::string_view kRecordName = "PortalUrlResponse";
  static constexpr auto members() { return std::tuple{required("url", &PortalUrlResponse::url)}; }
  bool operator==(const PortalUrlResponse&) const = default;
};

enum class HealthStatus : std::uint8_t { kUnknown, kUp, kDown };

template <>
struct EnumSpellings<HealthStatus> {
  static constexpr std::array<std::string_view, 3> names{"unknown", "up", "down"};
};

// The latest probe of one connection: an element of GET /health/connections and the data
// of a "connection_health" event.
struct ConnectionHealth {
  std::string connection_id{};
  HealthStatus status = HealthStatus::kUnknown;
  std::optional<std::uint64_t> latency_ms{};  // absent when no answer came
  std::optional<std::string> message{};       // why the connection is down
  std::int64_t checked_at = 0;                // milliseconds since the epoch

  static constexpr std::string_view kRecordName = "ConnectionHealth";
  static constexpr auto members() {
    using R = ConnectionHealth;
    return std::tuple{required("connection_id", &R::connection_id), required("status", &R::status),
                      omitted_when_empty("latency_ms", &R::latency_ms),
                      omitted_when_empty("message", &R::message),
                      required("checked_at", &R::checked_at)};
  }
  bool operator==(const ConnectionHealth&) const = default;
};

// The sync_status of a folder entry from all stored records of the relationship: the worst
// status of the records at any depth below `folder_path` (error, then pending_push, then
// pending_pull), "synced" when there are only synced ones; with none, "synced" or
// "not_synced" by `has_local`. Records are matched by byte prefix "<folder>/", so a sibling
// "docsx" never counts for "docs".
std::string_view folder_sync_status(std::span<const FileSyncMeta> records,
                                    std::string_view folder_path, bool has_local);

// The folder browser's requested path in trimmed form: a leading "/" ensured (absent: the
// root), every trailing "/" removed, so the root is "". The remote folder is listed at
// the trimmed path + "/".
std::string trimmed_folder_path(const std::optional<std::string>& path);

// The answer for a trimmed path: only the directories of `items`, in their order.
RemoteFolderListing remote_folder_listing(std::string_view trimmed_path,
                                          std::span<const RemoteEntry> items);

}  // namespace zelkon::model

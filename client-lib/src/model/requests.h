// Local API request bodies: creating and changing connections, relationships and settings,
// and the small path records of the conflict, folder, file and snapshot routes.
//
// Every record is read with read_json_body (object or array form). In the array form every
// position must be present, optional ones included (null stands for none). In the update
// requests a null member is the same as an absent one: null never clears a stored value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/config.h"
#include "model/date_time.h"
#include "model/record.h"

namespace zelkon::model {

// ---- Connections, relationships and settings ----

struct CreateConnectionRequest {
  std::string name{};
  std::string url{};
  AuthType auth_type = AuthType::kApiKey;
  std::optional<std::string> api_key{};
  std::optional<std::string> share_base_url{};

  static constexpr std::string_view kRecordName = "CreateConnectionRequest";
  static constexpr auto members() {
    using R = CreateConnectionRequest;
    return std::tuple{required("name", &R::name), required("url", &R::url),
                      required("auth_type", &R::auth_type), optional("api_key", &R::api_key),
                      optional("share_base_url", &R::share_base_url)};
  }
  bool operator==(const CreateConnectionRequest&) const = default;
};

struct UpdateConnectionRequest {
  std::optional<std::string> name{};
  std::optional<std::string> url{};
  std::optional<AuthType> auth_type{};
  std::optional<std::string> api_key{};         // "" stores an empty key; cannot remove one
  std::optional<std::string> share_base_url{};  // "" removes the share URL

  static constexpr std::string_view kRecordName = "UpdateConnectionRequest";
  static constexpr auto members() {
    using R = UpdateConnectionRequest;
    return std::tuple{optional("name", &R::name), optional("url", &R::url),
                      optional("auth_type", &R::auth_type), optional("api_key", &R::api_key),
                      optional("share_base_url", &R::share_base_url)};
  }
  bool operator==(const UpdateConnectionRequest&) const = default;
};

struct CreateSyncRelationshipRequest {
  std::string name{};
  std::string remote_connection_id{};
  std::string remote_path{};
  std::string local_path{};
  SyncDirection direction = SyncDirection::kBidirectional;
  std::optional<std::string> filter{};  // "" is stored as an empty filter
  std::optional<DeletePropagation> delete_propagation{};

  static constexpr std::string_view kRecordName = "CreateSyncRelationshipRequest";
  static constexpr auto members() {
    using R = CreateSyncRelationshipRequest;
    return std::tuple{required("name", &R::name),
                      required("remote_connection_id", &R::remote_connection_id),
                      required("remote_path", &R::remote_path),
                      required("local_path", &R::local_path),
                      required("direction", &R::direction),
                      optional("filter", &R::filter),
                      optional("delete_propagation", &R::delete_propagation)};
  }
  bool operator==(const CreateSyncRelationshipRequest&) const = default;
};

// Has no remote_connection_id: a relationship stays with the connection it was created for
// (the member is read past like any unknown member).
struct UpdateSyncRelationshipRequest {
  std::optional<std::string> name{};
  std::optional<std::string> remote_path{};
  std::optional<std::string> local_path{};  // taken as given: not checked, not created
  std::optional<SyncDirection> direction{};
  std::optional<std::string> filter{};  // "" removes the filter
  std::optional<DeletePropagation> delete_propagation{};
  std::optional<bool> enabled{};

  static constexpr std::string_view kRecordName = "UpdateSyncRelationshipRequest";
  static constexpr auto members() {
    using R = UpdateSyncRelationshipRequest;
    return std::tuple{optional("name", &R::name),
                      optional("remote_path", &R::remote_path),
                      optional("local_path", &R::local_path),
                      optional("direction", &R::direction),
                      optional("filter", &R::filter),
                      optional("delete_propagation", &R::delete_propagation),
                      optional("enabled", &R::enabled)};
  }
  bool operator==(const UpdateSyncRelationshipRequest&) const = default;
};

struct UpdateSettingsRequest {
  std::optional<std::uint64_t> sync_interval_seconds{};
  std::optional<bool> auto_start_sync{};
  std::optional<bool> auto_start_system{};
  std::optional<std::string> client_name{};  // "" removes the name

  static constexpr std::string_view kRecordName = "UpdateSettingsRequest";
  static constexpr auto members() {
    using R = UpdateSettingsRequest;
    return std::tuple{optional("sync_interval_seconds", &R::sync_interval_seconds),
                      optional("auto_start_sync", &R::auto_start_sync),
                      optional("auto_start_system", &R::auto_start_system),
                      optional("client_name", &R::client_name)};
  }
  bool operator==(const UpdateSettingsRequest&) const = default;
};

// normalize_base_url or normalize_remote_path, which the configuration store provides.
using TextNormalizer = std::string (*)(std::string_view);

// A new connection from POST /connections: `id` and `now` are the caller's (a fresh v4 UUID
// and the current time, used for both times); the url is stored normalised.
RemoteConnection new_connection(const CreateConnectionRequest& request, std::string id,
                                DateTime now, TextNormalizer normalize_url);

// PATCH /connections/{id}: applies every member present and always sets updated_at.
void apply_connection_update(RemoteConnection& connection, const UpdateConnectionRequest& request,
                             DateTime now, TextNormalizer normalize_url);

// A new relationship from POST /sync: enabled, both deletions off unless given, the remote
// path normalised. Checking the connection and the local folder is the route's.
SyncRelationship new_relationship(const CreateSyncRelationshipRequest& request, std::string id,
                                  DateTime now, TextNormalizer normalize_remote_path);

// PATCH /sync/{id} (and enable/disable): applies every member present and always sets
// updated_at.
void apply_relationship_update(SyncRelationship& relationship,
                               const UpdateSyncRelationshipRequest& request, DateTime now,
                               TextNormalizer normalize_remote_path);

// The settings route refuses the whole request when the interval is out of range; returns
// the refusal's text, or none when the request may be applied.
std::optional<std::string> check_settings_update(const UpdateSettingsRequest& request);

// Applies every member present; call only after check_settings_update passed.
void apply_settings_update(ClientSettings& settings, const UpdateSettingsRequest& request);

// ---- Path and file-operation requests ----
// Members are constrained only by their JSON type: any text, unchanged (no trimming, no
// normalising); checking the values is the route's.

// POST /conflicts/dismiss
struct DismissRequest {
  std::string path{};
  static constexpr std::string_view kRecordName = "DismissRequest";
  static constexpr auto members() { return std::tuple{required("path", &DismissRequest::path)}; }
  bool operator==(const DismissRequest&) const = default;
};

// POST /conflicts/resolve; the route accepts only "winner" or "loser" as `pick`.
struct ResolveRequest {
  std::string path{};
  std::string pick{};
  static constexpr std::string_view kRecordName = "ResolveRequest";
  static constexpr auto members() {
    return std::tuple{required("path", &ResolveRequest::path),
                      required("pick", &ResolveRequest::pick)};
  }
  bool operator==(const ResolveRequest&) const = default;
};

// POST /open-folder
struct OpenFolderRequest {
  std::string path{};
  static constexpr std::string_view kRecordName = "OpenFolderRequest";
  static constexpr auto members() { return std::tuple{required("path", &OpenFolderRequest::path)}; }
  bool operator==(const OpenFolderRequest&) const = default;
};

// POST /files/{relationship_id}/open
struct OpenLocallyRequest {
  std::string path{};
  static constexpr std::string_view kRecordName = "OpenLocallyRequest";
  static constexpr auto members() {
    return std::tuple{required("path", &OpenLocallyRequest::path)};
  }
  bool operator==(const OpenLocallyRequest&) const = default;
};

// POST /files/{relationship_id}/restore
struct RestoreRequest {
  std::string path{};
  static constexpr std::string_view kRecordName = "RestoreRequest";
  static constexpr auto members() { return std::tuple{required("path", &RestoreRequest::path)}; }
  bool operator==(const RestoreRequest&) const = default;
};

// POST /snapshots/{relationship_id}/{snapshot_id}/restore
struct RestoreFromSnapshotRequest {
  std::string path{};
  static constexpr std::string_view kRecordName = "RestoreFromSnapshotRequest";
  static constexpr auto members() {
    return std::tuple{required("path", &RestoreFromSnapshotRequest::path)};
  }
  bool operator==(const RestoreFromSnapshotRequest&) const = default;
};

// POST /snapshots/{relationship_id}
struct CreateSnapshotRequest {
  std::string name{};
  static constexpr std::string_view kRecordName = "CreateSnapshotRequest";
  static constexpr auto members() {
    return std::tuple{required("name", &CreateSnapshotRequest::name)};
  }
  bool operator==(const CreateSnapshotRequest&) const = default;
};

// POST /files/{relationship_id}/symlink
struct SymlinkRequest {
  std::string path{};
  std::string target{};
  static constexpr std::string_view kRecordName = "SymlinkRequest";
  static constexpr auto members() {
    return std::tuple{required("path", &SymlinkRequest::path),
                      required("target", &SymlinkRequest::target)};
  }
  bool operator==(const SymlinkRequest&) const = default;
};

// POST /files/{relationship_id}/rename
struct RenameRequest {
  std::string from{};
  std::string to{};
  // What to do when `to` exists: "refuse" (absent: the default), "replace" or "keep_both".
  std::optional<std::string> on_conflict{};
  static constexpr std::string_view kRecordName = "RenameRequest";
  static constexpr auto members() {
    return std::tuple{required("from", &RenameRequest::from), required("to", &RenameRequest::to),
                      optional("on_conflict", &RenameRequest::on_conflict)};
  }
  bool operator==(const RenameRequest&) const = default;
};

// POST /files/{relationship_id}/mkdir
struct CreateFolderRequest {
  std::string path{};
  static constexpr std::string_view kRecordName = "CreateFolderRequest";
  static constexpr auto members() {
    return std::tuple{required("path", &CreateFolderRequest::path)};
  }
  bool operator==(const CreateFolderRequest&) const = default;
};

// POST /files/{relationship_id}/copy; `paths` are copied in the order given.
struct CopyRequest {
  std::vector<std::string> paths{};
  std::string destination{};
  // As RenameRequest's, for every copy that would land on an existing name.
  std::optional<std::string> on_conflict{};
  static constexpr std::string_view kRecordName = "CopyRequest";
  static constexpr auto members() {
    return std::tuple{required("paths", &CopyRequest::paths),
                      required("destination", &CopyRequest::destination),
                      optional("on_conflict", &CopyRequest::on_conflict)};
  }
  bool operator==(const CopyRequest&) const = default;
};

// The share routes take any JSON value (read_json_body's JsonValue variant) and pass it on.
using ShareRequestBody = JsonValue;

}  // namespace zelkon::model

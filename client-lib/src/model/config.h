// The records of config.yaml: remote connections, sync relationships and client settings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/date_time.h"
#include "model/record.h"

namespace zelkon::model {

// How the client authenticates to a remote server.
enum class AuthType : std::uint8_t {
  kApiKey,  // exchange the connection's api_key for a bearer token (no credentials without one)
  kNone,    // send no credentials; a stored api_key is kept and ignored
};

template <>
struct EnumSpellings<AuthType> {
  static constexpr std::array<std::string_view, 2> names{"api_key", "none"};
};

// Which way files flow for one relationship.
enum class SyncDirection : std::uint8_t {
  kBidirectional,  // pull and push; the pull runs first when both run as one step
  kPullOnly,       // no local file-system watcher
  kPushOnly,       // no remote event listener
};

template <>
struct EnumSpellings<SyncDirection> {
  static constexpr std::array<std::string_view, 3> names{"bidirectional", "pull_only", "push_only"};
};

// The variant name that log lines print ("Bidirectional", "PullOnly", "PushOnly").
constexpr std::string_view debug_name(SyncDirection direction) {
  constexpr std::array<std::string_view, 3> names{"Bidirectional", "PullOnly", "PushOnly"};
  return names[static_cast<std::size_t>(direction)];
}

// Which deletions are carried to the other side.
struct DeletePropagation {
  bool local_to_remote = false;
  bool remote_to_local = false;

  static constexpr std::string_view kRecordName = "DeletePropagation";
  static constexpr auto members() {
    return std::tuple{required("local_to_remote", &DeletePropagation::local_to_remote),
                      required("remote_to_local", &DeletePropagation::remote_to_local)};
  }
  bool operator==(const DeletePropagation&) const = default;
};

// One remote server. `api_key` is kept in plain text in config.yaml (mode 0600).
struct RemoteConnection {
  std::string id{};  // random v4 UUID, lower-case hyphenated; never changes
  std::string name{};
  std::string url{};  // stored as normalize_base_url returns it
  AuthType auth_type = AuthType::kApiKey;
  std::optional<std::string> api_key{};
  // Sent as `base_url` when a share link is created; none or empty: `url` is sent.
  std::optional<std::string> share_base_url{};
  DateTime created_at{};
  DateTime updated_at{};

  static constexpr std::string_view kRecordName = "RemoteConnection";
  static constexpr auto members() {
    using R = RemoteConnection;
    return std::tuple{required("id", &R::id),
                      required("name", &R::name),
                      required("url", &R::url),
                      required("auth_type", &R::auth_type),
                      optional("api_key", &R::api_key),
                      optional("share_base_url", &R::share_base_url),
                      required("created_at", &R::created_at),
                      required("updated_at", &R::updated_at)};
  }
  bool operator==(const RemoteConnection&) const = default;
};

// A local folder kept in step with a remote directory.
struct SyncRelationship {
  std::string id{};  // random v4 UUID, lower-case hyphenated; never changes
  std::string name{};
  std::string remote_connection_id{};  // not checked against the connections when read
  std::string remote_path{};           // stored as normalize_remote_path returns it
  std::string local_path{};
  SyncDirection direction = SyncDirection::kBidirectional;
  std::optional<std::string> filter{};  // comma-separated globs; none or empty selects all
  DeletePropagation delete_propagation{};
  bool enabled = true;
  DateTime created_at{};
  DateTime updated_at{};

  static constexpr std::string_view kRecordName = "SyncRelationship";
  static constexpr auto members() {
    using R = SyncRelationship;
    return std::tuple{required("id", &R::id),
                      required("name", &R::name),
                      required("remote_connection_id", &R::remote_connection_id),
                      required("remote_path", &R::remote_path),
                      required("local_path", &R::local_path),
                      required("direction", &R::direction),
                      optional("filter", &R::filter),
                      required("delete_propagation", &R::delete_propagation),
                      required("enabled", &R::enabled),
                      required("created_at", &R::created_at),
                      required("updated_at", &R::updated_at)};
  }
  bool operator==(const SyncRelationship&) const = default;
};

// Client-wide settings. The file is not range-checked; only the settings route limits the
// interval (kMinSyncIntervalSeconds..kMaxSyncIntervalSeconds).
struct ClientSettings {
  std::uint64_t sync_interval_seconds = 60;
  // Kept and reported only: starting the loops at start-up does not consult it.
  bool auto_start_sync = true;
  bool auto_start_system = false;  // whether the login autostart entry is to exist
  std::optional<std::string> client_name{};

  static constexpr std::string_view kRecordName = "ClientSettings";
  static constexpr auto members() {
    using R = ClientSettings;
    return std::tuple{defaulted("sync_interval_seconds", &R::sync_interval_seconds),
                      defaulted("auto_start_sync", &R::auto_start_sync),
                      defaulted("auto_start_system", &R::auto_start_system),
                      optional("client_name", &R::client_name)};
  }
  bool operator==(const ClientSettings&) const = default;
};

inline constexpr std::uint64_t kMinSyncIntervalSeconds = 10;
inline constexpr std::uint64_t kMaxSyncIntervalSeconds = 3600;

// The whole of config.yaml; an empty mapping is a valid configuration.
struct ClientConfig {
  std::vector<RemoteConnection> connections{};
  std::vector<SyncRelationship> relationships{};
  ClientSettings settings{};

  static constexpr std::string_view kRecordName = "ClientConfig";
  static constexpr auto members() {
    using R = ClientConfig;
    return std::tuple{defaulted("connections", &R::connections),
                      defaulted("relationships", &R::relationships),
                      defaulted("settings", &R::settings)};
  }
  bool operator==(const ClientConfig&) const = default;
};

// What config.yaml holds when it is created: no connections, no relationships, the default
// settings (60, true, false, none).
inline ClientConfig default_config() { return ClientConfig{}; }

}  // namespace zelkon::model

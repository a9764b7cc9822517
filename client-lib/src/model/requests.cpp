// How the connection, relationship and settings routes apply their request bodies.
#include "model/requests.h"

#include <fmt/core.h>

#include <utility>

namespace zelkon::model {

// Turns request bodies that were already read into stored records, or changes stored records in
// place. The two creating functions build a complete record from the request, the caller's id and
// one time; the applying functions copy just the members that are present and leave the others as
// they were. URLs and remote paths pass through the normaliser the caller hands in, on creation
// and on change alike. Settings take two steps: the range check comes first, and the apply step
// relies on it. Nothing is kept between calls.
RemoteConnection new_connection(const CreateConnectionRequest& request, std::string id,
                                DateTime now, TextNormalizer normalize_url) {
  return RemoteConnection{.id = std::move(id),
                          .name = request.name,
                          .url = normalize_url(request.url),
                          .auth_type = request.auth_type,
                          .api_key = request.api_key,
                          .share_base_url = request.share_base_url,
                          .created_at = now,
                          .updated_at = now};
}

void apply_connection_update(RemoteConnection& connection, const UpdateConnectionRequest& request,
                             DateTime now, TextNormalizer normalize_url) {
  if (request.name) connection.name = *request.name;
  if (request.url) connection.url = normalize_url(*request.url);
  if (request.auth_type) connection.auth_type = *request.auth_type;
  // An empty key is stored as given, so a stored key cannot be removed through this request.
  if (request.api_key) connection.api_key = *request.api_key;
  // Three outcomes: absent keeps the stored URL, empty text removes it, other text replaces it.
  // Creation has no such rule and stores empty text as it is.
  if (request.share_base_url) {
    if (request.share_base_url->empty()) {
      connection.share_base_url.reset();
    } else {
      connection.share_base_url = *request.share_base_url;
    }
  }
  connection.updated_at = now;
}

SyncRelationship new_relationship(const CreateSyncRelationshipRequest& request, std::string id,
                                  DateTime now, TextNormalizer normalize_remote_path) {
  // An omitted delete_propagation becomes a default-constructed one, so the stored record always
  // has a definite value.
  return SyncRelationship{
      .id = std::move(id),
      .name = request.name,
      .remote_connection_id = request.remote_connection_id,
      .remote_path = normalize_remote_path(request.remote_path),
      .local_path = request.local_path,
      .direction = request.direction,
      .filter = request.filter,
      .delete_propagation = request.delete_propagation.value_or(DeletePropagation{}),
      .enabled = true,
      .created_at = now,
      .updated_at = now};
}

void apply_relationship_update(SyncRelationship& relationship,
                               const UpdateSyncRelationshipRequest& request, DateTime now,
                               TextNormalizer normalize_remote_path) {
  if (request.name) relationship.name = *request.name;
  if (request.remote_path) relationship.remote_path = normalize_remote_path(*request.remote_path);
  if (request.local_path) relationship.local_path = *request.local_path;
  if (request.direction) relationship.direction = *request.direction;
  // The outer test tells "not mentioned" from "mentioned"; only then does empty text mean removal.
  if (request.filter) {
    if (request.filter->empty()) {
      relationship.filter.reset();
    } else {
      relationship.filter = *request.filter;
    }
  }
  // Replaced as a whole: both flags come from the request, never one from each side.
  if (request.delete_propagation) relationship.delete_propagation = *request.delete_propagation;
  if (request.enabled) relationship.enabled = *request.enabled;
  relationship.updated_at = now;
}

std::optional<std::string> check_settings_update(const UpdateSettingsRequest& request) {
  // Both bounds are allowed: with limits 10 and 3600, 9 and 3601 are refused. An absent interval
  // skips the check.
  if (request.sync_interval_seconds && (*request.sync_interval_seconds < kMinSyncIntervalSeconds ||
                                        *request.sync_interval_seconds > kMaxSyncIntervalSeconds)) {
    return fmt::format("sync_interval_seconds must be between {} and {}", kMinSyncIntervalSeconds,
                       kMaxSyncIntervalSeconds);
  }
  return std::nullopt;
}

void apply_settings_update(ClientSettings& settings, const UpdateSettingsRequest& request) {
  if (request.sync_interval_seconds)
    settings.sync_interval_seconds = *request.sync_interval_seconds;
  if (request.auto_start_sync) settings.auto_start_sync = *request.auto_start_sync;
  if (request.auto_start_system) settings.auto_start_system = *request.auto_start_system;
  // Removal leaves no name at all, which is not the same stored value as an empty one.
  if (request.client_name) {
    if (request.client_name->empty()) {
      settings.client_name.reset();
    } else {
      settings.client_name = *request.client_name;
    }
  }
}

}  // namespace zelkon::model

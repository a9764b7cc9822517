// The sync relationships of config.yaml.
#include "sync/relationships.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "config/folder_nesting.h"
#include "config/lookups.h"
#include "config/text_rules.h"
#include "logging/log.h"
#include "model/date_time.h"
#include "state/state_store.h"

namespace zelkon::sync {

namespace fs = std::filesystem;

namespace {

std::expected<void, ApiError> prepare_local_folder(const std::string& local_path) {
  std::error_code error;
  [[maybe_unused]] const fs::file_status status = fs::status(local_path, error);
  if (error) {
    std::error_code made;
    fs::create_directories(local_path, made);
    if (made) {
      return std::unexpected(ApiError::configuration(
          fmt::format("cannot create local path '{}': {}", local_path, made.message())));
    }
    logging::info(kRelationshipsLogTarget, "created local sync directory: {}", local_path);
  }
  std::error_code ignored;
  if (!fs::is_directory(local_path, ignored)) {
    return std::unexpected(
        ApiError::configuration(fmt::format("local path is not a directory: {}", local_path)));
  }
  return {};
}

ApiError relationship_not_found(std::string_view id) {
  return ApiError::not_found(fmt::format("sync relationship not found: {}", id));
}

}  // namespace

std::expected<model::SyncRelationship, ApiError> create_relationship(
    config::ConfigStore& store, const model::CreateSyncRelationshipRequest& request) {
  if (!config::find_connection(store, request.remote_connection_id)) {
    return std::unexpected(ApiError::bad_request(
        fmt::format("connection not found: {}", request.remote_connection_id)));
  }
  if (auto apart = config::refuse_nested(store.read_config().relationships, "", request.local_path);
      !apart) {
    return std::unexpected(std::move(apart.error()));
  }
  if (auto ready = prepare_local_folder(request.local_path); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  model::SyncRelationship relationship = model::new_relationship(
      request, state::new_uuid_v4(), model::DateTime::now(), config::normalize_remote_path);
  std::expected<void, ApiError> apart;
  auto saved = store.update([&](model::ClientConfig& config) {
    // Again on the configuration being saved: another request may have added one meanwhile.
    apart = config::refuse_nested(config.relationships, relationship.id, relationship.local_path);
    if (apart) config.relationships.push_back(relationship);
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!apart) return std::unexpected(std::move(apart.error()));
  logging::info(kRelationshipsLogTarget, "created sync relationship '{}' ({}) -- {} {} <-> {}",
                relationship.name, relationship.id, relationship.remote_connection_id,
                relationship.remote_path, relationship.local_path);
  return relationship;
}

std::expected<model::SyncRelationship, ApiError> update_relationship(
    config::ConfigStore& store, std::string_view id,
    const model::UpdateSyncRelationshipRequest& changes) {
  std::optional<model::SyncRelationship> changed;
  std::expected<void, ApiError> apart;
  auto saved = store.update([&](model::ClientConfig& config) {
    changed.reset();  // the change may be applied to a fresh copy more than once
    apart = std::expected<void, ApiError>();
    auto found = std::find_if(config.relationships.begin(), config.relationships.end(),
                              [&](const model::SyncRelationship& r) { return r.id == id; });
    if (found == config.relationships.end()) return;
    if (changes.local_path) {
      apart = config::refuse_nested(config.relationships, id, *changes.local_path);
      if (!apart) return;
    }
    model::apply_relationship_update(*found, changes, model::DateTime::now(),
                                     config::normalize_remote_path);
    changed = *found;
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!apart) return std::unexpected(std::move(apart.error()));
  if (!changed) return std::unexpected(relationship_not_found(id));
  logging::info(kRelationshipsLogTarget, "updated sync relationship '{}' ({})", changed->name,
                changed->id);
  return std::move(*changed);
}

std::expected<void, ApiError> delete_relationship(config::ConfigStore& store, std::string_view id) {
  bool removed = false;
  auto saved = store.update([&](model::ClientConfig& config) {
    removed = std::erase_if(config.relationships,
                            [&](const model::SyncRelationship& r) { return r.id == id; }) > 0;
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!removed) return std::unexpected(relationship_not_found(id));
  logging::info(kRelationshipsLogTarget, "deleted sync relationship {}", id);
  return {};
}

}  // namespace zelkon::sync

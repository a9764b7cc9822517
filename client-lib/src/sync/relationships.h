// The sync relationships of config.yaml: create, change and delete, each saved whole.
#pragma once

#include <expected>
#include <string_view>

#include "config/config_store.h"
#include "error/api_error.h"
#include "model/config.h"
#include "model/requests.h"

namespace zelkon::sync {

inline constexpr std::string_view kRelationshipsLogTarget =
    "zelkon_client_lib::sync::relationships";

// Checks the connection ("connection not found: {}", bad request), creates the local folder
// with its parents when missing, refuses a local path that is no directory, then appends the
// new enabled relationship and saves. A failed save changes nothing in memory either.
std::expected<model::SyncRelationship, ApiError> create_relationship(
    config::ConfigStore& store, const model::CreateSyncRelationshipRequest& request);

// Applies the present members to the first relationship with `id` and saves (also when none
// has it: the file is then written unchanged before the 404 "sync relationship not found: {}").
// A failed save is answered and changes nothing in memory.
std::expected<model::SyncRelationship, ApiError> update_relationship(
    config::ConfigStore& store, std::string_view id,
    const model::UpdateSyncRelationshipRequest& changes);

// Removes every relationship with `id` and saves (also when none has it, before the 404).
std::expected<void, ApiError> delete_relationship(config::ConfigStore& store, std::string_view id);

}  // namespace zelkon::sync

// Look-ups of relationships and connections by id, each on a fresh copy of the configuration.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "config/config_store.h"
#include "model/config.h"

namespace zelkon::config {

// The first relationship in configuration order whose id equals `id` byte for byte.
std::optional<model::SyncRelationship> find_relationship(const ConfigStore& store,
                                                         std::string_view id);

// The first connection whose id equals `id` byte for byte, its url replaced by its base URL
// (normalize_base_url); the stored connection keeps its url as written.
std::optional<model::RemoteConnection> find_connection(const ConfigStore& store,
                                                       std::string_view id);

// Every relationship, ordered by name (byte-wise; a prefix first); equal names keep their
// configuration order.
std::vector<model::SyncRelationship> list_relationships(const ConfigStore& store);

}  // namespace zelkon::config

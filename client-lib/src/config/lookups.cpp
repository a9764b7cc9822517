// Relationship and connection look-ups over a configuration snapshot.
#include "config/lookups.h"

#include <algorithm>

#include "config/text_rules.h"

namespace zelkon::config {

std::optional<model::SyncRelationship> find_relationship(const ConfigStore& store,
                                                         std::string_view id) {
  auto config = store.read_config();
  for (auto& relationship : config.relationships) {
    if (relationship.id == id) return std::move(relationship);
  }
  return std::nullopt;
}

std::optional<model::RemoteConnection> find_connection(const ConfigStore& store,
                                                       std::string_view id) {
  auto config = store.read_config();
  for (auto& connection : config.connections) {
    if (connection.id == id) {
      connection.url = normalize_base_url(connection.url);
      return std::move(connection);
    }
  }
  return std::nullopt;
}

std::vector<model::SyncRelationship> list_relationships(const ConfigStore& store) {
  auto relationships = store.read_config().relationships;
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  std::stable_sort(relationships.begin(), relationships.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return relationships;
}

}  // namespace zelkon::config

// Relationship and connection look-ups over a configuration snapshot.
#include "config/lookups.h"

#include <algorithm>

#include "config/text_rules.h"

namespace zelkon::config {

std::optional<model::SyncRelationship> find_relationship(const ConfigStore& store,
                                                         std::string_view id) {
  std::optional<model::SyncRelationship> found;
  store.inspect([&](const model::ClientConfig& config) {
    for (const auto& relationship : config.relationships) {
      if (relationship.id == id) {
        found = relationship;
        return;
      }
    }
  });
  return found;
}

std::optional<model::RemoteConnection> find_connection(const ConfigStore& store,
                                                       std::string_view id) {
  std::optional<model::RemoteConnection> found;
  store.inspect([&](const model::ClientConfig& config) {
    for (const auto& connection : config.connections) {
      if (connection.id == id) {
        found = connection;
        return;
      }
    }
  });
  if (found) found->url = normalize_base_url(found->url);
  return found;
}

std::vector<model::SyncRelationship> list_relationships(const ConfigStore& store) {
  auto relationships = store.read_config().relationships;
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  std::stable_sort(relationships.begin(), relationships.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return relationships;
}

}  // namespace zelkon::config

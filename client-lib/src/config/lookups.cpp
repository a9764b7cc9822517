// Relationship and connection look-ups over a configuration snapshot.
#include "config/lookups.h"

#include <algorithm>

#include "config/text_rules.h"

namespace zelkon::config {
namespace {

// A copy of the first of `records` whose id equals `id` byte for byte.
template <class Record>
std::optional<Record> copy_by_id(const std::vector<Record>& records, std::string_view id) {
  for (const auto& record : records) {
    if (record.id == id) return record;
  }
  return std::nullopt;
}

}  // namespace

std::optional<model::SyncRelationship> find_relationship(const ConfigStore& store,
                                                         std::string_view id) {
  std::optional<model::SyncRelationship> found;
  store.inspect(
      [&](const model::ClientConfig& config) { found = copy_by_id(config.relationships, id); });
  return found;
}

std::optional<model::RemoteConnection> find_connection(const ConfigStore& store,
                                                       std::string_view id) {
  std::optional<model::RemoteConnection> found;
  store.inspect(
      [&](const model::ClientConfig& config) { found = copy_by_id(config.connections, id); });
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

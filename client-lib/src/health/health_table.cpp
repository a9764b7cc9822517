// The health table's cycle update and its change events.
#include "health/health_table.h"

#include <algorithm>

#include "model/json.h"

namespace zelkon::health {

// Copies out the stored records and merges a finished cycle into them, both under one mutex. The
// copy follows the hash map's order, which is unspecified, while events follow the order of the
// records passed in.
std::vector<model::ConnectionHealth> HealthTable::records() const {
  std::lock_guard lock(mutex_);
  std::vector<model::ConnectionHealth> out;
  out.reserve(entries_.size());
  for (const auto& [id, record] : entries_) out.push_back(record);
  return out;
}

void HealthTable::apply_cycle(std::span<const std::string> listed_ids,
                              std::vector<model::ConnectionHealth> records,
                              const events::EventSender& events) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) {
    return std::find(listed_ids.begin(), listed_ids.end(), entry.first) == listed_ids.end();
  });
  for (auto& record : records) {
    auto it = entries_.find(record.connection_id);
    // Must be decided before the new record replaces the old one.
    const bool changed = it == entries_.end() || it->second.status != record.status;
    // The JSON is made here because the next statement moves the record away.
    std::string data = changed ? model::to_json_compact(record) : std::string();
    entries_.insert_or_assign(record.connection_id, std::move(record));
    if (changed) (void)events.send({std::string(kConnectionHealthEvent), std::move(data)});
  }
}

}  // namespace zelkon::health

// The connection health table: the latest probe result per connection id, shared by the
// health pinger (its only writer) and the local API (which reads it).
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "events/event_bus.h"
#include "model/answers.h"

namespace zelkon::health {

inline constexpr std::string_view kConnectionHealthEvent = "connection_health";

class HealthTable {
 public:
  // HealthTable::new: an empty, shared table.
  static std::shared_ptr<HealthTable> create() { return std::make_shared<HealthTable>(); }

  // A copy of every record, taken under the lock: a whole cycle's update or none of it.
  std::vector<model::ConnectionHealth> records() const;

  // Applies one probing cycle under the lock: drops the entries of connections not in
  // `listed_ids`, stores each record, and publishes "connection_health" for a record whose
  // connection had no entry or whose status changed. Sending never waits; a send nobody
  // receives is ignored.
  void apply_cycle(std::span<const std::string> listed_ids,
                   std::vector<model::ConnectionHealth> records, const events::EventSender& events);

 private:
  // Held from the removal of stale entries through the last event of a cycle.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, model::ConnectionHealth> entries_;
};

}  // namespace zelkon::health

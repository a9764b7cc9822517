// Event payload conversion, the broadcaster and the event hand-over.
#include "engine/engine_events.h"

#include <array>
#include <random>

#include <fmt/format.h>

#include "engine/path_utils.h"

namespace zelkon::engine {

// Turns change records into JSON and delivers them as events. A payload helper wraps one record in
// a one-element array, emit_engine_event() adds id, user and time, and the broadcaster calls its
// receivers in turn on the emitting thread. The broadcaster's lock covers subscribing,
// unsubscribing and the whole delivery.
nlohmann::json EntryEventData::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["path"] = path;
  out["entry_type"] = entry_type;
  // Absent becomes an explicit null, so the member is always present, unlike previous_hash below.
  out["content_type"] = content_type ? nlohmann::json(*content_type) : nlohmann::json(nullptr);
  out["size"] = size;
  out["hash"] = hash;
  out["created_at"] = created_at;
  out["updated_at"] = updated_at;
  if (previous_hash) out["previous_hash"] = *previous_hash;
  return out;
}

nlohmann::json VersionEventData::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = name;
  out["version_type"] = version_type ? nlohmann::json(*version_type) : nlohmann::json(nullptr);
  out["root_hash"] = root_hash;
  if (created_at) out["created_at"] = *created_at;
  return out;
}

std::uint64_t EngineEventBroadcaster::subscribe(Receiver receiver) {
  std::lock_guard guard(lock_);
  // Ids count up from 1 and are not reused after unsubscribe().
  const std::uint64_t id = next_id_++;
  receivers_.emplace_back(id, std::move(receiver));
  return id;
}

void EngineEventBroadcaster::unsubscribe(std::uint64_t id) {
  std::lock_guard guard(lock_);
  // An unknown id removes nothing. Since send() holds the same lock, a removal waits for a
  // delivery running on another thread.
  std::erase_if(receivers_, [id](const auto& r) { return r.first == id; });
}

std::size_t EngineEventBroadcaster::send(const EngineEvent& event) {
  std::lock_guard guard(lock_);
  // An exception from a receiver ends the loop and passes to the caller; emit_engine_event()
  // catches it.
  for (const auto& r : receivers_) r.second(event);
  return receivers_.size();
}

nlohmann::json entries_payload(const EntryEventData& data) {
  return nlohmann::json{{"entries", nlohmann::json::array({data.to_json()})}};
}

nlohmann::json versions_payload(const VersionEventData& data) {
  return nlohmann::json{{"versions", nlohmann::json::array({data.to_json()})}};
}

void emit_engine_event(const RequestContext& context, std::string_view event_type,
                       nlohmann::json payload) {
  if (!context.event_sink) return;
  EngineEvent event;
  event.id = random_uuid_v4();
  event.event_type = std::string(event_type);
  event.user = context.user;
  event.payload = std::move(payload);
  event.timestamp = static_cast<std::int64_t>(now_millis());
  // A receiver's failure is its own: emission never fails the change that was made.
  try {
    context.event_sink->send(event);
  } catch (...) {
  }
}

std::string random_uuid_v4() {
  // One generator per thread, seeded on first use, needs no lock.
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  std::array<std::uint8_t, 16> b;
  for (std::size_t i = 0; i < 16; i += 8) {
    const std::uint64_t v = rng();
    // Splits each 64-bit draw into eight bytes, lowest first; two draws fill the UUID.
    for (std::size_t k = 0; k < 8; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  // 32 hex digits plus four hyphens.
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace zelkon::engine

// Change events of the file-system operations: their payloads and the hand-over to a sink.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/request_context.h"

namespace zelkon::engine {

// Payload record of "entries_created" and "entries_deleted".
struct EntryEventData {
  std::string path;
  std::string entry_type = "file";
  std::optional<std::string> content_type{};
  std::uint64_t size = 0;
  std::string hash;  // first chunk hash as lower-case hex; "" for a file without chunks
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> previous_hash{};  // the member is left out when absent

  nlohmann::json to_json() const;
};

// Payload record of "versions_created".
struct VersionEventData {
  std::string name;
  std::optional<std::string> version_type;
  std::string root_hash;                   // lower-case hex
  std::optional<std::int64_t> created_at;  // the member is left out when absent

  nlohmann::json to_json() const;
};

// What an event sink receives.
struct EngineEvent {
  std::string id;  // random UUID (version 4), 36-character hyphenated form
  std::string event_type;
  std::string user;
  nlohmann::json payload;
  std::int64_t timestamp = 0;         // ms since the Unix epoch
  std::optional<std::string> origin;  // never set by this engine
};

// Fans events out to the receivers subscribed at the moment of sending. Receivers run on the
// thread that made the change and must not call back into the broadcaster.
class EngineEventBroadcaster {
 public:
  using Receiver = std::function<void(const EngineEvent&)>;

  // Returns an id for `unsubscribe`.
  std::uint64_t subscribe(Receiver receiver);
  void unsubscribe(std::uint64_t id);
  // The number of receivers the event was handed to.
  std::size_t send(const EngineEvent& event);

 private:
  std::mutex lock_;  // guards receivers_ and next_id_; held while receivers run
  std::vector<std::pair<std::uint64_t, Receiver>> receivers_;
  std::uint64_t next_id_ = 1;
};

// {"entries": [data]} and {"versions": [data]}.
nlohmann::json entries_payload(const EntryEventData& data);
nlohmann::json versions_payload(const VersionEventData& data);

// Hands an event to the context's sink; without a sink the payload is dropped. Never fails
// the operation that emits it.
void emit_engine_event(const RequestContext& context, std::string_view event_type,
                       nlohmann::json payload);

// A random version-4 UUID in its hyphenated lower-case form.
std::string random_uuid_v4();

}  // namespace zelkon::engine

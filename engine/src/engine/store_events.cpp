// Builds the "entries_created" payload of a store and hands it to the change events.
#include "engine/store_events.h"

#include "engine/digest.h"
#include "engine/engine_events.h"

namespace zelkon::engine {

void announce_entries_created(const RequestContext& context, const FileRecord& record) {
  // The client's own stores have no receiver: building the payload was a few percent of them.
  if (!context.event_sink) return;
  EntryEventData data;
  data.path = record.path;
  data.entry_type = "file";
  data.content_type = record.content_type;
  data.size = record.total_size;
  data.hash = record.chunk_hashes.empty() ? std::string() : to_hex(record.chunk_hashes.front());
  data.created_at = static_cast<std::int64_t>(record.created_at);
  data.updated_at = static_cast<std::int64_t>(record.updated_at);
  emit_engine_event(context, "entries_created", entries_payload(data));
}

}  // namespace zelkon::engine

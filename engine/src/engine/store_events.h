// The change event a successful store announces to its request context.
#pragma once

#include "engine/entry_records.h"
#include "engine/request_context.h"

namespace zelkon::engine {

// Hands "entries_created" for `record` to the context's event sink; never fails the store.
void announce_entries_created(const RequestContext& context, const FileRecord& record);

}  // namespace zelkon::engine

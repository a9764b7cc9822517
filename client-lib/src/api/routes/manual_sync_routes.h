// POST /api/v1/sync/{id}/trigger and /force-resync: one replication pass run on request.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "api/client_state.h"
#include "api/http/router.h"
#include "model/json.h"
#include "sync/replication_pass.h"

namespace zelkon::api {

// The answer of a manual pass: {"pull": {...} or null, "push": {...} or null}, every object's
// members in name order.
model::JsonValue manual_sync_answer(const sync::SyncOutcome& outcome);

// Registers trigger and force-resync (relative to /api/v1). A pass runs on a thread of its
// own while the server's workers stay free; it first waits for the relationship's pass lock,
// so that it never overlaps the loop's pass or another manual one. A shutdown request cancels
// the passes in flight.
void add_manual_sync_routes(Router& routes, const std::shared_ptr<ClientState>& state);

}  // namespace zelkon::api

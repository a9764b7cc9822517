// The update routes of the local API: the cached update status, a check run now, and the
// apply with its progress streamed back as newline-delimited JSON.
#pragma once

#include <chrono>
#include <memory>

#include "api/client_state.h"
#include "api/http/router.h"
#include "update/update_apply.h"
#include "update/update_check.h"

namespace zelkon::api {

// Runs the update check and stores its record: the start-up task and POST /update/check.
void run_update_check(UpdateState& state, const update::CheckOptions& options = {});

// GET /api/v1/update/status: 200 with the stored record.
Handler update_status_handler(std::shared_ptr<ClientState> state);
// POST /api/v1/update/check: runs the check, then answers 200 with the record read back.
Handler check_for_update_handler(std::shared_ptr<ClientState> state);

// How long the apply lets the stream deliver its last lines before the client shuts down.
inline constexpr std::chrono::milliseconds kExitGrace{500};

// POST /api/v1/update/apply: 409 "no update available" unless the stored record says so,
// 409 "update already in progress" while an apply runs; else starts the apply on a thread of
// its own and answers 200 "application/x-ndjson" streaming its progress lines. A failure ends
// the stream with {"phase":"error","message":...} and the client runs on; after "complete"
// the client shuts down the ordinary way (loops stopped, server drained) and exits 0.
Handler apply_update_handler(std::shared_ptr<ClientState> state, update::ApplyOptions options = {},
                             std::chrono::milliseconds exit_grace = kExitGrace);

}  // namespace zelkon::api

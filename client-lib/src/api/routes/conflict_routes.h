// The conflict routes: list the conflict records of the state database, dismiss one or all,
// resolve one by picking its winner or its loser.
#pragma once

#include <memory>

#include "api/client_state.h"
#include "api/http/router.h"
#include "engine/sync_api.h"
#include "model/json.h"

namespace zelkon::api {

// The JSON form of a record: members in name order, a side without content type as null.
model::JsonValue conflict_to_json(const engine::ConflictRecord& record);

// Registers GET /conflicts and POST /conflicts/{resolve,dismiss,dismiss-all} (relative to
// /api/v1).
void add_conflict_routes(Router& routes, const std::shared_ptr<ClientState>& state);

}  // namespace zelkon::api

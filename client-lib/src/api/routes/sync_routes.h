// The sync relationship routes and the routes that steer their loops: list, create, read,
// change, delete, enable and disable a relationship; start and stop one loop, the runner
// status, pause-all, resume-all and a relationship's recent activity.
#pragma once

#include <memory>
#include <string_view>

#include "api/client_state.h"
#include "api/http/router.h"

namespace zelkon::api {

inline constexpr std::string_view kSyncRoutesLogTarget = "zelkon_client_lib::api::routes::sync";

// Registers the relationship and loop routes (relative to /api/v1) on `routes`.
void add_sync_routes(Router& routes, const std::shared_ptr<ClientState>& state);

}  // namespace zelkon::api

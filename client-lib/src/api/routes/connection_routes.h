// The routes on remote connections (manage, test, browse folders, portal link, proxy), their
// health, and the client's settings.
#pragma once

#include <memory>

#include "api/client_state.h"
#include "api/http/router.h"
#include "api/routes/files_foundation.h"

namespace zelkon::api {

inline constexpr std::string_view kConnectionsLogTarget =
    "zelkon_client_lib::api::routes::connections";

// GET, POST /connections; GET, PATCH, DELETE /connections/{id}; GET /health/connections.
void add_connection_routes(Router& routes, std::shared_ptr<ClientState> state);

// POST /connections/{id}/test, GET /connections/{id}/browse, /portal-url, /proxy/{*path}.
void add_connection_tool_routes(Router& routes, std::shared_ptr<ClientState> state,
                                const RemoteRouteLimits& limits);

// GET, PATCH /settings.
void add_settings_routes(Router& routes, std::shared_ptr<ClientState> state);

}  // namespace zelkon::api

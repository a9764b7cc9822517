// GET and PATCH /api/v1/preferences: the web interface's own preferences, changed by JSON
// merge patch and kept in preferences.yaml.
#pragma once

#include <memory>

#include "api/client_state.h"
#include "api/http/router.h"

namespace zelkon::api {

void add_preferences_routes(Router& routes, const std::shared_ptr<ClientState>& state);

}  // namespace zelkon::api

// The router of the local API: every route of this build under /api/v1, each handler holding
// the shared state.
#pragma once

#include <memory>
#include <string_view>

#include "api/client_state.h"
#include "api/http/router.h"

namespace zelkon::api {

inline constexpr std::string_view kApiPrefix = "/api/v1";

// Routes that later builds add answer 404 like any unknown path until then.
Router api_router(std::shared_ptr<ClientState> state);

}  // namespace zelkon::api

// The share routes: an authenticated relay to the share operations of the remote server that
// stands behind a sync relationship (shares of a path, users, groups, share links).
#pragma once

#include <memory>

#include "api/client_state.h"
#include "api/http/router.h"

namespace zelkon::api {

// Registers the eight routes under /shares/{relationship_id} (relative to /api/v1).
void add_share_routes(Router& routes, const std::shared_ptr<ClientState>& state);

}  // namespace zelkon::api

// The route table of the local API.
#include "api/api_router.h"

#include <utility>

#include "api/http/events_stream.h"
#include "api/routes/status_routes.h"
#include "api/routes/system_routes.h"

namespace zelkon::api {

Router api_router(std::shared_ptr<ClientState> state) {
  Router routes;
  routes.add("GET", "/status", status_handler(state));
  routes.add("POST", "/shutdown", shutdown_handler(state));
  routes.add("GET", "/events", events_stream_handler(state->event_tx));
  Router api;
  api.nest(kApiPrefix, routes);
  return api;
}

}  // namespace zelkon::api

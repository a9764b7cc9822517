// The route table of the local API.
#include "api/api_router.h"

#include <utility>

#include "api/http/events_stream.h"
#include "api/routes/connection_routes.h"
#include "api/routes/file_routes.h"
#include "api/routes/conflict_routes.h"
#include "api/routes/desktop_routes.h"
#include "api/routes/manual_sync_routes.h"
#include "api/routes/preferences_routes.h"
#include "api/routes/share_routes.h"
#include "api/routes/status_routes.h"
#include "api/routes/sync_routes.h"
#include "api/routes/system_routes.h"
#include "api/routes/update_routes.h"

namespace zelkon::api {

// Collects method and path pairs in one flat table, then nests that table under kApiPrefix and
// returns the result. Paths are registered without the prefix, so "/status" is answered at
// "/api/v1/status" and not at "/status". Handlers receive the shared state when the table is
// built; the event stream takes just the event sender, and the desktop routes take no state. The
// state must not be null, because event_tx is read from it here.
Router api_router(std::shared_ptr<ClientState> state) {
  Router routes;
  routes.add("GET", "/status", status_handler(state));
  // Sync relationships, their loops and passes, conflicts, shares, preferences, desktop.
  add_sync_routes(routes, state);
  add_manual_sync_routes(routes, state);
  add_conflict_routes(routes, state);
  add_share_routes(routes, state);
  add_preferences_routes(routes, state);
  add_desktop_routes(routes);
  routes.add("POST", "/shutdown", shutdown_handler(state));
  routes.add("GET", "/events", events_stream_handler(state->event_tx));
  // A relationship's remote files, the connections and their tools, settings and health.
  const auto limits = RemoteRouteLimits::from_environment();
  add_connection_routes(routes, state);
  // The tool routes and the file routes share the limits read once above, so both work from the
  // same reading of the environment.
  add_connection_tool_routes(routes, state, limits);
  add_browse_routes(routes, state);
  add_file_routes(routes, state, limits);
  add_file_action_routes(routes, state);
  add_recovery_routes(routes, state);
  add_settings_routes(routes, state);

  // Self-update.
  routes.add("GET", "/update/status", update_status_handler(state));
  routes.add("POST", "/update/check", check_for_update_handler(state));
  routes.add("POST", "/update/apply", apply_update_handler(state));
  Router api;
  api.nest(kApiPrefix, routes);
  return api;
}

}  // namespace zelkon::api

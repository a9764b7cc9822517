// The status route.
#include "api/routes/status_routes.h"

#include <chrono>
#include <utility>

#include "model/json.h"
#include "version.h"

namespace zelkon::api {

// Builds a fresh report from the shared client state on each request and serializes it as compact
// JSON.
model::StatusResponse build_status(const ClientState& state) {
  model::StatusResponse status;
  status.version = std::string(client_version());
  const auto elapsed = std::chrono::steady_clock::now() - state.started_at;
  // The cast to whole seconds drops the fraction, so 1.9 s reports 1. The floor of 0 keeps a
  // negative count from wrapping to a huge value when made unsigned.
  status.uptime = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  if (auto identity = state.state_store.client_identity()) {
    status.client_id = identity->id;
    status.client_name = identity->name;
  }
  // A path may hold bytes that are not UTF-8, which JSON text cannot carry.
  status.config_dir = state::replace_invalid_utf8(state.config_file.string());
  status.data_dir = state::replace_invalid_utf8(state.db_file.string());
  return status;
}

Handler status_handler(std::shared_ptr<ClientState> state) {
  return [state = std::move(state)](const Request&) {
    return Response::json(200, model::to_json_compact(build_status(*state)));
  };
}

}  // namespace zelkon::api

// GET and PATCH /settings: the client's own settings from config.yaml, and the wake-up of the
// login-autostart thread when the system autostart setting is sent.
#include <utility>

#include "api/routes/connection_routes.h"
#include "model/answers.h"
#include "model/json.h"
#include "model/requests.h"
#include "state/state_store.h"

namespace zelkon::api {
namespace {

Response settings_answer(const ClientState& state) {
  const auto settings = state.config->read_config().settings;
  model::SettingsResponse answer;
  answer.sync_interval_seconds = settings.sync_interval_seconds;
  answer.auto_start_sync = settings.auto_start_sync;
  answer.auto_start_system = settings.auto_start_system;
  // Null when none is stored: a host name answered in its place would be shown as the user's
  // own value and written back as one by the next save.
  answer.client_name = settings.client_name;
  answer.config_dir = state::replace_invalid_utf8(state.config_file.string());
  answer.data_dir = state::replace_invalid_utf8(state.db_file.string());
  return Response::json(200, model::to_json_compact(answer));
}

Response update_settings(const ClientState& state, const Request& request) {
  auto body = json_body<model::UpdateSettingsRequest>(request);
  if (!body) return std::move(body.error());
  if (auto refusal = model::check_settings_update(*body))
    return Response::from_error(ApiError::bad_request(*refusal));
  // Applied to a copy that replaces the held configuration only once config.yaml is saved.
  auto saved = state.config->update(
      [&](model::ClientConfig& config) { model::apply_settings_update(config.settings, *body); });
  if (!saved) return Response::from_error(saved.error());
  if (body->auto_start_system) notify_autostart_change(state, *body->auto_start_system);
  return settings_answer(state);
}

}  // namespace

void add_settings_routes(Router& routes, std::shared_ptr<ClientState> state) {
  routes.add("GET", "/settings", [state](const Request&) { return settings_answer(*state); });
  routes.add("PATCH", "/settings",
             [state](const Request& request) { return update_settings(*state, request); });
}

}  // namespace zelkon::api

// The remote connections kept in config.yaml: list, create, read, change, delete, and the
// latest health of each.
//
// API keys never leave the process through these answers: `api_key` is written as null.
#include "api/routes/connection_routes.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "config/lookups.h"
#include "config/text_rules.h"
#include "logging/log.h"
#include "model/json.h"
#include "model/requests.h"
#include "state/state_store.h"
#include "sync/sync_runner.h"

namespace zelkon::api {
namespace {

model::RemoteConnection shown(model::RemoteConnection connection) {
  connection.api_key.reset();
  return connection;
}

Response connection_answer(std::uint16_t status, model::RemoteConnection connection) {
  return Response::json(status, model::to_json_compact(shown(std::move(connection))));
}

Response not_found(std::string_view id) {
  return Response::from_error(ApiError::not_found(fmt::format("connection not found: {}", id)));
}

Response list_connections(const ClientState& state) {
  auto connections = state.config->read_config().connections;
  for (auto& connection : connections) {
    connection.url = config::normalize_base_url(connection.url);
    connection.api_key.reset();
  }
  // Byte-wise by name (std::string compares as unsigned bytes); equal names keep file order.
  std::stable_sort(connections.begin(), connections.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return Response::json(200, model::to_json_compact(connections));
}

Response create_connection(const ClientState& state, const Request& request) {
  auto body = json_body<model::CreateConnectionRequest>(request);
  if (!body) return std::move(body.error());
  auto connection = model::new_connection(*body, state::new_uuid_v4(), model::DateTime::now(),
                                          &config::normalize_base_url);
  auto saved = state.config->update(
      [&](model::ClientConfig& config) { config.connections.push_back(connection); });
  if (!saved) return Response::from_error(saved.error());
  logging::info(kConnectionsLogTarget, "created connection '{}' ({})", connection.name,
                connection.id);
  return connection_answer(201, std::move(connection));
}

Response get_connection(const ClientState& state, const Request& request) {
  const std::string_view id = request.param("id");
  auto connection = config::find_connection(*state.config, id);
  if (!connection) return not_found(id);
  return connection_answer(200, std::move(*connection));
}

Response update_connection(const ClientState& state, const Request& request) {
  const std::string_view id = request.param("id");
  auto body = json_body<model::UpdateConnectionRequest>(request);
  if (!body) return std::move(body.error());
  std::optional<model::RemoteConnection> changed;
  // The change is made on a copy that replaces the held configuration only once saved.
  auto saved = state.config->update([&](model::ClientConfig& config) {
    for (auto& connection : config.connections) {
      if (connection.id != id) continue;
      model::apply_connection_update(connection, *body, model::DateTime::now(),
                                     &config::normalize_base_url);
      changed = connection;
      break;
    }
  });
  if (!saved) return Response::from_error(saved.error());
  if (!changed) return not_found(id);
  // A token issued for the old URL or key must not reach the new server.
  state.jwt_cache.get(id)->clear();
  logging::info(kConnectionsLogTarget, "updated connection '{}' ({})", changed->name, changed->id);
  // Running loops hold the connection they were started with.
  state.sync_runner->restart_connection_loops(id);
  return connection_answer(200, std::move(*changed));
}

Response delete_connection(const ClientState& state, const Request& request) {
  const std::string_view id = request.param("id");
  bool removed = false;
  auto saved = state.config->update([&](model::ClientConfig& config) {
    const auto before = config.connections.size();
    std::erase_if(config.connections, [&](const auto& connection) { return connection.id == id; });
    removed = config.connections.size() != before;
  });
  if (!saved) return Response::from_error(saved.error());
  if (!removed) return not_found(id);
  // A new connection given the same id must not inherit this one's token.
  state.jwt_cache.get(id)->clear();
  logging::info(kConnectionsLogTarget, "deleted connection {}", id);
  // Their restart fails for want of the connection: the loops stay stopped.
  state.sync_runner->restart_connection_loops(id);
  Response response;
  response.status = 204;
  return response;
}

Response connections_health(const ClientState& state) {
  return Response::json(200, model::to_json_compact(state.health->records()));
}

}  // namespace

void add_connection_routes(Router& routes, std::shared_ptr<ClientState> state) {
  routes.add("GET", "/connections", [state](const Request&) { return list_connections(*state); });
  routes.add("POST", "/connections",
             [state](const Request& request) { return create_connection(*state, request); });
  routes.add("GET", "/connections/{id}",
             [state](const Request& request) { return get_connection(*state, request); });
  routes.add("PATCH", "/connections/{id}",
             [state](const Request& request) { return update_connection(*state, request); });
  routes.add("DELETE", "/connections/{id}",
             [state](const Request& request) { return delete_connection(*state, request); });
  routes.add("GET", "/health/connections",
             [state](const Request&) { return connections_health(*state); });
}

}  // namespace zelkon::api

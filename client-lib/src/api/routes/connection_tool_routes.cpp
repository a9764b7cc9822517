// The tools on one connection's server: the reachability test, the remote folder picker, the
// portal link and the read-only proxy.
#include <utility>

#include <fmt/format.h>

#include "api/routes/connection_routes.h"
#include "api/routes/remote_stream.h"
#include "config/lookups.h"
#include "config/text_rules.h"
#include "model/answers.h"
#include "model/json.h"
#include "model/remote_listing.h"
#include "remote/http_status.h"
#include "remote/remote_errors.h"

namespace zelkon::api {
namespace {

struct ConnectionTestResult {
  bool success = false;
  std::string message;
  std::optional<std::uint64_t> latency_ms;
};

std::string test_result_json(const ConnectionTestResult& result) {
  model::JsonWriter writer(model::JsonWriter::Layout::kCompact);
  writer.begin_object();
  writer.key("success");
  writer.boolean(result.success);
  writer.key("message");
  writer.string(result.message);
  writer.key("latency_ms");
  if (result.latency_ms)
    writer.value(model::JsonValue(*result.latency_ms));
  else
    writer.value(model::JsonValue(nullptr));
  writer.end_object();
  return writer.take();
}

std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

std::expected<model::RemoteConnection, Response> connection_of(const ClientState& state,
                                                               std::string_view id) {
  auto connection = config::find_connection(*state.config, id);
  if (!connection)
    return std::unexpected(
        Response::from_error(ApiError::not_found(fmt::format("connection not found: {}", id))));
  return std::move(*connection);
}

remote::RemoteClient client_of(const ClientState& state,
                               const model::RemoteConnection& connection) {
  return remote::RemoteClient(connection, state.http_client, state.jwt_cache.get(connection.id));
}

Response test_connection(const ClientState& state, const RemoteRouteLimits& limits,
                         const Request& request) {
  auto connection = connection_of(state, request.param("id"));
  if (!connection) return std::move(connection.error());
  // A client of its own: the shared one's limits, token cache and exchange play no part.
  auto http = remote::HttpClient::create();
  ConnectionTestResult result;
  if (!http) {
    result.message = fmt::format("connection failed: {}", http.error());
    return Response::json(200, test_result_json(result));
  }
  remote::HttpRequest probe;
  probe.url = config::normalize_base_url(connection->url) + "/system/health";
  if (connection->auth_type == model::AuthType::kApiKey && connection->api_key)
    probe.headers.push_back({"Authorization", "Bearer " + *connection->api_key});
  probe.stop_after_head = true;
  probe.timeout = limits.connection_test_timeout;
  const auto start = std::chrono::steady_clock::now();
  auto answer = (*http)->perform(probe);
  const auto latency =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  if (!answer && answer.error().is_timeout()) {
    result.message =
        fmt::format("connection timed out ({})", duration_text(limits.connection_test_timeout));
  } else if (!answer) {
    result.message = fmt::format("connection failed: {}", answer.error().message);
  } else if (answer->status >= 200 && answer->status <= 299) {
    result.success = true;
    result.message = fmt::format("connected (HTTP {})", answer->status);
    result.latency_ms = latency;
  } else {
    result.message = fmt::format("server returned HTTP {}", answer->status);
    result.latency_ms = latency;
  }
  return Response::json(200, test_result_json(result));
}

Response browse_connection(const ClientState& state, const Request& request) {
  auto connection = connection_of(state, request.param("id"));
  if (!connection) return std::move(connection.error());
  const std::string trimmed = model::trimmed_folder_path(query_param(request.query, "path"));
  if (auto refused = refuse_traversal(trimmed); !refused)
    return Response::from_error(refused.error());
  const std::string directory = trimmed + "/";
  auto client = client_of(state, *connection);
  remote::HttpRequest listing;
  listing.url = remote_files_url(client, directory);
  auto answer = client.send(listing);
  auto fail = [](std::string message) {
    return Response::from_error(ApiError::bad_gateway(ApiError::server(std::move(message)).text()));
  };
  if (!answer)
    return fail(
        fmt::format("failed to list remote directory {}: {}", directory, answer.error().message));
  if (answer->status < 200 || answer->status > 299)
    return fail(fmt::format("remote returned HTTP {} for {}", remote::status_text(answer->status),
                            directory));
  auto items = model::from_json_bytes<model::ItemsWrapper>(answer->body);
  if (!items)
    return fail(fmt::format("failed to parse directory listing for {}: {}", directory,
                            items.error().message));
  return Response::json(
      200, model::to_json_compact(model::remote_folder_listing(trimmed, items->items)));
}

Response get_portal_url(const ClientState& state, const Request& request) {
  auto connection = connection_of(state, request.param("id"));
  if (!connection) return std::move(connection.error());
  std::string path = query_param(request.query, "path").value_or("/");
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  auto client = client_of(state, *connection);
  auto token = client.portal_token();
  if (!token) return Response::from_error(token.error());
  std::string base = client.base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The token is encoded as well: a server's text must not add members to the link.
  model::PortalUrlResponse link{fmt::format("{}/?token={}&page=files&path={}", base,
                                            encode_path_segment(*token),
                                            remote::encode_remote_path(path))};
  return Response::json(200, model::to_json_compact(link));
}

Response proxy_connection(const ClientState& state, const RemoteRouteLimits& limits,
                          const Request& request) {
  auto connection = connection_of(state, request.param("id"));
  if (!connection) return std::move(connection.error());
  const std::string_view rest = request.param("path");
  if (auto refused = refuse_traversal(rest); !refused) return Response::from_error(refused.error());
  auto client = client_of(state, *connection);
  std::string url = client.base_url() + "/" + remote::encode_remote_path(rest);
  if (!request.query.empty()) {
    url += '?';
    for (char c : request.query) {
      if (c == '#')
        url += "%23";
      else
        url += c;
    }
  }
  RemoteStreamOptions options;
  options.any_status = true;
  options.head_only = request.method == "HEAD";
  auto started = start_remote_stream(client, std::move(url), limits, options);
  if (!started)
    return Response::from_error(
        ApiError::bad_gateway(fmt::format("proxy fetch failed: {}", started.error().message)));
  std::string content_type = "application/octet-stream";
  for (const auto& header : started->head.headers) {
    if (header.name == "content-type") {
      if (is_plain_header_value(header.value)) content_type = header.value;
      break;
    }
  }
  Response response =
      Response::streamed(started->head.status, std::move(content_type), std::move(started->body));
  add_untrusted_content_headers(response);
  return response;
}

}  // namespace

void add_connection_tool_routes(Router& routes, std::shared_ptr<ClientState> state,
                                const RemoteRouteLimits& limits) {
  routes.add("POST", "/connections/{id}/test", [state, limits](const Request& request) {
    return test_connection(*state, limits, request);
  });
  routes.add("GET", "/connections/{id}/browse",
             [state](const Request& request) { return browse_connection(*state, request); });
  routes.add("GET", "/connections/{id}/portal-url",
             [state](const Request& request) { return get_portal_url(*state, request); });
  routes.add("GET", "/connections/{id}/proxy/{*path}", [state, limits](const Request& request) {
    return proxy_connection(*state, limits, request);
  });
}

}  // namespace zelkon::api

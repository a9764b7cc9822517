// The share routes.
//
// Each request builds its own remote client with an empty token slot, so share requests
// never share or replace the sync engine's tokens. Remote JSON is passed through (re-written
// compactly, members in name order); every remote failure is a 502.
#include "api/routes/share_routes.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/routes/files_foundation.h"
#include "config/lookups.h"
#include "config/text_rules.h"
#include "model/json.h"
#include "model/queries.h"
#include "remote/http_status.h"
#include "remote/remote_client.h"
#include "remote/remote_errors.h"

namespace zelkon::api {
namespace {

using StatePtr = std::shared_ptr<ClientState>;

// The failure texts of one route's remote step.
struct RouteTexts {
  // Filled with the HTTP client's message when the request got no answer at all. All three texts
  // are runtime format strings that the compiler doesn't check: each is given one argument, so a
  // second {} would throw while a request is being answered.
  std::string_view sending;     // "failed to get shares: {}"
  // Filled with the status text of an answer outside 200 to 299; the remote's own body is not
  // passed on in that case.
  std::string_view status;      // "get shares returned HTTP {}"
  // Filled with the parser's message when a 2xx body is not valid JSON.
  std::string_view unreadable;  // "failed to parse shares response: {}"
};

// The kinds differ only for an empty 2xx body. A body with content must parse as JSON under both,
// or the route answers with its `unreadable` text.
enum class AnswerKind {
  kJson,  // a 2xx answer must hold one JSON document
  kText,  // an empty 2xx answer is {"ok":true}
};

// Owns both values, so a handler can use them without going back to the configuration. The
// connection is kept beside the client because create_share_link reads its URLs.
struct ShareTarget {
  remote::RemoteClient client;
  model::RemoteConnection connection;
};

// Goes from relationship id to connection id to connection. A miss at either step is a not-found
// error, and its text tells which of the two was missing.
std::expected<ShareTarget, ApiError> resolve_share_target(const ClientState& state,
                                                          std::string_view id) {
  auto relationship = config::find_relationship(*state.config, id);
  if (!relationship)
    return std::unexpected(ApiError::not_found(fmt::format("relationship not found: {}", id)));
  auto connection = config::find_connection(*state.config, relationship->remote_connection_id);
  if (!connection) {
    return std::unexpected(ApiError::not_found(
        fmt::format("connection not found: {}", relationship->remote_connection_id)));
  }
  // The client must be built before the next line moves the connection out.
  remote::RemoteClient client(*connection, state.http_client, remote::new_token_slot());
  return ShareTarget{std::move(client), std::move(*connection)};
}

// The text first goes through ApiError::server, and what its text() returns becomes the
// bad-gateway message, so the answer carries the wording of a server error under a 502.
ApiError relay_failure(std::string text) {
  return ApiError::bad_gateway(ApiError::server(std::move(text)).text());
}

// Sends one request and checks the outcome in a fixed order: no answer, then status, then body.
// Each failure uses its own text from `texts`, so a remote 404 whose body isn't JSON is reported
// by its status, not as unreadable.
std::expected<model::JsonValue, ApiError> relay(const remote::RemoteClient& client,
                                                remote::HttpMethod method, std::string url,
                                                const std::optional<model::JsonValue>& body,
                                                const RouteTexts& texts, AnswerKind kind) {
  remote::HttpRequest request;
  // Tests whether a body was given, not what it holds: a JSON null passed in is still sent as a
  // body.
  if (body) {
    request = remote::HttpRequest::json(method, std::move(url), body->dump());
  } else {
    request.method = method;
    request.url = std::move(url);
  }
  auto answer = client.send(request);
  if (!answer)
    return std::unexpected(
        relay_failure(fmt::format(fmt::runtime(texts.sending), answer.error().message)));
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(relay_failure(
        fmt::format(fmt::runtime(texts.status), remote::status_text(answer->status))));
  }
  const std::string text = model::utf8_lossy(answer->body);
  // An empty kJson body doesn't stop here but goes on to the parser.
  if (kind == AnswerKind::kText && text.empty()) return model::JsonValue{{"ok", true}};
  auto document = model::json_value_from_bytes(text);
  if (!document) {
    return std::unexpected(
        relay_failure(fmt::format(fmt::runtime(texts.unreadable), document.error().message)));
  }
  return std::move(*document);
}

// The remote's exact success code is not kept: a 201 or 204 accepted by relay reaches the local
// caller as 200.
Response answer(const std::expected<model::JsonValue, ApiError>& result) {
  if (!result) return Response::from_error(result.error());
  return Response::json(200, result->dump());
}

// GET routes whose remote URL carries the query's `path` ("/" when absent).
Handler path_listing(StatePtr state, std::string_view remote_route, RouteTexts texts) {
  // The handler shares ownership of the state, but remote_route and the texts are views. They must
  // outlive the router's handlers, which the string literals passed at registration do.
  return [state = std::move(state), remote_route, texts](const Request& request) {
    auto query = model::read_query<model::PathQuery>(request.query);
    // A bad query is answered in plain text before the relationship is looked up, so it gets a 400
    // even when the id is unknown.
    if (!query) return Response::text(400, query.error().body_text());
    auto target = resolve_share_target(*state, request.param("relationship_id"));
    if (!target) return Response::from_error(target.error());
    // With "/files/shares" as the route, the URL is the base URL, then "/files/shares?path=", then
    // the encoded path. Only an absent path becomes "/"; an empty one is forwarded as empty.
    std::string url = fmt::format("{}{}?path={}", target->client.base_url(), remote_route,
                                  remote::encode_remote_path(query->path.value_or("/")));
    return answer(relay(target->client, remote::HttpMethod::kGet, std::move(url), std::nullopt,
                        texts, AnswerKind::kJson));
  };
}

// GET routes without input.
Handler plain_listing(StatePtr state, std::string_view remote_route, RouteTexts texts) {
  return [state = std::move(state), remote_route, texts](const Request& request) {
    auto target = resolve_share_target(*state, request.param("relationship_id"));
    if (!target) return Response::from_error(target.error());
    // The incoming query is not read, so nothing of it reaches the remote.
    return answer(relay(target->client, remote::HttpMethod::kGet,
                        target->client.base_url() + std::string(remote_route), std::nullopt, texts,
                        AnswerKind::kJson));
  };
}

// Routes that forward the request's JSON body.
Handler body_relay(StatePtr state, remote::HttpMethod method, std::string_view remote_route,
                   RouteTexts texts, AnswerKind kind) {
  return [state = std::move(state), method, remote_route, texts, kind](const Request& request) {
    auto body = json_body<model::JsonValue>(request);
    // The error is already a complete Response, unlike the ApiError of the lookup below, so it is
    // returned unwrapped.
    if (!body) return std::move(body.error());
    auto target = resolve_share_target(*state, request.param("relationship_id"));
    if (!target) return Response::from_error(target.error());
    // The body was parsed and is written out anew, so the remote gets the same JSON value but not
    // necessarily the same bytes. Its members aren't checked here.
    return answer(relay(target->client, method,
                        target->client.base_url() + std::string(remote_route), *body, texts, kind));
  };
}

// Relays the body like body_relay, but first sets the base_url member from the stored connection.
Handler create_share_link(StatePtr state) {
  const RouteTexts texts{"failed to create share link: {}", "create share link returned HTTP {}",
                         "failed to parse share link response: {}"};
  return [state = std::move(state), texts](const Request& request) {
    auto body = json_body<model::JsonValue>(request);
    if (!body) return std::move(body.error());
    auto target = resolve_share_target(*state, request.param("relationship_id"));
    if (!target) return Response::from_error(target.error());
    // An empty share_base_url counts as unset: both fall back to the connection's url. The choice
    // affects only the body; the request itself still goes to the client's base URL.
    const auto& share_base = target->connection.share_base_url;
    const std::string base =
        share_base && !share_base->empty() ? *share_base : target->connection.url;
    // Replaces any base_url the caller sent. A body that is an array or a string has no members to
    // set and is forwarded unchanged.
    if (body->is_object()) (*body)["base_url"] = config::normalize_base_url(base);
    return answer(relay(target->client, remote::HttpMethod::kPost,
                        target->client.base_url() + "/files/share-link", *body, texts,
                        AnswerKind::kJson));
  };
}

Handler revoke_share_link(StatePtr state) {
  const RouteTexts texts{"failed to revoke share link: {}", "revoke share link returned HTTP {}",
                         "failed to parse revoke response: {}"};
  return [state = std::move(state), texts](const Request& request) {
    auto target = resolve_share_target(*state, request.param("relationship_id"));
    if (!target) return Response::from_error(target.error());
    const std::string_view key = request.param("key_id");
    // The key becomes part of the URL path, so one that fails this test ends in a 400 before
    // anything is sent. The relationship was resolved first, so an unknown id is reported ahead of
    // a bad key.
    if (!is_plain_segment(key)) {
      return Response::from_error(
          ApiError::bad_request(fmt::format("invalid share link key id: {}", key)));
    }
    std::string url = fmt::format("{}/files/share-links/{}", target->client.base_url(),
                                  remote::encode_remote_path(key));
    // Revoking may succeed with an empty body, which kText turns into {"ok":true}.
    return answer(relay(target->client, remote::HttpMethod::kDelete, std::move(url), std::nullopt,
                        texts, AnswerKind::kText));
  };
}

}  // namespace

// Each handler takes its own shared pointer to the state. The names in braces must match those the
// handlers pass to request.param.
void add_share_routes(Router& routes, const std::shared_ptr<ClientState>& state) {
  routes.add("GET", "/shares/{relationship_id}",
             path_listing(state, "/files/shares",
                          {"failed to get shares: {}", "get shares returned HTTP {}",
                           "failed to parse shares response: {}"}));
  routes.add("POST", "/shares/{relationship_id}",
             body_relay(state, remote::HttpMethod::kPost, "/files/share",
                        {"failed to share: {}", "share returned HTTP {}",
                         "failed to parse share response: {}"},
                        AnswerKind::kText));
  // This DELETE forwards a JSON body, unlike the link route below, which names its target in the
  // URL.
  routes.add("DELETE", "/shares/{relationship_id}",
             body_relay(state, remote::HttpMethod::kDelete, "/files/shares",
                        {"failed to unshare: {}", "unshare returned HTTP {}",
                         "failed to parse unshare response: {}"},
                        AnswerKind::kText));
  // Here the relationship only selects which remote is asked; its id isn't part of the remote URL.
  // The same holds for groups.
  routes.add("GET", "/shares/{relationship_id}/users",
             plain_listing(state, "/auth/keys/users",
                           {"failed to get users: {}", "get users returned HTTP {}",
                            "failed to parse users response: {}"}));
  routes.add("GET", "/shares/{relationship_id}/groups",
             plain_listing(state, "/system/groups",
                           {"failed to get groups: {}", "get groups returned HTTP {}",
                            "failed to parse groups response: {}"}));
  routes.add("POST", "/shares/{relationship_id}/link", create_share_link(state));
  routes.add("GET", "/shares/{relationship_id}/links",
             path_listing(state, "/files/share-links",
                          {"failed to get share links: {}", "get share links returned HTTP {}",
                           "failed to parse share links response: {}"}));
  routes.add("DELETE", "/shares/{relationship_id}/links/{key_id}", revoke_share_link(state));
}

}  // namespace zelkon::api

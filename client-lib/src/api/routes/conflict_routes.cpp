// The conflict routes, over the storage engine's conflict operations.
#include "api/routes/conflict_routes.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/routes/conflict_list_cache.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"
#include "model/requests.h"

namespace zelkon::api {
namespace {

using StatePtr = std::shared_ptr<ClientState>;
using CachePtr = std::shared_ptr<ConflictListCache>;

// Both sides of a record pass through here, so winner and loser have the same members in the same
// order. An absent content type is written as an explicit null, so the member is there either way.
model::JsonValue side_to_json(const engine::ConflictVersionInfo& side) {
  model::JsonValue out = model::JsonValue::object();
  out["content_type"] =
      side.content_type ? model::JsonValue(*side.content_type) : model::JsonValue(nullptr);
  out["hash"] = side.hash;
  out["node_id"] = side.node_id;
  out["size"] = side.size;
  out["virtual_time"] = side.virtual_time;
  return out;
}

// A missing record is the caller's 404; any other engine failure is ours. The engine says
// "No conflict found for path" when dismissing nothing, but a resolve of nothing fails on
// reading the record ("Not found: ..."), which stays a 500.
ApiError map_engine_error(const engine::EngineError& error) {
  // The engine's error is told apart by its displayed text alone, and the search is
  // case-sensitive: "No conflict found for path" matches and gives 404, while "Not found: ..."
  // with its capital N matches neither phrase and gives 500. Rewording an engine message can
  // therefore change the status a caller sees.
  std::string text = error.display();
  if (text.find("not found") != std::string::npos || text.find("No conflict") != std::string::npos)
    return ApiError::not_found(std::move(text));
  return ApiError::server(std::move(text));
}

// Builds the text that the cache keeps, so it runs only when no kept answer serves the request.
// Starting from an array makes a database without conflicts answer with an empty list rather than
// null.
std::expected<std::string, ApiError> conflict_list_body(const ClientState& state) {
  auto records = engine::sync_api::list_conflicts(*state.state_store.engine());
  if (!records) return std::unexpected(ApiError::server(records.error().display()));
  model::JsonValue out = model::JsonValue::array();
  for (const auto& record : *records) out.push_back(conflict_to_json(record));
  return out.dump();
}

Handler list_conflicts(StatePtr state, CachePtr cache) {
  return [state = std::move(state), cache = std::move(cache)](const Request&) {
    // The cache calls the lambda before `body` returns, if at all, so capturing `state` by
    // reference is enough. A failed read reaches only the request that made it and is not kept.
    auto body = cache->body([&state] { return conflict_list_body(*state); });
    if (!body) return Response::from_error(body.error());
    // Hands over the pointer to the kept text, so a long list is not copied for each response.
    return Response::shared_json(200, std::move(*body));
  };
}

Handler dismiss_conflict(StatePtr state, CachePtr cache) {
  return [state = std::move(state), cache = std::move(cache)](const Request& request) {
    auto body = json_body<model::DismissRequest>(request);
    // The error of `json_body` is already a complete response, unlike an engine error, which has
    // to be mapped first.
    if (!body) return std::move(body.error());
    const auto context = engine::RequestContext::system();
    auto dismissed =
        engine::sync_api::dismiss_conflict(*state->state_store.engine(), context, body->path);
    // Called after the engine and before the result is looked at. Called earlier, a listing could
    // read the old record and keep it; skipped on failure, a record changed before the error could
    // stay in the kept list.
    cache->changed();
    if (!dismissed) return Response::from_error(map_engine_error(dismissed.error()));
    model::JsonValue out = {{"dismissed", true}, {"path", body->path}};
    return Response::json(200, out.dump());
  };
}

Handler resolve_conflict(StatePtr state, CachePtr cache) {
  return [state = std::move(state), cache = std::move(cache)](const Request& request) {
    auto body = json_body<model::ResolveRequest>(request);
    if (!body) return std::move(body.error());
    // An exact match, checked before the engine is touched: "Winner" gets a 400 and leaves both
    // records and cache as they were.
    if (body->pick != "winner" && body->pick != "loser") {
      return Response::from_error(ApiError::bad_request(
          fmt::format("invalid pick value '{}': must be 'winner' or 'loser'", body->pick)));
    }
    const auto context = engine::RequestContext::system();
    auto resolved = engine::sync_api::resolve_conflict(*state->state_store.engine(), context,
                                                       body->path, body->pick);
    // As in dismissing, the kept list is dropped whether or not the resolve succeeded.
    cache->changed();
    if (!resolved) return Response::from_error(map_engine_error(resolved.error()));
    model::JsonValue out = {{"path", body->path}, {"pick", body->pick}, {"resolved", true}};
    return Response::json(200, out.dump());
  };
}

// Works from a fresh read of the records, not from the kept list. If that read fails nothing has
// been removed, so the cache is left alone.
Handler dismiss_all_conflicts(StatePtr state, CachePtr cache) {
  return [state = std::move(state), cache = std::move(cache)](const Request&) {
    engine::StorageEngine& engine = *state->state_store.engine();
    const auto context = engine::RequestContext::system();
    auto records = engine::sync_api::list_conflicts(engine);
    if (!records) return Response::from_error(ApiError::server(records.error().display()));
    std::uint64_t count = 0;
    // A record another request removed meanwhile is simply not counted.
    for (const auto& record : *records)
      if (engine::sync_api::dismiss_conflict(engine, context, record.path)) ++count;
    // One call after the loop is enough: a list kept while it ran is dropped here, and a read
    // still in progress is given to its requests but not kept.
    cache->changed();
    model::JsonValue out = {{"dismissed_count", count}};
    return Response::json(200, out.dump());
  };
}

}  // namespace

model::JsonValue conflict_to_json(const engine::ConflictRecord& record) {
  model::JsonValue out = model::JsonValue::object();
  out["auto_winner"] = record.auto_winner;
  out["conflict_type"] = record.conflict_type;
  out["created_at"] = record.created_at;
  out["loser"] = side_to_json(record.loser);
  out["path"] = record.path;
  out["winner"] = side_to_json(record.winner);
  return out;
}

// The four handlers must share this one cache; with one each, a dismissal would leave the
// listing's kept answer in place. Each handler holds its own shared pointers, which keep state and
// cache alive as long as the routes.
void add_conflict_routes(Router& routes, const std::shared_ptr<ClientState>& state) {
  // Every change of the records goes through these routes, which tell the cache.
  auto cache = std::make_shared<ConflictListCache>();
  routes.add("GET", "/conflicts", list_conflicts(state, cache));
  routes.add("POST", "/conflicts/resolve", resolve_conflict(state, cache));
  routes.add("POST", "/conflicts/dismiss", dismiss_conflict(state, cache));
  routes.add("POST", "/conflicts/dismiss-all", dismiss_all_conflicts(state, cache));
}

}  // namespace zelkon::api

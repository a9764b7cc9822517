// Deleted files, restore, copy, version history and snapshots: one labelled JSON call each to
// the relationship's remote server, paths joined under the relationship's root on the way out
// and, for deleted files and history, taken off it again on the way back.
#include <utility>

#include <fmt/format.h>

#include "api/routes/file_routes.h"
#include "model/json.h"
#include "model/requests.h"
#include "remote/remote_errors.h"

namespace zelkon::api {
namespace {

std::string_view trimmed_root(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return root;
}

Response json_answer(const model::JsonValue& value) {
  return Response::json(200, model::to_json_compact(value));
}

// The relationship and a remote path from a request path, or the answer that refuses them.
template <class Then>
Response with_relationship(const ClientState& state, const Request& request, Then then) {
  auto resolved = resolve_relationship_remote(state, request.param("relationship_id"));
  if (!resolved) return Response::from_error(resolved.error());
  return then(*resolved);
}

Response answer_of(std::expected<model::JsonValue, ApiError> result) {
  if (!result) return Response::from_error(result.error());
  return json_answer(*result);
}

Response list_deleted_files(const ClientState& state, const Request& request) {
  const std::string path = query_param(request.query, "path").value_or("/");
  return with_relationship(state, request, [&](const ResolvedRelationship& r) {
    if (auto refused = refuse_traversal(path); !refused)
      return Response::from_error(refused.error());
    const std::string remote_path = join_remote_path(r.relationship.remote_path, path);
    auto result = r.client.request_json("fetch_deleted",
                                        fmt::format("{}/files/deleted?path={}", r.client.base_url(),
                                                    remote::encode_remote_path(remote_path)));
    if (!result) return Response::from_error(result.error());
    relativize_remote_paths(*result, r.relationship.remote_path);
    return json_answer(*result);
  });
}

Response restore_file(const ClientState& state, const Request& request) {
  auto body = json_body<model::RestoreRequest>(request);
  if (!body) return std::move(body.error());
  return with_relationship(state, request, [&](const ResolvedRelationship& r) {
    if (auto refused = refuse_traversal(body->path); !refused)
      return Response::from_error(refused.error());
    model::JsonValue remote_body = model::JsonValue::object();
    remote_body["path"] = join_remote_path(r.relationship.remote_path, body->path);
    return answer_of(
        r.client.request_json("restore_file", r.client.base_url() + "/files/restore", remote_body));
  });
}

Response copy_files(const ClientState& state, const Request& request) {
  auto body = json_body<model::CopyRequest>(request);
  if (!body) return std::move(body.error());
  return with_relationship(state, request, [&](const ResolvedRelationship& r) {
    model::JsonValue paths = model::JsonValue::array();
    for (const auto& path : body->paths) {
      if (auto refused = refuse_traversal(path); !refused)
        return Response::from_error(refused.error());
      paths.push_back(join_remote_path(r.relationship.remote_path, path));
    }
    if (auto refused = refuse_traversal(body->destination); !refused)
      return Response::from_error(refused.error());
    model::JsonValue remote_body = model::JsonValue::object();
    remote_body["paths"] = std::move(paths);
    remote_body["destination"] = join_remote_path(r.relationship.remote_path, body->destination);
    return answer_of(
        r.client.request_json("copy_files", r.client.base_url() + "/files/copy", remote_body));
  });
}

Response fetch_version_history(const ClientState& state, const Request& request) {
  const std::string_view path = request.param("path");
  return with_relationship(state, request, [&](const ResolvedRelationship& r) {
    if (auto refused = refuse_traversal(path); !refused)
      return Response::from_error(refused.error());
    const std::string joined = join_remote_path(r.relationship.remote_path, path);
    std::string_view remote_path = joined;
    while (remote_path.starts_with('/')) remote_path.remove_prefix(1);
    auto result = r.client.request_json("fetch_version_history",
                                        fmt::format("{}/versions/history/{}", r.client.base_url(),
                                                    remote::encode_remote_path(remote_path)));
    if (!result) return Response::from_error(result.error());
    relativize_remote_paths(*result, r.relationship.remote_path);
    return json_answer(*result);
  });
}

Response fetch_snapshots(const ClientState& state, const Request& request) {
  return with_relationship(state, request, [&](const ResolvedRelationship& r) {
    return answer_of(
        r.client.request_json("fetch_snapshots", r.client.base_url() + "/versions/snapshots"));
  });
}

Response create_snapshot(const ClientState& state, const Request& request) {
  auto body = json_body<model::CreateSnapshotRequest>(request);
  if (!body) return std::move(body.error());
  return with_relationship(state, request, [&](const ResolvedRelationship& r) {
    model::JsonValue remote_body = model::JsonValue::object();
    remote_body["name"] = body->name;
    return answer_of(r.client.request_json(
        "create_snapshot", r.client.base_url() + "/versions/snapshots", remote_body));
  });
}

Response restore_from_snapshot(const ClientState& state, const Request& request) {
  auto body = json_body<model::RestoreFromSnapshotRequest>(request);
  if (!body) return std::move(body.error());
  const std::string_view snapshot_id = request.param("snapshot_id");
  if (!is_plain_segment(snapshot_id)) {
    return Response::from_error(
        ApiError::bad_request(fmt::format("invalid snapshot id: {}", snapshot_id)));
  }
  return with_relationship(state, request, [&](const ResolvedRelationship& r) {
    if (auto refused = refuse_traversal(body->path); !refused)
      return Response::from_error(refused.error());
    model::JsonValue remote_body = model::JsonValue::object();
    remote_body["path"] = join_remote_path(r.relationship.remote_path, body->path);
    // The id is one segment: encoded whole, "/" included, so it cannot reach another route.
    return answer_of(
        r.client.request_json("restore_from_snapshot",
                              fmt::format("{}/versions/snapshots/{}/restore", r.client.base_url(),
                                          encode_path_segment(snapshot_id)),
                              remote_body));
  });
}

}  // namespace

std::string strip_remote_root(std::string_view root, std::string_view text) {
  root = trimmed_root(root);
  if (root.empty() || !text.starts_with(root)) return std::string(text);
  if (text.size() == root.size()) return "/";
  return std::string(text.substr(root.size()));
}

void relativize_remote_paths(model::JsonValue& value, std::string_view root) {
  if (value.is_array()) {
    for (auto& element : value) relativize_remote_paths(element, root);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [name, member] : value.items()) {
    if (name == "path" && member.is_string()) {
      member = strip_remote_root(root, member.get_ref<const std::string&>());
    } else if (name == "paths" && member.is_array()) {
      for (auto& element : member)
        if (element.is_string())
          element = strip_remote_root(root, element.get_ref<const std::string&>());
    } else {
      relativize_remote_paths(member, root);
    }
  }
}

void add_recovery_routes(Router& routes, std::shared_ptr<ClientState> state) {
  auto route = [&](std::string_view method, std::string_view pattern,
                   Response (*handler)(const ClientState&, const Request&)) {
    routes.add(method, pattern,
               [state, handler](const Request& request) { return handler(*state, request); });
  };
  route("GET", "/browse/{relationship_id}/deleted", list_deleted_files);
  route("POST", "/files/{relationship_id}/restore", restore_file);
  route("POST", "/files/{relationship_id}/copy", copy_files);
  route("GET", "/versions/{relationship_id}/history/{*path}", fetch_version_history);
  route("GET", "/snapshots/{relationship_id}", fetch_snapshots);
  route("POST", "/snapshots/{relationship_id}", create_snapshot);
  route("POST", "/snapshots/{relationship_id}/{snapshot_id}/restore", restore_from_snapshot);
}

}  // namespace zelkon::api

// Deleted files, restore, copy, version history and snapshots: one labelled JSON call each to
// the relationship's remote server, paths joined under the relationship's root on the way out
// and, for deleted files and history, taken off it again on the way back.
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/routes/destination_guard.h"
#include "api/routes/file_routes.h"
#include "model/json.h"
#include "model/requests.h"
#include "remote/http_status.h"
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

// The last "/"-separated piece of a path, trailing slashes ignored.
std::string_view leaf_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The server's copy takes a folder and keeps each source's name; a copy kept beside an
// existing one is therefore made in a fresh folder of its own beside the destination, moved
// to its free name, and the folder removed.
std::expected<void, ApiError> copy_to_free_name(const remote::RemoteClient& client,
                                                const std::string& source,
                                                const std::string& folder,
                                                const std::string& free_path) {
  const std::string staging =
      fmt::format("{}/.zelkon-copy-{:08x}", folder == "/" ? "" : folder, std::random_device{}());
  model::JsonValue mkdir = model::JsonValue::object();
  mkdir["path"] = staging;
  if (auto made = client.request_json("create_folder", client.base_url() + "/files/mkdir", mkdir);
      !made)
    return std::unexpected(made.error());
  model::JsonValue copy = model::JsonValue::object();
  copy["paths"] = model::JsonValue::array({source});
  copy["destination"] = staging;
  auto copied = client.request_json("copy_files", client.base_url() + "/files/copy", copy);
  if (copied) {
    model::JsonValue move = model::JsonValue::object();
    move["to"] = free_path;
    auto patch = remote::HttpRequest::json(
        remote::HttpMethod::kPatch,
        remote_files_url(client, fmt::format("{}/{}", staging, leaf_of(source))),
        model::to_json_compact(move));
    auto moved = client.send(patch);
    if (!moved)
      copied = std::unexpected(ApiError::bad_gateway(
          fmt::format("failed to rename the copy to {}: {}", free_path, moved.error().message)));
    else if (moved->status < 200 || moved->status > 299)
      copied = std::unexpected(ApiError::bad_gateway(
          with_remote_reason(fmt::format("remote returned HTTP {} for rename to {}",
                                         remote::status_text(moved->status), free_path),
                             *moved)));
  }
  remote::HttpRequest removal;
  removal.method = remote::HttpMethod::kDelete;
  removal.url = remote_files_url(client, staging);
  (void)client.send(removal);
  if (!copied) return std::unexpected(copied.error());
  return {};
}

Response copy_files(const ClientState& state, const Request& request) {
  auto body = json_body<model::CopyRequest>(request);
  if (!body) return std::move(body.error());
  auto on_conflict = on_conflict_of(body->on_conflict);
  if (!on_conflict) return Response::from_error(on_conflict.error());
  return with_relationship(state, request, [&](const ResolvedRelationship& r) {
    const auto& root = r.relationship.remote_path;
    if (auto refused = refuse_traversal(body->destination); !refused)
      return Response::from_error(refused.error());
    const std::string destination = join_remote_path(root, body->destination);
    // Each source with where the server's copy would put it, and whether a name is there.
    struct Item {
      std::string source;
      std::string target;
      bool taken = false;
    };
    std::vector<Item> items;
    std::vector<std::string> conflicts;
    for (const auto& path : body->paths) {
      if (auto refused = refuse_traversal(path); !refused)
        return Response::from_error(refused.error());
      Item item{join_remote_path(root, path), {}};
      item.target = join_remote_path(destination, leaf_of(item.source));
      auto exists = remote_path_exists(r.client, item.target);
      if (!exists) return Response::from_error(exists.error());
      item.taken = *exists;
      if (item.taken) conflicts.push_back(strip_remote_root(root, item.target));
      items.push_back(std::move(item));
    }
    if (!conflicts.empty() && *on_conflict == OnConflict::kRefuse)
      return conflict_answer(conflicts);

    model::JsonValue copied = model::JsonValue::array();
    model::JsonValue plain = model::JsonValue::array();
    for (auto& item : items) {
      // A copy onto its own source (a paste into the folder it came from) cannot replace it.
      const bool keep_both =
          item.taken && (*on_conflict == OnConflict::kKeepBoth || item.target == item.source);
      if (keep_both) {
        auto free = free_remote_path(r.client, item.target);
        if (!free) return Response::from_error(free.error());
        if (auto done = copy_to_free_name(r.client, item.source, destination, *free); !done)
          return Response::from_error(done.error());
        copied.push_back(strip_remote_root(root, *free));
        continue;
      }
      if (item.taken) {
        remote::HttpRequest removal;
        removal.method = remote::HttpMethod::kDelete;
        removal.url = remote_files_url(r.client, item.target);
        auto removed = r.client.send(removal);
        if (!removed)
          return Response::from_error(ApiError::bad_gateway(
              fmt::format("failed to delete {}: {}", item.target, removed.error().message)));
        if ((removed->status < 200 || removed->status > 299) && removed->status != 404)
          return Response::from_error(ApiError::bad_gateway(
              with_remote_reason(fmt::format("remote returned HTTP {} for DELETE {}",
                                             remote::status_text(removed->status), item.target),
                                 *removed)));
      }
      plain.push_back(item.source);
      copied.push_back(strip_remote_root(root, item.target));
    }
    if (!plain.empty()) {
      model::JsonValue remote_body = model::JsonValue::object();
      remote_body["paths"] = std::move(plain);
      remote_body["destination"] = destination;
      auto answer =
          r.client.request_json("copy_files", r.client.base_url() + "/files/copy", remote_body);
      if (!answer) return Response::from_error(answer.error());
    }
    model::JsonValue result = model::JsonValue::object();
    result["copied"] = std::move(copied);
    return json_answer(result);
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

// POST /files/{relationship_id}/open, /rename, /symlink and /mkdir: the file browser's context
// actions.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "api/routes/destination_guard.h"
#include "api/routes/file_routes.h"
#include "api/routes/local_files.h"
#include "config/lookups.h"
#include "logging/log.h"
#include "model/json.h"
#include "model/requests.h"
#include "remote/http_status.h"

extern char** environ;

namespace zelkon::api {
namespace {

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Opens a path with the desktop's default application: xdg-open with an argument vector,
// never a shell. The child is reaped in the background, since an opener may linger.
std::expected<void, std::string> open_with_desktop(const std::filesystem::path& path) {
  std::string program = "xdg-open";
  std::string argument = path.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return std::unexpected(fmt::format("{}: {}", program, std::strerror(failed)));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Response open_file_locally(const ClientState& state, const Request& request) {
  const std::string_view id = request.param("relationship_id");
  auto body = json_body<model::OpenLocallyRequest>(request);
  if (!body) return std::move(body.error());
  auto relationship = config::find_relationship(*state.config, id);
  if (!relationship)
    return Response::from_error(ApiError::not_found(fmt::format("relationship not found: {}", id)));
  if (auto refused = refuse_traversal(body->path); !refused)
    return Response::from_error(refused.error());
  auto located = locate_local_entry(relationship->local_path, body->path);
  if (!located) {
    if (located.error().kind == LocalOpenError::Kind::kOutside)
      return Response::from_error(located.error().error);
    return Response::from_error(
        ApiError::not_found(fmt::format("file not found locally: {}", body->path)));
  }
  if (auto opened = open_with_desktop(*located); !opened)
    return Response::from_error(
        ApiError::server(fmt::format("failed to open: {}", opened.error())));
  logging::info(kFilesLogTarget, "opened locally: {}", located->string());
  model::JsonValue answer = model::JsonValue::object();
  answer["message"] = fmt::format("opened {}", located->string());
  return Response::json(200, model::to_json_compact(answer));
}

// Deletes what lies at the remote path before a replace; the server keeps it among its
// deleted files, from where it can be restored.
std::expected<void, ApiError> remove_replaced(const remote::RemoteClient& client,
                                              const std::string& remote_path) {
  remote::HttpRequest removal;
  removal.method = remote::HttpMethod::kDelete;
  removal.url = remote_files_url(client, remote_path);
  auto answer = client.send(removal);
  if (!answer)
    return std::unexpected(ApiError::bad_gateway(
        fmt::format("failed to delete {}: {}", remote_path, answer.error().message)));
  if (!is_success(answer->status) && answer->status != 404)
    return std::unexpected(ApiError::bad_gateway(
        with_remote_reason(fmt::format("remote returned HTTP {} for DELETE {}",
                                       remote::status_text(answer->status), remote_path),
                           *answer)));
  return {};
}

Response rename_file(const ClientState& state, const Request& request) {
  auto body = json_body<model::RenameRequest>(request);
  if (!body) return std::move(body.error());
  auto on_conflict = on_conflict_of(body->on_conflict);
  if (!on_conflict) return Response::from_error(on_conflict.error());
  auto resolved = resolve_relationship_remote(state, request.param("relationship_id"));
  if (!resolved) return Response::from_error(resolved.error());
  for (std::string_view path : {std::string_view(body->from), std::string_view(body->to)}) {
    if (auto refused = refuse_traversal(path); !refused)
      return Response::from_error(refused.error());
    // Moving the root folder away, or onto it, empties the relationship like a delete.
    if (auto refused = refuse_root(path); !refused) return Response::from_error(refused.error());
  }
  const auto& root = resolved->relationship.remote_path;
  const std::string from = join_remote_path(root, body->from);
  std::string to = join_remote_path(root, body->to);
  if (to != from) {
    // A move onto an existing name would replace it silently on the server.
    auto exists = remote_path_exists(resolved->client, to);
    if (!exists) return Response::from_error(exists.error());
    if (*exists) {
      switch (*on_conflict) {
        case OnConflict::kRefuse:
          return conflict_answer({body->to});
        case OnConflict::kReplace:
          if (auto removed = remove_replaced(resolved->client, to); !removed)
            return Response::from_error(removed.error());
          break;
        case OnConflict::kKeepBoth: {
          auto free = free_remote_path(resolved->client, to);
          if (!free) return Response::from_error(free.error());
          to = std::move(*free);
          break;
        }
      }
    }
  }
  model::JsonValue move = model::JsonValue::object();
  move["to"] = to;
  auto patch = remote::HttpRequest::json(remote::HttpMethod::kPatch,
                                         remote_files_url(resolved->client, from),
                                         model::to_json_compact(move));
  auto answer = resolved->client.send(patch);
  if (!answer)
    return Response::from_error(ApiError::bad_gateway(
        fmt::format("failed to rename {} to {}: {}", from, to, answer.error().message)));
  if (!is_success(answer->status))
    return Response::from_error(ApiError::bad_gateway(
        with_remote_reason(fmt::format("remote returned HTTP {} for rename {} to {}",
                                       remote::status_text(answer->status), from, to),
                           *answer)));
  const std::string shown_to = strip_remote_root(root, to);
  logging::info(kFilesLogTarget, "renamed {} to {}", body->from, shown_to);
  model::JsonValue result = model::JsonValue::object();
  result["from"] = body->from;
  result["renamed"] = true;
  result["to"] = shown_to;
  return Response::json(200, model::to_json_compact(result));
}

Response create_symlink(const ClientState& state, const Request& request) {
  auto body = json_body<model::SymlinkRequest>(request);
  if (!body) return std::move(body.error());
  auto resolved = resolve_relationship_remote(state, request.param("relationship_id"));
  if (!resolved) return Response::from_error(resolved.error());
  if (auto refused = refuse_traversal(body->path); !refused)
    return Response::from_error(refused.error());
  if (auto refused = refuse_root(body->path); !refused)
    return Response::from_error(refused.error());
  if (auto refused = refuse_traversal(body->target); !refused)
    return Response::from_error(refused.error());
  const std::string link = join_remote_path(resolved->relationship.remote_path, body->path);
  // An absolute target names a file of the relationship as the page sees it; on the server it
  // lies under the relationship's root, as the copy route's paths do. A relative target is
  // relative to the link's own folder on both sides and travels as it is, as the push's do.
  const std::string target =
      body->target.starts_with('/')
          ? join_remote_path(resolved->relationship.remote_path, body->target)
          : body->target;
  // The target travels in a header: a line break there would end the header and let the
  // text add headers or a second request of its own.
  if (target.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return Response::from_error(ApiError::server(
        "create_symlink_via_header send: the target holds a character a header cannot carry"));
  remote::HttpRequest put;
  put.method = remote::HttpMethod::kPut;
  put.url = remote_files_url(resolved->client, link);
  put.headers.push_back({"Content-Type", "application/json"});
  put.headers.push_back({"X-Zelk-Symlink", target});
  put.body = std::string();
  auto answer = resolved->client.send(put);
  if (!answer)
    return Response::from_error(ApiError::server(
        fmt::format("create_symlink_via_header send: {}", answer.error().message)));
  if (!is_success(answer->status))
    return Response::from_error(
        ApiError::server(fmt::format("create_symlink_via_header returned HTTP {} for {}",
                                     remote::status_text(answer->status), link)));
  return Response::json(200, R"({"ok":true})");
}

// An empty folder exists only on the remote server until something syncs into it; the server
// creates the missing folders above it too.
Response create_folder(const ClientState& state, const Request& request) {
  auto body = json_body<model::CreateFolderRequest>(request);
  if (!body) return std::move(body.error());
  auto resolved = resolve_relationship_remote(state, request.param("relationship_id"));
  if (!resolved) return Response::from_error(resolved.error());
  if (auto refused = refuse_traversal(body->path); !refused)
    return Response::from_error(refused.error());
  const std::string folder = join_remote_path(resolved->relationship.remote_path, body->path);
  model::JsonValue remote_body = model::JsonValue::object();
  remote_body["path"] = folder;
  auto post = remote::HttpRequest::json(remote::HttpMethod::kPost,
                                        resolved->client.base_url() + "/files/mkdir",
                                        model::to_json_compact(remote_body));
  auto answer = resolved->client.send(post);
  if (!answer)
    return Response::from_error(ApiError::server(
        fmt::format("failed to create folder {}: {}", folder, answer.error().message)));
  if (!is_success(answer->status))
    return Response::from_error(ApiError::server(fmt::format(
        "remote returned HTTP {} for mkdir {}", remote::status_text(answer->status), folder)));
  logging::info(kFilesLogTarget, "created folder {}", folder);
  model::JsonValue result = model::JsonValue::object();
  result["created"] = true;
  result["path"] = body->path;
  return Response::json(200, model::to_json_compact(result));
}

}  // namespace

void add_file_action_routes(Router& routes, std::shared_ptr<ClientState> state) {
  routes.add("POST", "/files/{relationship_id}/open",
             [state](const Request& request) { return open_file_locally(*state, request); });
  routes.add("POST", "/files/{relationship_id}/rename",
             [state](const Request& request) { return rename_file(*state, request); });
  routes.add("POST", "/files/{relationship_id}/symlink",
             [state](const Request& request) { return create_symlink(*state, request); });
  routes.add("POST", "/files/{relationship_id}/mkdir",
             [state](const Request& request) { return create_folder(*state, request); });
}

}  // namespace zelkon::api

// GET, PUT and DELETE of one file of a relationship: served from the local folder or passed
// through from the remote server, uploaded, deleted.
#include "api/routes/file_routes.h"

#include <utility>

#include <fmt/format.h>

#include "api/routes/destination_guard.h"
#include "api/routes/local_files.h"
#include "api/routes/remote_stream.h"
#include "logging/log.h"
#include "model/json.h"
#include "remote/http_status.h"

namespace zelkon::api {
namespace {

enum class Source { kAuto, kLocal, kRemote };

// Only the exact values mean something; anything else is automatic.
Source source_of(std::string_view query) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    auto pair = query.substr(start, amp - start);
    if (pair == "source=local") return Source::kLocal;
    if (pair == "source=remote") return Source::kRemote;
    start = amp + 1;
  }
  return Source::kAuto;
}

Response message_answer(std::string text) {
  model::JsonValue body = model::JsonValue::object();
  body["message"] = std::move(text);
  return Response::json(200, model::to_json_compact(body));
}

// Every remote failure of these routes is a bad gateway around the remote operation's text.
Response bad_gateway(const ApiError& server_error) {
  return Response::from_error(ApiError::bad_gateway(server_error.text()));
}

bool is_generic_type(std::string_view type) {
  const std::string_view essence = type.substr(0, type.find(';'));
  return essence == "application/octet-stream" || essence == "binary/octet-stream";
}

Response serve_local(LocalFile file, std::string_view request_path, const std::string& shown) {
  logging::info(kFilesLogTarget, "serving local file: {}", shown);
  Response response =
      Response::streamed(200, std::string(content_type_for_served_file(request_path)),
                         local_file_stream(std::move(file)));
  add_untrusted_content_headers(response);
  return response;
}

// `version` names a snapshot whose content of the file is wanted instead of the current one.
Response serve_remote(const ResolvedRelationship& resolved, std::string_view request_path,
                      const RemoteRouteLimits& limits, bool head_only,
                      const std::optional<std::string>& version = std::nullopt) {
  const std::string remote_path = join_remote_path(resolved.relationship.remote_path, request_path);
  logging::info(kFilesLogTarget, "serving remote file: {}", remote_path);
  RemoteStreamOptions options;
  options.head_only = head_only;
  std::string url = remote_files_url(resolved.client, remote_path);
  if (version) url += "?version=" + encode_path_segment(*version);
  auto started = start_remote_stream(resolved.client, url, limits, options);
  if (!started) {
    const auto& failure = started.error();
    if (failure.kind == RemoteStreamFailure::Kind::kStatus)
      return bad_gateway(ApiError::server(fmt::format(
          "remote returned HTTP {} for {}", remote::status_text(failure.status), remote_path)));
    return bad_gateway(
        ApiError::server(fmt::format("failed to download {}: {}", remote_path, failure.message)));
  }
  // The remote's type, unless it names none in particular: a server that types a drawing or a
  // video only as bytes would leave the page unable to show it, and the name's type is what a
  // local copy is served with (the untrusted-content headers below hold either way).
  std::string content_type(content_type_for_served_file(request_path));
  for (const auto& header : started->head.headers) {
    if (header.name == "content-type") {
      if (is_plain_header_value(header.value) && !is_generic_type(header.value))
        content_type = header.value;
      break;
    }
  }
  Response response = Response::streamed(200, std::move(content_type), std::move(started->body));
  add_untrusted_content_headers(response);
  return response;
}

Response get_file(const ClientState& state, const RemoteRouteLimits& limits,
                  const Request& request) {
  auto resolved = resolve_relationship_remote(state, request.param("relationship_id"));
  if (!resolved) return Response::from_error(resolved.error());
  const std::string_view path = request.param("path");
  if (auto refused = refuse_traversal(path); !refused) return Response::from_error(refused.error());
  // An older version exists only on the remote server; the local copy is never it.
  if (auto version = query_param(request.query, "version"))
    return serve_remote(*resolved, path, limits, request.method == "HEAD", version);
  const Source source = source_of(request.query);
  if (source != Source::kRemote) {
    const std::filesystem::path folder(resolved->relationship.local_path);
    auto local = open_local_file(folder, path);
    if (local) {
      return serve_local(std::move(*local), path, (folder / relative_local_path(path)).string());
    }
    if (local.error().kind != LocalOpenError::Kind::kAbsent)
      return Response::from_error(local.error().error);
    if (source == Source::kLocal)
      return Response::from_error(ApiError::not_found("file not found locally"));
  }
  return serve_remote(*resolved, path, limits, request.method == "HEAD");
}

Response put_file(const ClientState& state, const RemoteRouteLimits& limits,
                  const Request& request) {
  auto resolved = resolve_relationship_remote(state, request.param("relationship_id"));
  if (!resolved) return Response::from_error(resolved.error());
  const std::string_view path = request.param("path");
  if (auto refused = refuse_traversal(path); !refused) return Response::from_error(refused.error());
  if (auto refused = refuse_root(path); !refused) return Response::from_error(refused.error());
  const std::string remote_path = join_remote_path(resolved->relationship.remote_path, path);
  logging::info(kFilesLogTarget, "uploading to remote: {}", remote_path);

  remote::HttpRequest upload;
  upload.method = remote::HttpMethod::kPut;
  upload.url = remote_files_url(resolved->client, remote_path);
  if (auto source = request.body_source) {
    // Passed on as it arrives: the client holds a bounded piece of it, whatever its length.
    upload.body_reader = [source](char* into, std::size_t capacity) {
      return source->read(into, capacity);
    };
    upload.body_reader_length = source->declared_length();
  } else {
    upload.body = request.body;
  }
  if (auto type = request.header("Content-Type"); type && is_plain_header_value(*type))
    upload.headers.push_back({"Content-Type", std::string(*type)});
  upload.timeout = std::chrono::milliseconds(0);
  upload.connect_timeout = limits.connect_timeout;
  upload.stall_limit = limits.stall_limit;
  // No second attempt: the answer is the first one. A 401 still drops the cached token, so
  // that the next upload exchanges a fresh one instead of failing the same way.
  auto answer = resolved->client.send_authorized(upload);
  if (!answer)
    return bad_gateway(ApiError::server(
        fmt::format("failed to upload {}: {}", remote_path, answer.error().message)));
  if (answer->status == 401) resolved->client.invalidate_jwt();
  if (answer->status < 200 || answer->status > 299)
    return bad_gateway(ApiError::server(
        with_remote_reason(fmt::format("remote returned HTTP {} for PUT {}",
                                       remote::status_text(answer->status), remote_path),
                           *answer)));
  return message_answer(fmt::format("uploaded {}", remote_path));
}

Response delete_file(const ClientState& state, const RemoteRouteLimits& limits,
                     const Request& request) {
  auto resolved = resolve_relationship_remote(state, request.param("relationship_id"));
  if (!resolved) return Response::from_error(resolved.error());
  const std::string_view path = request.param("path");
  if (auto refused = refuse_traversal(path); !refused) return Response::from_error(refused.error());
  if (auto refused = refuse_root(path); !refused) return Response::from_error(refused.error());
  const std::string remote_path = join_remote_path(resolved->relationship.remote_path, path);
  logging::info(kFilesLogTarget, "deleting from remote: {}", remote_path);
  remote::HttpRequest removal;
  removal.method = remote::HttpMethod::kDelete;
  removal.url = remote_files_url(resolved->client, remote_path);
  removal.connect_timeout = limits.connect_timeout;
  auto answer = resolved->client.send(removal);
  if (!answer)
    return bad_gateway(ApiError::server(
        fmt::format("failed to delete remote {}: {}", remote_path, answer.error().message)));
  if (answer->status < 200 || answer->status > 299)
    return bad_gateway(ApiError::server(
        with_remote_reason(fmt::format("remote returned HTTP {} for DELETE {}",
                                       remote::status_text(answer->status), remote_path),
                           *answer)));
  return message_answer(fmt::format("deleted {}", remote_path));
}

}  // namespace

void add_file_routes(Router& routes, std::shared_ptr<ClientState> state,
                     const RemoteRouteLimits& limits) {
  constexpr std::string_view kPattern = "/files/{relationship_id}/{*path}";
  routes.add("GET", kPattern,
             [state, limits](const Request& request) { return get_file(*state, limits, request); });
  routes.add_streamed("PUT", kPattern, [state, limits](const Request& request) {
    return put_file(*state, limits, request);
  });
  routes.add("DELETE", kPattern, [state, limits](const Request& request) {
    return delete_file(*state, limits, request);
  });
}

}  // namespace zelkon::api

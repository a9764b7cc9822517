// Streamed upload, move, symbolic link and deletion requests to the remote file tree.
#include "remote/remote_upload.h"

#include <fmt/format.h>

#include "model/json_writer.h"
#include "remote/http_status.h"
#include "remote/remote_errors.h"

namespace zelkon::remote {
namespace {

// Builds one HTTP request per call against the server's `/files` tree and turns its answer into
// success or an `ApiError::server`. Both `upload_file` overloads just choose the body source and
// share `send_upload`; move, symlink and delete build their own requests. Each goes through
// `client.send`, where a missing answer and a status outside 200 to 299 become separate error
// texts, both naming the path as the caller gave it. Nothing is kept between calls.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Going through the writer instead of formatting the text by hand leaves quoting and escaping to
// it. Key `to` with value `/b.txt` gives `{"to":"/b.txt"}`.
std::string json_with_one_member(std::string_view key, std::string_view value) {
  model::JsonWriter writer(model::JsonWriter::Layout::kCompact);
  writer.begin_object();
  writer.key(key);
  writer.string(value);
  writer.end_object();
  return writer.take();
}

// Returns a view into the caller's characters, so these must outlive it. `//a/b` becomes `a/b`; a
// path of slashes alone becomes empty.
std::string_view without_leading_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// Null means the caller offers no cancellation, and the request keeps the token it was constructed
// with.
void set_cancel(HttpRequest& request, const CancelToken* cancel) {
  if (cancel != nullptr) request.cancel = *cancel;
}

}  // namespace

namespace {

// `request` carries its body (a file or a descriptor) already.
std::expected<void, ApiError> send_upload(
    HttpRequest& request, const RemoteClient& client, std::string_view remote_path,
    const std::optional<std::string>& content_type, const TransferLimits& limits,
    const CancelToken* cancel, std::uint16_t* status,
    std::function<void(std::uint64_t offset, std::string_view bytes)> observer) {
  // Zeroed before sending, so that after a failure 0 tells the caller that no HTTP answer came,
  // rather than leaving a value from an earlier call.
  if (status != nullptr) *status = 0;
  request.method = HttpMethod::kPut;
  // Remote paths are encoded so that "?", "#" or "%" in a name stay part of the path.
  request.url = client.base_url() + "/files" + encode_remote_path(remote_path);
  request.upload_observer = std::move(observer);
  if (content_type) request.headers.push_back({"Content-Type", *content_type});
  // The overall timeout is zero whatever the caller's limits hold; `limits` supplies just the
  // connect timeout and the stall limit.
  request.timeout = std::chrono::milliseconds{0};
  request.connect_timeout = limits.connect_timeout;
  request.stall_limit = limits.stall_limit;
  set_cancel(request, cancel);
  // The body is read from disk again for the resend after a 401, so an upload can renew an
  // expired token like every other request; sent only once, a push of files alone would fail
  // with 401 for good once the cached token expired, since nothing else would renew it.
  auto answer = client.send(request);
  if (!answer) {
    return std::unexpected(ApiError::server(
        fmt::format("failed to upload {}: {}", remote_path, answer.error().message)));
  }
  // Stored before the success check, so a refused upload also reports its code: a 409 returns an
  // error and leaves 409 in `status`.
  if (status != nullptr) *status = answer->status;
  if (!is_success(answer->status)) {
    return std::unexpected(ApiError::server(fmt::format("remote returned HTTP {} for PUT {}",
                                                        status_text(answer->status), remote_path)));
  }
  return {};
}

}  // namespace

// Sends the file at a path. The remote path is appended directly to `/files`, unlike in
// `move_remote_file`, which strips leading slashes and supplies its own.
std::expected<void, ApiError> upload_file(
    const RemoteClient& client, std::string_view remote_path,
    const std::filesystem::path& local_file, const std::optional<std::string>& content_type,
    const TransferLimits& limits, const CancelToken* cancel, std::uint16_t* status,
    std::function<void(std::uint64_t offset, std::string_view bytes)> observer) {
  HttpRequest request;
  request.body_file = local_file;
  return send_upload(request, client, remote_path, content_type, limits, cancel, status,
                     std::move(observer));
}

// Same upload from an open descriptor. Nothing in this function closes it, so it stays the
// caller's and must remain open until the call returns.
std::expected<void, ApiError> upload_file(
    const RemoteClient& client, std::string_view remote_path, int local_fd,
    const std::optional<std::string>& content_type, const TransferLimits& limits,
    const CancelToken* cancel, std::uint16_t* status,
    std::function<void(std::uint64_t offset, std::string_view bytes)> observer) {
  HttpRequest request;
  request.body_fd = local_fd;
  return send_upload(request, client, remote_path, content_type, limits, cancel, status,
                     std::move(observer));
}

std::expected<void, ApiError> move_remote_file(const RemoteClient& client, std::string_view from,
                                               std::string_view to, const CancelToken* cancel) {
  // Only `from` is part of the URL, so only it is stripped and percent-encoded; `to` travels in
  // the JSON body exactly as given. Moving `/a/x` to `/b/x` patches `/files/a/x` with
  // `{"to":"/b/x"}`.
  auto request = HttpRequest::json(
      HttpMethod::kPatch,
      client.base_url() + "/files/" + encode_remote_path(without_leading_slashes(from)),
      json_with_one_member("to", to));
  set_cancel(request, cancel);
  auto answer = client.send(request);
  if (!answer) {
    return std::unexpected(ApiError::server(
        fmt::format("failed to rename {} to {}: {}", from, to, answer.error().message)));
  }
  if (!is_success(answer->status)) {
    return std::unexpected(ApiError::server(fmt::format(
        "remote returned HTTP {} for rename {} to {}", status_text(answer->status), from, to)));
  }
  return {};
}

// A link is created by a PUT to the same URL an upload of that path would use; the
// `X-Zelk-Symlink` header carries the target.
std::expected<void, ApiError> create_remote_symlink(const RemoteClient& client,
                                                    std::string_view remote_path,
                                                    std::string_view target,
                                                    const CancelToken* cancel) {
  // The target travels in a header: a line break there would end the header and let a link's
  // target add headers or a request of its own.
  if (target.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    // Returned before any request is built, so the server sees nothing. The searched set has an
    // explicit length of 3 because its last byte is NUL, which would otherwise end the literal; a
    // NUL in the target gives this same message.
    return std::unexpected(ApiError::server(fmt::format(
        "failed to create symlink {}: its target holds a line break, which the server cannot "
        "be sent",
        remote_path)));
  }
  HttpRequest request;
  request.method = HttpMethod::kPut;
  request.url = client.base_url() + "/files" + encode_remote_path(remote_path);
  request.headers.push_back({"Content-Type", "application/json"});
  request.headers.push_back({"X-Zelk-Symlink", std::string(target)});
  // The target is already in the header, so the body is set to an empty string.
  request.body = std::string();
  set_cancel(request, cancel);
  auto answer = client.send(request);
  if (!answer) {
    return std::unexpected(ApiError::server(
        fmt::format("failed to create symlink {}: {}", remote_path, answer.error().message)));
  }
  if (!is_success(answer->status)) {
    return std::unexpected(ApiError::server(fmt::format("remote returned HTTP {} for symlink {}",
                                                        status_text(answer->status), remote_path)));
  }
  return {};
}

std::expected<DeleteOutcome, ApiError> delete_remote_file(const RemoteClient& client,
                                                          std::string_view remote_path,
                                                          const CancelToken* cancel) {
  HttpRequest request;
  request.method = HttpMethod::kDelete;
  request.url = client.base_url() + "/files" + encode_remote_path(remote_path);
  set_cancel(request, cancel);
  auto answer = client.send(request);
  if (!answer) {
    return std::unexpected(ApiError::server(
        fmt::format("failed to delete remote {}: {}", remote_path, answer.error().message)));
  }
  // Must come before the success check, which would turn 404 into an error. Deleting the same path
  // twice therefore succeeds both times, with `kDeleted` and then `kAlreadyGone` if the server
  // answers 404.
  if (answer->status == 404) return DeleteOutcome::kAlreadyGone;
  if (!is_success(answer->status)) {
    return std::unexpected(ApiError::server(fmt::format("remote returned HTTP {} for DELETE {}",
                                                        status_text(answer->status), remote_path)));
  }
  return DeleteOutcome::kDeleted;
}

}  // namespace zelkon::remote

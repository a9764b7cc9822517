// Writes to a remote server's file tree: streamed file upload, move, symbolic link, deletion.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/api_error.h"
#include "remote/http_client.h"
#include "remote/remote_client.h"

namespace zelkon::remote {

// Limits of a file upload. It has no whole-request limit, since a large file may take long;
// it ends when it cannot connect in time or when no byte moves for the stall limit.
struct TransferLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds stall_limit{30'000};
};

// How a remote deletion ended. A path the server no longer has is what a deletion wants.
enum class DeleteOutcome { kDeleted, kAlreadyGone };

// PUT {base}/files{remote path}, the body streamed from the file (read from disk per send,
// never held whole in memory), with "Content-Type" when given and "Authorization" from the
// token exchange when there is one; sent once more with a fresh token after a 401 (the file is
// read again), like every other request.
// Failures (ApiError::server): "failed to upload {path}: {transport error}" or
// "remote returned HTTP {status} for PUT {path}". `status`, when given, receives the answer's
// final status (0 when none came), so that callers can tell a refusal apart. `observer`, when
// given, sees the bytes as they are read for sending (HttpRequest::upload_observer): the file
// may change while it is read, and only those bytes are what the server now holds.
std::expected<void, ApiError> upload_file(
    const RemoteClient& client, std::string_view remote_path,
    const std::filesystem::path& local_file, const std::optional<std::string>& content_type,
    const TransferLimits& limits, const CancelToken* cancel, std::uint16_t* status = nullptr,
    std::function<void(std::uint64_t offset, std::string_view bytes)> observer = {});

// The same, streamed from an open file (borrowed; read from its start on every send): the
// file stays the one the caller opened relative to its folder, however deep that lies.
std::expected<void, ApiError> upload_file(
    const RemoteClient& client, std::string_view remote_path, int local_fd,
    const std::optional<std::string>& content_type, const TransferLimits& limits,
    const CancelToken* cancel, std::uint16_t* status = nullptr,
    std::function<void(std::uint64_t offset, std::string_view bytes)> observer = {});

// PATCH {base}/files/{old path less its leading "/"} with {"to": new path}; one resend after
// a 401. Failures: "failed to rename {old} to {new}: {transport error}" or
// "remote returned HTTP {status} for rename {old} to {new}".
std::expected<void, ApiError> move_remote_file(const RemoteClient& client, std::string_view from,
                                               std::string_view to, const CancelToken* cancel);

// PUT {base}/files{path} with no body, "Content-Type: application/json" and the target in the
// "X-Zelk-Symlink" header, the one form the server takes a link in (its own web interface and
// the local API's link route send it too); one resend after a 401. A target holding a line
// break is refused before anything is sent. Failures:
// "failed to create symlink {path}: {transport error}" or
// "remote returned HTTP {status} for symlink {path}".
std::expected<void, ApiError> create_remote_symlink(const RemoteClient& client,
                                                    std::string_view remote_path,
                                                    std::string_view target,
                                                    const CancelToken* cancel);

// DELETE {base}/files{path}; one resend after a 401. A 404 answer means the path is already
// gone (kAlreadyGone). Failures: "failed to delete remote {path}: {transport error}" or
// "remote returned HTTP {status} for DELETE {path}".
std::expected<DeleteOutcome, ApiError> delete_remote_file(const RemoteClient& client,
                                                          std::string_view remote_path,
                                                          const CancelToken* cancel);

}  // namespace zelkon::remote

// File downloads from the remote server, streamed to a sink, and answer bodies read as text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/api_error.h"
#include "remote/http_client.h"
#include "remote/remote_client.h"

namespace zelkon::remote {

// The body of an answer as UTF-8 text: a UTF-8 or UTF-16 byte-order mark decides the encoding;
// else the "charset" parameter of its Content-Type (utf-8, utf-16, utf-16le, utf-16be,
// iso-8859-1 / latin1, us-ascii); else, or for any other charset, UTF-8. Undecodable bytes
// become U+FFFD.
std::string response_text(const HttpResponse& response);

// What the answer's headers say about the file; none where a header is missing.
struct DownloadedFile {
  std::optional<std::string> path;          // x-zelkon-path
  std::optional<std::string> size;          // x-zelkon-size
  std::optional<std::string> content_type;  // content-type
  std::optional<std::string> created_at;    // x-zelkon-created-at
  std::optional<std::string> updated_at;    // x-zelkon-updated-at
  std::uint64_t bytes_received = 0;         // body bytes received (all handed to the sink)
};

// A download runs without a whole-request limit: it ends when it cannot connect in time, when
// no byte moves for the stall limit, or when the cancel token is set.
struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds stall_limit{30'000};
  std::optional<CancelToken> cancel;
  // The slowest a download may run on average over a window before it is ended (as a stream
  // failure): a body that drips a byte at a time would otherwise hold its pass forever.
  std::optional<HttpRequest::LowSpeed> low_speed;
};

struct DownloadFailure {
  enum class Kind {
    kRequest,    // no usable answer (transport failure or a status outside 2xx); see `error`
    kStream,     // the body broke after a 2xx answer began; `message` is the client's text
    kSink,       // the sink refused a chunk (the caller knows why)
    kCancelled,  // the cancel token was set
  };
  Kind kind = Kind::kRequest;
  // kRequest: ApiError::Server "failed to download {path}: {client error}" or
  // "remote returned HTTP {status} for {path}".
  ApiError error = ApiError::server("");
  // kRequest: the server's status outside 2xx; 0 when no answer came (a transport failure).
  std::uint16_t status = 0;
  std::string message;
};

// The body of a download reaches its sink in blocks of this size (the last one shorter).
// libcurl hands over at most 16 KiB at a time, cut wherever the network cut it; gathered into
// larger aligned blocks, the sink's BLAKE3 runs its wide SIMD path over whole subtrees and the
// file gets a sixteenth of the write calls.
inline constexpr std::size_t kDownloadBlockSize = 256 * 1024;

// GET {base}/files{path} through RemoteClient::send (so one resend after a 401), the path
// percent-encoded with encode_remote_path. The body of a 2xx answer goes to `sink` in order,
// in blocks of kDownloadBlockSize as they fill (memory stays flat); what arrived before the
// transfer ended, however it ended, is passed on too, unless the sink refused a block. The
// body of any other answer is not used.
std::expected<DownloadedFile, DownloadFailure> download_file(
    const RemoteClient& client, std::string_view path,
    const std::function<bool(std::string_view)>& sink, const DownloadOptions& options = {});

}  // namespace zelkon::remote

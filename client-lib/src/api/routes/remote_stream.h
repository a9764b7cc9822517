// A remote GET passed through as a local answer while it arrives, with flat memory.
//
// The transfer runs on a thread of its own and hands its body over through a small bounded
// queue; the local answer's status and headers are known once the remote head is in. A body
// that breaks after the head ends the local answer without its final chunk, so the caller
// sees a failed transfer, never a complete-looking short one.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "api/http/router.h"
#include "api/routes/files_foundation.h"
#include "remote/http_client.h"
#include "remote/remote_client.h"

namespace zelkon::api {

struct RemoteStreamHead {
  std::uint16_t status = 0;
  std::vector<remote::HttpHeader> headers;  // names in lower case
};

struct StartedRemoteStream {
  RemoteStreamHead head;
  std::shared_ptr<BodyStream> body;
};

// How a pass-through failed before its head could be passed on.
struct RemoteStreamFailure {
  enum class Kind {
    kTransport,  // no answer: `message` is the HTTP client's text
    kStatus,     // a final status outside 2xx where only success is passed on
  };
  Kind kind = Kind::kTransport;
  std::string message;
  std::uint16_t status = 0;
};

struct RemoteStreamOptions {
  // Pass every final status on (the proxy); otherwise only 2xx answers are streamed.
  bool any_status = false;
  // The local request is a HEAD: the remote protocol has no HEAD, so the remote GET ends once
  // its head is in and its body is never read.
  bool head_only = false;
  // Bytes queued between the remote and the local answer before the remote side waits.
  std::size_t queue_bytes = 1024 * 1024;
};

// GET `url` with the client's Authorization, once more with a fresh token after a 401 (the
// first answer's body is dropped). Returns once the final head is in or the request failed.
std::expected<StartedRemoteStream, RemoteStreamFailure> start_remote_stream(
    const remote::RemoteClient& client, std::string url, const RemoteRouteLimits& limits,
    RemoteStreamOptions options = {});

}  // namespace zelkon::api

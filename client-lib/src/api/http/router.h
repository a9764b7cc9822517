// The local API's requests, answers and router: route patterns, path captures and the
// 404 / 405 / HEAD rules that every route shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http/kept_body.h"
#include "error/api_error.h"
#include "model/json_body.h"

namespace zelkon::api {

// The body of a request to a route that streams it (Router::add_streamed), handed to the
// handler while it still arrives. The server reads ahead a bounded amount only, so a body of any
// length passes through in little memory, at the pace its reader takes it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `capacity` next bytes of the body into `into`; 0 once it is complete. Blocks until
  // bytes arrive; fails when the client left, the body broke off, or nothing came for the
  // server's stall limit.
  virtual std::expected<std::size_t, std::string> read(char* into, std::size_t capacity) = 0;
  // The length the client declared (Content-Length), when it did.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
};

// Header names compare without regard to ASCII case; values are kept as received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method{};    // "GET", "POST", ... as sent (methods are case-sensitive)
  std::string path{};      // the target's path, percent-decoded (lossy UTF-8)
  std::string raw_path{};  // the target's path as sent, still percent-encoded
  std::string query{};     // the raw text after "?", empty when there is none
  HeaderList headers{};    // in the order received
  std::string body{};      // the whole body (the server refuses more than 2 MiB before routing)
  // Instead of `body`, for a route added with add_streamed: the body as it arrives.
  std::shared_ptr<BodySource> body_source{};
  // Captures of the matched pattern, percent-decoded and valid UTF-8 (the router refuses
  // a capture that is not before any handler runs), in the pattern's order.
  std::vector<std::pair<std::string, std::string>> params{};
  std::string peer_address{};  // "127.0.0.1:53012", "[::1]:53012"; empty when not from a socket

  // The first header with this name (any case), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
  // The capture with this name; empty when the pattern has none of that name.
  std::string_view param(std::string_view name) const;
};

// The body of an answer that is produced while it is sent (server-sent events, progress
// lines, a download passed through). The server calls next() repeatedly on a blocking
// thread, one call at a time, and writes each chunk as soon as it is returned.
class BodyStream {
 public:
  struct Chunk {
    enum class Kind {
      kData,  // `data` is the next bytes of the body
      kIdle,  // nothing yet; the server checks for shutdown and the client, then asks again
      kEnd,   // the body is complete
      // The body broke (its source failed): the connection is closed without the final
      // chunk, so the client sees a failed transfer rather than a complete short body.
      kAbort,
    };
    Kind kind = Kind::kIdle;
    std::string data;
  };

  virtual ~BodyStream() = default;
  // Waits at most about `wait` for the next chunk. `wait` is short (a fraction of a second)
  // so that a stream notices a shutdown or a departed client promptly. The stream is
  // destroyed when the answer ends for any reason: end of body, client gone, or shutdown.
  virtual Chunk next(std::chrono::milliseconds wait) = 0;

  // Streams fed from elsewhere (the event bus) may be waited for without holding a thread.
  // Such a stream returns true here after arranging for `wake` to be called once, from any
  // thread, when next() may give more than kIdle, and sets `recheck_at` to the latest time
  // at which the server should ask again anyway (a keep-alive due). The server then only
  // ever calls next() with a zero wait, on its I/O threads, so next() must not block.
  // The default (false) keeps a stream on the worker threads with blocking calls.
  virtual bool wake_when_ready(std::function<void()> wake,
                               std::chrono::steady_clock::time_point& recheck_at) {
    (void)wake;
    (void)recheck_at;
    return false;
  }
};

class DeferredResponse;

struct Response {
  std::uint16_t status = 200;
  HeaderList headers{};  // Content-Length and Transfer-Encoding are the server's
  std::string body{};
  // When set, the body is this stream (sent chunked) and `body` is ignored.
  std::shared_ptr<BodyStream> stream{};
  // When set, the whole answer is the one this object receives later (see DeferredResponse).
  std::shared_ptr<DeferredResponse> deferred{};
  // When set, the body is this text and `body` is ignored: an answer a route keeps and gives
  // to many requests is sent from the one copy.
  std::shared_ptr<const std::string> shared_body{};
  // The kept answer that `shared_body` is sent from; the server may send its gzip form instead.
  KeptBodyPtr kept{};

  // A compact JSON text with Content-Type "application/json".
  static Response json(std::uint16_t status, std::string text);
  // The same, from a kept text that is shared and sent without a copy.
  static Response shared_json(std::uint16_t status, KeptBodyPtr text);
  // A plain text with Content-Type "text/plain; charset=utf-8".
  static Response text(std::uint16_t status, std::string text);
  // The ApiError's status and its JSON body.
  static Response from_error(const ApiError& error);
  // A request body the framework could not read: its status and plain text.
  static Response from_rejection(const model::BodyRejection& rejection);
  // The answer `deferred` will receive.
  static Response later(std::shared_ptr<DeferredResponse> deferred);
  // A streamed answer with the given content type.
  static Response streamed(std::uint16_t status, std::string content_type,
                           std::shared_ptr<BodyStream> stream);

  // The body that is sent: the shared text when there is one, else `body`.
  std::string_view body_text() const { return shared_body ? *shared_body : body; }
  // The first header with this name (any case), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
  // Replaces every header of this name by one with this value.
  void set_header(std::string_view name, std::string value);
};

// An answer that another thread produces later, so that a long operation (a manual sync pass)
// does not hold one of the server's few workers while it runs. The handler starts the work,
// returns Response::later(deferred) at once, and the work calls complete() when done; the
// server sends that answer then. complete() may be called from any thread, before or after
// the server looks, and also after the server is gone (the answer is then dropped).
class DeferredResponse {
 public:
  void complete(Response response);
  // The answer once complete() was called; taken at most once.
  std::optional<Response> take();

 private:
  std::mutex mutex_;  // guards answer_
  std::optional<Response> answer_;
};

// Reads the request's body as T (a record, or model::JsonValue) the way every JSON route
// does; on failure the error is the framework's plain-text refusal, to be returned as is.
template <class T>
std::expected<T, Response> json_body(const Request& request) {
  auto content_type = request.header("Content-Type");
  auto result = model::read_json_body<T>(content_type.value_or(std::string_view{}), request.body);
  if (!result) return std::unexpected(Response::from_rejection(result.error()));
  return std::move(*result);
}

// Handlers are plain blocking functions; the server runs them off its I/O threads, so a
// handler may wait on the storage engine or a remote server.
using Handler = std::function<Response(const Request&)>;

// Routes by path first, then by method. A pattern is "/" followed by segments separated by
// "/": a fixed text, "{name}" (exactly one non-empty segment) or "{*name}" (the non-empty
// rest of the path, slashes included; last segment only). Where several patterns match a
// path, the one whose first differing segment is more specific wins: fixed over "{name}",
// "{name}" over "{*name}".
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  Router(const Router&);
  Router& operator=(const Router&);

  // Registers a handler for one method of a pattern. A second handler for the same method
  // and pattern, or a malformed pattern, is a programming error and aborts.
  void add(std::string_view method, std::string_view pattern, Handler handler);
  // The same for a handler that reads its body from Request::body_source as it arrives, with no
  // limit on its length (file uploads).
  void add_streamed(std::string_view method, std::string_view pattern, Handler handler);
  // Adds every route of `inner` under `prefix` ("/api/v1"); the prefix alone stays unrouted.
  void nest(std::string_view prefix, const Router& inner);
  // Adds every route of `other`.
  void merge(const Router& other);

  // Answers the request: the matched handler's answer; 404 with an empty body for an
  // unknown path; 405 with an Allow header for a known path without that method; HEAD on a
  // GET route as the GET answer without its body (the server sends no body for HEAD); 400
  // plain text for a capture that is not UTF-8 after percent-decoding. Fills request.params.
  Response route(Request& request) const;

  // True when a handler would run for this method and raw path (not a 404 or 405), so the
  // server reads a request's body only for a route that may use it.
  bool has_handler(std::string_view method, std::string_view raw_path) const;
  // True when that handler was added with add_streamed.
  bool streams_body(std::string_view method, std::string_view raw_path) const;

  std::size_t size() const;  // number of method entries

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

// Percent-decodes a path (invalid escapes stay as they are); the result may hold any bytes.
std::string percent_decode_path(std::string_view raw);

}  // namespace zelkon::api

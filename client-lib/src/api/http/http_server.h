// The local API's HTTP/1.1 server: binds the address text, serves a Router with one session
// per connection, guards who may call, and drains gracefully on shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/http/router.h"

namespace boost::asio {
class io_context;
}

namespace zelkon::api {

// Every bound of a server that anyone on the machine (or the network) can reach. The
// defaults are the system's; tests shorten them.
struct ServerOptions {
  // Threads that run handlers and blocking streamed bodies; handlers may block.
  std::size_t worker_threads = 8;
  // Bodies are read whole before routing; a longer one is refused with 413.
  std::size_t max_body_bytes = model::kMaxJsonBodyBytes;
  // How long one call of a blocking BodyStream::next may wait, so a stream notices a
  // shutdown or a departed client within about this time.
  std::chrono::milliseconds stream_poll{100};
  // Refuse loopback callers whose socket belongs to another user. Only tests turn it off.
  bool check_peer_user = true;
  // The secret that every request from a peer that is not loopback must carry (see
  // TokenProof); without it such a request is answered 401. Empty: every such request is.
  // Loopback peers are not asked for it.
  std::string network_token{};

  // Time for a request's line and headers, from the connection's start or the first byte
  // of a later request; the connection is closed when it runs out.
  std::chrono::milliseconds header_timeout{10'000};
  // Longest pause while a body arrives or an answer leaves (a stall limit, not a total).
  std::chrono::milliseconds stall_timeout{10'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{30'000};
  // Open connections of the owning user; one more is answered 503 and closed. Connections
  // of other users are answered 403 and closed as soon as their owner is known.
  std::size_t max_connections = 512;
  // Bytes of request bodies being read at once over all connections. A body that does not
  // fit (its declared length, or the largest allowed when it is chunked) is answered 503,
  // so stalled peers cannot make the server hold more than this.
  std::size_t body_budget_bytes = 32 * 1024 * 1024;
  // Unsent bytes of a streamed answer; a client that stops reading is dropped past this.
  std::size_t max_stream_backlog = 1024 * 1024;
  // How long the server's end waits for handler threads that still run before leaving
  // them to finish on their own.
  std::chrono::milliseconds handler_join_limit{2000};
};

class HttpServer {
 public:
  // Resolves "{host}:{port}" ("127.0.0.1:9400", "[::1]:0", "localhost:9400") and binds the
  // first address that binds, with SO_REUSEADDR and close-on-exec. The error text is the
  // resolver's, the last bind error when none binds, or "could not resolve to any address".
  // A listener on an address that is not loopback is logged as a warning here (target
  // "zelkon_client"): the local API is then reachable from other machines.
  // The server's sockets live on `io`, which the caller runs on one or more threads.
  static std::expected<std::unique_ptr<HttpServer>, std::string> bind(boost::asio::io_context& io,
                                                                      std::string_view address_text,
                                                                      ServerOptions options = {});

  // Triggers the shutdown and closes every connection at once, answers in progress included;
  // handlers still running finish on their own (their answers are dropped). It waits for
  // nothing beyond `handler_join_limit`. Destroy the server before `io`.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address as text: "127.0.0.1:9400", "[::1]:9400".
  std::string local_address() const;
  std::uint16_t port() const;
  bool loopback() const;

  // Starts accepting and serving `router`. `on_finished` runs once, on one of the io
  // threads, after shutdown() and when every connection is gone; its argument is the text
  // of the error that ended serving early (the listener failed), or empty.
  void serve(Router router, std::function<void(std::string error)> on_finished);

  // Blocks until serving has finished (shutdown() was called and the drain is over); the
  // error is the text of what ended serving early. Must not be called on a thread that the
  // io_context needs for the drain (call it from a thread of its own or after serve() on a
  // thread outside the io_context).
  std::expected<void, std::string> run(Router router);

  // The graceful-shutdown trigger: stop accepting; answers in progress are finished and
  // their connections then closed; idle connections, requests still being read and open
  // streams are closed at once. Destroying the server ends what is left.
  // Safe from any thread, more than once, and before serve().
  void shutdown();

 private:
  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelkon::api

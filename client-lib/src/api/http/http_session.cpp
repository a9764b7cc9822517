// One connection of the HTTP server: check who calls, read a request within its time
// limits, read the body only for a route that has a handler, run the handler on a worker,
// write the answer (whole or streamed), repeat.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <exception>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>

#include "api/http/answer_encoding.h"
#include "api/http/http_messages.h"
#include "api/http/request_body_queue.h"
#include "api/http/server_internals.h"
#include "logging/log.h"
#include "model/queries.h"

namespace zelkon::api::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr std::chrono::seconds kLingerTime{1};
constexpr std::chrono::milliseconds kRefusalLingerTime{250};
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
constexpr std::size_t kIdleReadBytes = 4096;

// Waits without a worker for the answer that a handler's own thread completes later. The
// answer is looked for on a short timer rather than handed over by a callback, so that a
// completion arriving after the io_context is gone touches nothing of it.
asio::awaitable<Response> await_deferred(Connection& c,
                                         std::shared_ptr<DeferredResponse> deferred) {
  constexpr std::chrono::milliseconds kDeferredPoll{5};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A closed connection (the client left, or the server stops) has nowhere to send the answer,
  // and must not hold the session past the drain limit.
  while (!c.closed) {
    if (auto answer = deferred->take()) co_return std::move(*answer);
    timer.expires_after(kDeferredPoll);
    error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return Response{};
}

Request make_request(const http::request_parser<http::string_body>::value_type& head,
                     const std::string& peer) {
  Request request;
  request.method = std::string(head.method_string());
  std::string_view target = head.target();
  auto question = target.find('?');
  request.raw_path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  request.path = model::utf8_lossy(percent_decode_path(request.raw_path));
  for (const auto& field : head)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.peer_address = peer;
  return request;
}

// Only the origin form ("/path?query") names something this server serves: an absolute
// form names a host of its own, "*" and "host:port" name no resource at all.
bool target_is_path(std::string_view target) { return !target.empty() && target.front() == '/'; }

// Writes a whole answer (or, for HEAD, its head with the length the body would have).
asio::awaitable<bool> write_whole(Connection& c, const Response& response, unsigned version,
                                  bool keep_alive, bool head_only) {
  if (head_only) {
    http::response<http::empty_body> message{static_cast<http::status>(response.status), version};
    copy_headers(response, message);
    // The GET answer's framing, announced but not sent; a stream is never started.
    if (response.stream)
      message.chunked(true);
    else
      message.set(http::field::content_length, std::to_string(response.body_text().size()));
    message.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer{message};
    serializer.split(true);
    co_return co_await write_serialized(c, serializer, true);
  }
  // The body is sent from the answer itself, which outlives the write: a large answer (a
  // long conflict list) is not copied once more per request.
  using Body = http::span_body<const char>;
  http::response<Body> message{static_cast<http::status>(response.status), version};
  copy_headers(response, message);
  const std::string_view body = response.body_text();
  message.body() = Body::value_type(body.data(), body.size());
  message.prepare_payload();
  message.keep_alive(keep_alive);
  http::response_serializer<Body> serializer{message};
  co_return co_await write_serialized(c, serializer, false);
}

asio::awaitable<bool> write_text(Connection& c, std::uint16_t status, std::string_view text,
                                 unsigned version) {
  const Response response = Response::text(status, std::string(text));
  co_return co_await write_whole(c, response, version, false, false);
}

bool transport_closed(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::bad_descriptor || ec == http::error::partial_message ||
         ec == beast::error::timeout;
}

// After an answer that left the request unread, what the client still sends is read and
// dropped for a moment before the close: closing with unread data resets the connection,
// and the client would then lose the answer it is owed.
asio::awaitable<void> linger(Connection& c, std::chrono::milliseconds time) {
  error_code ec;
  c.state = Connection::State::kReading;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.buffer.clear();
  c.buffer.shrink_to_fit();
  std::array<char, 16 * 1024> sink{};
  std::size_t drained = 0;
  c.stream.expires_after(time);
  while (!ec && drained < kLingerBytes) {
    auto space = asio::buffer(sink);
    drained +=
        co_await c.stream.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
  }
  c.stream.expires_never();
}

// Answers a connection that may not be served at all, without reading its request.
asio::awaitable<void> refuse(Connection& c, std::uint16_t status, std::string_view text) {
  c.state = Connection::State::kWriting;
  bool written = co_await write_text(c, status, text, 11);
  if (written) co_await linger(c, kRefusalLingerTime);
}

bool is_parse_error(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_version).category();
}

// Who owns the caller's socket, asked once per connection: another user of this machine may
// not read or steer this user's client.
bool caller_is_other_user(Connection& c) {
  if (!c.peer_loopback || !c.core->options.check_peer_user) return false;
  auto uid = tcp_peer_owner_uid(c.stream.socket().native_handle());
  if (!uid) {
    logging::warn(kHttpLogTarget, "refusing {}: could not tell who owns its socket: {}",
                  c.peer_address, uid.error());
    return true;
  }
  return *uid != ::geteuid();
}

// A kept-alive connection waits for the first byte of its next request within the idle
// limit. False when none came.
asio::awaitable<bool> wait_for_next_request(Connection& c) {
  if (c.buffer.size() > 0) co_return true;
  c.buffer.shrink_to_fit();  // an idle connection keeps no large buffer
  error_code ec;
  c.stream.expires_after(c.core->options.idle_timeout);
  auto space = c.buffer.prepare(kIdleReadBytes);
  std::size_t n =
      co_await c.stream.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
  c.stream.expires_never();
  c.buffer.commit(n);
  co_return !ec && n > 0;
}

// Beast reads at most the connection buffer's free room at once, or 512 bytes when it has
// less: a buffer that has held nothing but a request head would take a large body 512 bytes
// per read, each with its wake-up and timer reset. Before a body is read, the buffer gets room
// for as much of it (`left`; unknown for a chunked one) as the buffer may hold.
void make_room_for_body(Connection& c, boost::optional<std::uint64_t> left) {
  const std::size_t most = c.buffer.max_size();
  const std::size_t wanted = left && *left < most ? static_cast<std::size_t>(*left) : most;
  if (c.buffer.capacity() < wanted) c.buffer.reserve(wanted);
}

// Reads the rest of the body, each pause bounded by the stall limit. The error is empty on
// success.
asio::awaitable<error_code> read_body(Connection& c,
                                      http::request_parser<http::string_body>& parser) {
  error_code ec;
  make_room_for_body(c, parser.content_length_remaining());
  while (!parser.is_done() && !ec) {
    c.stream.expires_after(c.core->options.stall_timeout);
    co_await http::async_read_some(c.stream, c.buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  }
  c.stream.expires_never();
  co_return ec;
}

// The bytes a streamed body is read ahead of its handler at most, and the piece read at once.
constexpr std::size_t kStreamedBodyAhead = 1024 * 1024;
constexpr std::size_t kStreamedBodyPiece = 256 * 1024;

// What a handler's thread calls to wake the session: posted to the connection's strand, and
// dropped once the connection or the server is gone (as run_on_workers does).
std::function<void()> waker_of(Connection& c) {
  std::weak_ptr<Connection> weak = c.weak_from_this();
  asio::io_context::executor_type io = c.core->strand.get_inner_executor();
  std::shared_ptr<PostGate> gate = c.core->gate;
  return [weak, io, gate] {
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    asio::post(io, [weak] {
      auto alive = weak.lock();
      if (!alive) return;
      asio::post(alive->stream.get_executor(), [weak] {
        if (auto still = weak.lock()) still->wake();
      });
    });
  };
}

// Runs the handler of a route that streams its body while the body still arrives: the session
// reads it piece by piece into a bounded queue that the handler empties, and waits when the
// queue is full, so the client sends no faster than the handler passes the bytes on. The
// answer is the handler's; `complete` says whether the whole body was read.
asio::awaitable<Response> stream_through(Connection& c,
                                         http::request_parser<http::string_body>& head_parser,
                                         Request request, bool& complete) {
  ServerCore& core = *c.core;
  http::request_parser<http::buffer_body> parser{std::move(head_parser)};
  parser.body_limit(boost::none);  // no limit but the disk's at the far end
  auto declared = parser.content_length();
  auto queue = std::make_shared<RequestBodyQueue>(
      declared ? std::optional<std::uint64_t>(*declared) : std::nullopt, kStreamedBodyAhead,
      core.options.stall_timeout);
  queue->set_on_room(waker_of(c));
  if (parser.is_done()) queue->finish();
  request.body_source = queue;

  auto job = std::make_shared<Request>(std::move(request));
  auto answer = std::make_shared<std::optional<Response>>();
  const Link link = c.peer_loopback ? Link::kLoopback : Link::kNetwork;
  std::function<Response()> work = [router = core.router, job, link] {
    try {
      Response answer = router->route(*job);
      encode_answer(*job, answer, link);
      return answer;
    } catch (const std::exception& e) {
      logging::error(kHttpLogTarget, "handler of {} {} failed: {}", job->method, job->path,
                     e.what());
      return Response::text(500, "internal error");
    }
  };
  std::function<void(Response)> deliver = [answer](Response r) { *answer = std::move(r); };
  c.woken = false;
  c.state = Connection::State::kHandling;
  run_on_workers<Response>(c, std::move(work), std::move(deliver));

  std::vector<char> piece(kStreamedBodyPiece);
  make_room_for_body(c, parser.content_length_remaining());
  bool reading = !parser.is_done();
  while (!*answer && !c.closed) {
    if (reading && queue->has_room()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      error_code ec;
      c.stream.expires_after(core.options.stall_timeout);
      co_await http::async_read_some(c.stream, c.buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
      c.stream.expires_never();
      if (ec == http::error::need_buffer) ec = {};
      queue->push(std::string_view(piece.data(), piece.size() - parser.get().body().size));
      if (ec) {
        queue->fail(fmt::format("the request body broke off: {}", ec.message()));
        reading = false;
      } else if (parser.is_done()) {
        queue->finish();
        reading = false;
      }
    } else {
      co_await c.wait_for_wake();
    }
  }
  // However the exchange ends, a handler still reading learns that no more will come.
  queue->fail("the connection closed before the request body was complete");
  complete = parser.is_done();
  if (!*answer) co_return Response{};
  co_return std::move(**answer);
}

// What a request whose body was read is run with: the request and its share of the budget.
struct Job {
  Request request;
  std::optional<BodyReservation> reservation;
};

asio::awaitable<void> serve_requests(Connection& c) {
  ServerCore& core = *c.core;
  if (caller_is_other_user(c)) {
    const std::string text(kOtherUserRefusal);
    co_await refuse(c, 403, text);
    co_return;
  }
  if (!core.admit_owner_connection()) {
    const std::string text = "Service Unavailable: too many open connections";
    co_await refuse(c, 503, text);
    co_return;
  }
  c.counted = true;

  bool first = true;
  while (!core.stopping.load() && !c.closed) {
    c.state = Connection::State::kIdle;
    if (!first) {
      bool more = co_await wait_for_next_request(c);
      if (!more || core.stopping.load()) break;
    }
    first = false;
    c.state = Connection::State::kReading;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // judged after the access checks, below
    error_code ec;
    c.stream.expires_after(core.options.header_timeout);
    co_await http::async_read_header(c.stream, c.buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    c.stream.expires_never();
    if (ec) {
      if (ec == http::error::header_limit) {
        const std::string text = "Request Header Fields Too Large";
        co_await write_text(c, 431, text, 11);
      } else if (!transport_closed(ec) && is_parse_error(ec)) {
        const std::string text = "Bad Request: " + ec.message();
        co_await write_text(c, 400, text, 11);
      }
      break;
    }
    const auto& head = parser.get();
    unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    const bool head_only = head.method() == http::verb::head;
    const bool expects_continue = beast::iequals(head[http::field::expect], "100-continue");
    Request request = make_request(head, c.peer_address);

    std::optional<Response> early;
    // Off a loopback bind, a loopback peer whose Host names another machine may be a page of
    // another site whose name was made to resolve to this machine (DNS rebinding): it proves
    // itself with the token as a caller from another machine does.
    const auto host = request.header("Host");
    const bool needs_token =
        !c.peer_loopback || (!core.policy.loopback_bind && (!host || !is_loopback_host(*host)));
    TokenProof proof = TokenProof::kNone;
    if (needs_token) {
      proof = token_proof(core.options.network_token, core.policy.port,
                          request.header("Authorization"), request.header("Cookie"), request.query);
    }
    if (needs_token && proof == TokenProof::kNone) {
      early = Response::text(401, std::string(kTokenRefusal));
      early->headers.emplace_back("WWW-Authenticate", "Bearer");
    } else if (auto why = refusal_reason(core.policy, request.method, request.header("Host"),
                                         request.header("Origin"))) {
      early = Response::text(403, std::move(*why));
    } else if (!target_is_path(head.target())) {
      early = Response::text(400, "Bad Request: the request target is not a path");
      keep_alive = false;
    } else if (!core.router->has_handler(request.method, request.raw_path)) {
      // 404 or 405: the router answers without a handler, and the body is never read.
      early = core.router->route(request);
    }
    std::optional<BodyReservation> reservation;
    std::optional<Response> streamed;
    bool unread = false;  // some of the body was never read
    if (!early && core.router->streams_body(request.method, request.raw_path)) {
      if (expects_continue && !parser.is_done()) {
        http::response<http::empty_body> go_on{http::status::continue_, version};
        http::response_serializer<http::empty_body> serializer{go_on};
        if (!co_await write_serialized(c, serializer, false)) break;
      }
      bool complete = false;
      Response answer = co_await stream_through(c, parser, std::move(request), complete);
      if (c.closed) break;
      streamed = std::move(answer);
      unread = !complete;
    } else if (!early && !parser.is_done()) {
      const std::size_t limit = core.options.max_body_bytes;
      auto declared = parser.content_length();
      if (declared && *declared > limit) {
        // Refused from its declared length: nothing of it is read.
        early = Response::text(413, "Failed to buffer the request body: length limit exceeded");
      } else if (reservation = BodyReservation::take(core.body_budget, declared.value_or(limit));
                 !reservation) {
        early = Response::text(503, "Service Unavailable: too many request bodies in progress");
      } else {
        if (expects_continue) {
          http::response<http::empty_body> go_on{http::status::continue_, version};
          http::response_serializer<http::empty_body> serializer{go_on};
          if (!co_await write_serialized(c, serializer, false)) break;
        }
        parser.body_limit(limit);
        ec = co_await read_body(c, parser);
        if (ec == http::error::body_limit) {
          early = Response::text(413, "Failed to buffer the request body: length limit exceeded");
        } else if (ec) {
          if (transport_closed(ec) || core.stopping.load()) break;
          early = Response::text(400, "Failed to buffer the request body: " + ec.message());
        } else {
          request.body = std::move(parser.get().body());
        }
      }
    } else if (!early) {
      request.body = std::move(parser.get().body());
    }
    if (!streamed) unread = !parser.is_done();
    // A body left unread cannot be skipped safely: the connection ends with this answer.
    if ((early || streamed) && unread) keep_alive = false;

    Response response;
    if (early) {
      response = std::move(*early);
    } else if (streamed) {
      response = std::move(*streamed);
      if (response.deferred) {
        asio::awaitable<Response> later = await_deferred(c, std::move(response.deferred));
        response = co_await std::move(later);
        if (c.closed) break;
      }
    } else {
      c.state = Connection::State::kHandling;
      auto job = std::make_shared<Job>(Job{std::move(request), std::move(reservation)});
      auto answer = std::make_shared<std::optional<Response>>();
      // Compressing runs here too, on the worker rather than on the connection's strand.
      const Link link = c.peer_loopback ? Link::kLoopback : Link::kNetwork;
      std::function<Response()> work = [router = core.router, job, link] {
        try {
          Response answer = router->route(job->request);
          encode_answer(job->request, answer, link);
          return answer;
        } catch (const std::exception& e) {
          logging::error(kHttpLogTarget, "handler of {} {} failed: {}", job->request.method,
                         job->request.path, e.what());
          return Response::text(500, "internal error");
        }
      };
      std::function<void(Response)> deliver = [answer](Response r) { *answer = std::move(r); };
      c.woken = false;
      run_on_workers<Response>(c, std::move(work), std::move(deliver));
      while (!*answer && !c.closed) co_await c.wait_for_wake();
      if (!*answer) break;  // closed while the handler ran: the answer has nowhere to go
      response = std::move(**answer);
      if (response.deferred) {
        asio::awaitable<Response> later = await_deferred(c, std::move(response.deferred));
        response = co_await std::move(later);
        if (c.closed) break;
      }
    }
    if (proof == TokenProof::kQuery)
      response.headers.emplace_back("Set-Cookie",
                                    token_cookie(core.options.network_token, core.policy.port));
    if (core.stopping.load()) keep_alive = false;
    if (response.stream && !head_only) {
      std::shared_ptr<Connection> self = c.shared_from_this();
      co_await write_stream(self, response, version);
      break;
    }
    c.state = Connection::State::kWriting;
    bool written = co_await write_whole(c, response, version, keep_alive, head_only);
    if (written && unread) co_await linger(c, kLingerTime);
    if (!written || !keep_alive) break;
  }
}

}  // namespace

Connection::Connection(std::shared_ptr<ServerCore> core, tcp::socket socket, std::uint64_t id)
    : core(std::move(core)),
      stream(std::move(socket)),
      buffer(kHeaderLimit + 64 * 1024),
      id(id),
      wake_timer(stream.get_executor()) {
  error_code ec;
  auto remote = stream.socket().remote_endpoint(ec);
  if (!ec) {
    auto address = remote.address();
    peer_address = address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), remote.port())
                                   : fmt::format("{}:{}", address.to_string(), remote.port());
    peer_loopback = is_loopback_address(address.to_string());
  }
}

void Connection::on_shutdown() {
  if (state != State::kHandling && state != State::kWriting) close();
}

void Connection::close() {
  closed = true;
  error_code ignored;
  wake_timer.cancel();
  auto& socket = stream.socket();
  if (!socket.is_open()) return;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void Connection::wake() {
  woken = true;
  wake_timer.cancel();
}

asio::awaitable<void> Connection::wait_for_wake(std::chrono::steady_clock::time_point until) {
  if (!woken && !closed) {
    wake_timer.expires_at(until);
    error_code ec;
    co_await wake_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  woken = false;
}

asio::awaitable<void> run_session(std::shared_ptr<Connection> c) {
  // Whatever ends the session (the last answer, an error, a throw), the connection is closed
  // and no longer counted, so that it never holds the drain.
  struct End {
    Connection& c;
    ~End() {
      c.state = Connection::State::kIdle;
      c.close();
      c.core->connection_ended(c.id, c.counted);
    }
  } end{*c};
  try {
    co_await serve_requests(*c);
  } catch (const std::exception& e) {
    logging::error(kHttpLogTarget, "connection from {} failed: {}", c->peer_address, e.what());
  }
}

}  // namespace zelkon::api::detail

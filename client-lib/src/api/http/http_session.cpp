// One connection of the HTTP server: read a request, check who calls, read the body within
// its limit, run the route on a worker, write the answer (whole or streamed), repeat.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "api/http/server_internals.h"
#include "logging/log.h"
#include "model/queries.h"

namespace zelkon::api::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr std::string_view kLogTarget = "zelkon_client_lib::api::http";
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;

// Runs `fn` on the worker pool and resumes the session on its own strand (the awaiting
// coroutine's executor) with the result. Nothing here holds the connection: if the pool is
// stopped the task is simply dropped. Callers pass a named function object: temporaries
// with captures inside a co_await expression are mishandled by g++ 12.
template <class T, class F>
auto on_workers(ServerCore& core, F fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [&core](auto handler, F work) {
        auto executor = asio::get_associated_executor(handler);
        asio::post(core.workers, [handler = std::move(handler), work = std::move(work),
                                  executor]() mutable {
          T value = work();
          asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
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

bool framing_header(std::string_view name) {
  return beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
         beast::iequals(name, "connection");
}

template <class Message>
void copy_headers(const Response& response, Message& message) {
  for (const auto& [name, value] : response.headers)
    if (!framing_header(name)) message.insert(name, value);
}

// Watches a streaming connection for its client leaving, without consuming anything the
// client may have sent: the socket turning readable with nothing to peek means EOF.
asio::awaitable<void> watch_for_departure(std::shared_ptr<Connection> c) {
  error_code ec;
  co_await c->stream.socket().async_wait(tcp::socket::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !c->stream.socket().is_open()) co_return;
  char byte = 0;
  ssize_t n = ::recv(c->stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) c->client_gone = true;
}

// Writes a streamed answer; the connection is closed afterwards.
asio::awaitable<void> write_stream(std::shared_ptr<Connection> c, Response& response,
                                   unsigned version) {
  ServerCore& core = *c->core;
  http::response<http::empty_body> head{static_cast<http::status>(response.status), version};
  copy_headers(response, head);
  head.chunked(true);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer{head};
  error_code ec;
  c->state = Connection::State::kStreaming;
  co_await http::async_write_header(c->stream, serializer,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  asio::co_spawn(c->stream.get_executor(), watch_for_departure(c), asio::detached);

  std::shared_ptr<BodyStream> body = std::move(response.stream);
  auto wait = core.options.stream_poll;
  while (!core.stopping.load() && !c->client_gone) {
    auto poll = [body, wait] {
      try {
        return body->next(wait);
      } catch (const std::exception& e) {
        logging::error(kLogTarget, "streamed answer failed: {}", e.what());
        return BodyStream::Chunk{BodyStream::Chunk::Kind::kEnd, {}};
      }
    };
    BodyStream::Chunk chunk = co_await on_workers<BodyStream::Chunk>(core, std::move(poll));
    if (core.stopping.load() || c->client_gone || !c->stream.socket().is_open()) break;
    if (chunk.kind == BodyStream::Chunk::Kind::kData && !chunk.data.empty()) {
      co_await asio::async_write(c->stream.socket(), http::make_chunk(asio::buffer(chunk.data)),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    } else if (chunk.kind == BodyStream::Chunk::Kind::kAbort) {
      break;
    } else if (chunk.kind == BodyStream::Chunk::Kind::kEnd) {
      co_await asio::async_write(c->stream.socket(), http::make_chunk_last(),
                                 asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
  }
}

// Writes a whole answer (or, for HEAD, its head with the length the body would have).
asio::awaitable<bool> write_whole(Connection& c, const Response& response, unsigned version,
                                  bool keep_alive, bool head_only) {
  error_code ec;
  if (head_only) {
    http::response<http::empty_body> message{static_cast<http::status>(response.status), version};
    copy_headers(response, message);
    // The GET answer's framing, announced but not sent; a stream is never started.
    if (response.stream)
      message.chunked(true);
    else
      message.set(http::field::content_length, std::to_string(response.body.size()));
    message.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer{message};
    co_await http::async_write_header(c.stream, serializer,
                                      asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  http::response<http::string_body> message{static_cast<http::status>(response.status), version};
  copy_headers(response, message);
  message.body() = response.body;
  message.prepare_payload();
  message.keep_alive(keep_alive);
  co_await http::async_write(c.stream, message, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<bool> write_status(Connection& c, std::uint16_t status, unsigned version) {
  co_return co_await write_whole(c, Response{status, {}, {}, nullptr}, version, false, false);
}

bool transport_closed(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::bad_descriptor || ec == http::error::partial_message;
}

// After an answer that left the request's body unread, the rest of the body is read and
// dropped for a moment before the close: closing with unread data resets the connection,
// and the client would then lose the answer it is owed.
asio::awaitable<void> linger(Connection& c) {
  error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 64 * 1024> sink{};
  std::size_t drained = 0;
  c.stream.expires_after(kLingerTime);
  while (!ec && drained < kLingerBytes) {
    drained += co_await c.stream.async_read_some(asio::buffer(sink),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  }
  c.stream.expires_never();
}

bool is_parse_error(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_version).category();
}

}  // namespace

Connection::Connection(std::shared_ptr<ServerCore> core, tcp::socket socket, std::uint64_t id)
    : core(std::move(core)), stream(std::move(socket)), id(id) {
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
  if (state != State::kBusy) close();
}

void Connection::close() {
  error_code ignored;
  auto& socket = stream.socket();
  if (!socket.is_open()) return;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> run_session(std::shared_ptr<Connection> c) {
  ServerCore& core = *c->core;

  // The owner of the caller's socket is asked once per connection: another user of this
  // machine may not read or steer this user's client.
  bool other_user = false;
  if (c->peer_loopback && core.options.check_peer_user) {
    auto uid = tcp_peer_owner_uid(c->stream.socket().native_handle());
    if (!uid) {
      logging::warn(kLogTarget, "refusing {}: could not tell who owns its socket: {}",
                    c->peer_address, uid.error());
      other_user = true;
    } else if (*uid != ::geteuid()) {
      other_user = true;
    }
  }

  beast::flat_buffer buffer;
  while (!core.stopping.load() && c->stream.socket().is_open()) {
    c->state = Connection::State::kIdle;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // judged after the access checks, below
    error_code ec;
    co_await http::async_read_header(c->stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == http::error::header_limit)
        co_await write_status(*c, 431, 11);
      else if (!transport_closed(ec) && is_parse_error(ec))
        co_await write_status(*c, 400, 11);
      break;
    }
    c->state = Connection::State::kBusy;
    const auto& head = parser.get();
    unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    Request request = make_request(head, c->peer_address);

    std::optional<Response> early;
    if (other_user) {
      early = Response::text(403, std::string(kOtherUserRefusal));
    } else if (auto why = refusal_reason(core.policy, request.method, request.header("Host"),
                                         request.header("Origin"))) {
      early = Response::text(403, std::move(*why));
    }
    if (!early && !parser.is_done()) {
      const std::size_t limit = core.options.max_body_bytes;
      auto declared = parser.content_length();
      if (declared && *declared > limit) {
        // Refused from its declared length: nothing of it is read.
        early = Response::text(413, "Failed to buffer the request body: length limit exceeded");
      } else {
        if (beast::iequals(head[http::field::expect], "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, version};
          co_await http::async_write(c->stream, go_on,
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        parser.body_limit(limit);
        co_await http::async_read(c->stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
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
    // A body left unread cannot be skipped safely: the connection ends with this answer.
    if (early && !parser.is_done()) keep_alive = false;

    Response response;
    if (early) {
      response = std::move(*early);
    } else {
      auto job = std::make_shared<Request>(std::move(request));
      auto handle = [router = core.router, job] {
        try {
          return router->route(*job);
        } catch (const std::exception& e) {
          logging::error(kLogTarget, "handler of {} {} failed: {}", job->method, job->path,
                         e.what());
          return Response::text(500, "internal error");
        }
      };
      response = co_await on_workers<Response>(core, std::move(handle));
    }
    if (core.stopping.load()) keep_alive = false;
    bool head_only = head.method() == http::verb::head;
    if (response.stream && !head_only) {
      co_await write_stream(c, response, version);
      break;
    }
    bool written = co_await write_whole(*c, response, version, keep_alive, head_only);
    if (written && !parser.is_done()) co_await linger(*c);
    if (!written || !keep_alive) break;
  }
  c->state = Connection::State::kIdle;
  c->close();
  core.connection_ended(c->id);
}

}  // namespace zelkon::api::detail

// Streamed answers (server-sent events and other bodies made while they are sent): one
// reader that takes chunks from the body and one writer that sends them, so that a client
// that stops reading is noticed by the bytes piling up between the two.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "api/http/http_messages.h"
#include "logging/log.h"

namespace zelkon::api::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// What the reader and the writer of one stream share; touched on the connection's strand.
struct Pipe {
  explicit Pipe(const asio::any_io_executor& executor) : writer_wake(executor) {}
  std::string pending;        // taken from the body, not yet handed to the socket
  std::size_t in_flight = 0;  // handed to the socket, not yet written
  bool ended = false;         // the body is complete: the writer finishes and stops
  bool aborted = false;       // the body broke: no final chunk, the connection is closed
  bool writer_done = false;
  asio::steady_timer writer_wake;

  std::size_t unsent() const { return pending.size() + in_flight; }
};

// Watches a streaming connection for its client leaving, without consuming anything the
// client may have sent: the socket turning readable with nothing to peek means EOF.
asio::awaitable<void> watch_for_departure(std::shared_ptr<Connection> c) {
  error_code ec;
  co_await c->stream.socket().async_wait(tcp::socket::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !c->stream.socket().is_open()) co_return;
  char byte = 0;
  ssize_t n = ::recv(c->stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    c->client_gone = true;
    c->wake();
  }
}

// Sends what the reader piles up, chunk-framed or (HTTP/1.0) as it is, each pause of the
// client bounded by the stall limit; ends the body when the reader says so.
asio::awaitable<void> write_pending(std::shared_ptr<Connection> c, std::shared_ptr<Pipe> pipe,
                                    bool chunked) {
  error_code ec;
  std::string out;
  while (!c->closed) {
    if (pipe->pending.empty()) {
      if (pipe->ended) break;
      // The wake is a cancelled timer: its "aborted" is no write error, so it has its own code.
      error_code woken;
      pipe->writer_wake.expires_at(Clock::time_point::max());
      co_await pipe->writer_wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
      continue;
    }
    out.clear();
    out.swap(pipe->pending);
    pipe->in_flight = out.size();
    c->stream.expires_after(c->core->options.stall_timeout);
    if (chunked) {
      auto chunk = http::make_chunk(asio::buffer(out));
      co_await asio::async_write(c->stream, chunk, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      auto bytes = asio::buffer(out);
      co_await asio::async_write(c->stream, bytes, asio::redirect_error(asio::use_awaitable, ec));
    }
    pipe->in_flight = 0;
    c->wake();  // a reader waiting for room goes on
    if (ec) break;
  }
  // A broken body must not look complete: without the final chunk (or, over HTTP/1.0, with
  // the connection cut) the client sees a failed transfer rather than a short one.
  if (!ec && !c->closed && chunked && !pipe->aborted) {
    auto last = http::make_chunk_last();
    co_await asio::async_write(c->stream, last, asio::redirect_error(asio::use_awaitable, ec));
  }
  c->stream.expires_never();
  if (ec || pipe->aborted) c->close();
  pipe->writer_done = true;
  c->wake();
}

BodyStream::Chunk guarded_next(BodyStream& body, std::chrono::milliseconds wait) {
  try {
    return body.next(wait);
  } catch (const std::exception& e) {
    logging::error(kHttpLogTarget, "streamed answer failed: {}", e.what());
    return BodyStream::Chunk{BodyStream::Chunk::Kind::kAbort, {}};
  }
}

// The next chunk of a body that blocks, asked on a worker thread; kIdle when the connection
// closed meanwhile.
asio::awaitable<BodyStream::Chunk> next_on_worker(Connection& c, std::shared_ptr<BodyStream> body) {
  auto result = std::make_shared<std::optional<BodyStream::Chunk>>();
  auto wait = c.core->options.stream_poll;
  std::function<BodyStream::Chunk()> work = [body, wait] { return guarded_next(*body, wait); };
  std::function<void(BodyStream::Chunk)> deliver = [result](BodyStream::Chunk chunk) {
    *result = std::move(chunk);
  };
  c.woken = false;
  run_on_workers<BodyStream::Chunk>(c, std::move(work), std::move(deliver));
  while (!*result && !c.closed) co_await c.wait_for_wake();
  if (!*result) co_return BodyStream::Chunk{};
  co_return std::move(**result);
}

}  // namespace

asio::awaitable<void> write_stream(std::shared_ptr<Connection> c, Response& response,
                                   unsigned version) {
  ServerCore& core = *c->core;
  // HTTP/1.0 knows no chunks: the body there ends with the connection.
  const bool chunked = version >= 11;
  http::response<http::empty_body> head{static_cast<http::status>(response.status), version};
  copy_headers(response, head);
  if (chunked) head.chunked(true);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer{head};
  serializer.split(true);
  c->state = Connection::State::kStreaming;
  if (!co_await write_serialized(*c, serializer, true)) co_return;
  asio::co_spawn(c->stream.get_executor(), watch_for_departure(c), asio::detached);

  std::shared_ptr<BodyStream> body = std::move(response.stream);
  auto pipe = std::make_shared<Pipe>(c->stream.get_executor());
  asio::co_spawn(c->stream.get_executor(), write_pending(c, pipe, chunked), asio::detached);

  const std::size_t bound = core.options.max_stream_backlog;
  while (!core.stopping.load() && !c->client_gone && !c->closed) {
    Clock::time_point recheck = Clock::time_point::max();
    c->woken = false;
    bool waitable = body->wake_when_ready(
        [weak = std::weak_ptr<Connection>(c)] {
          auto alive = weak.lock();
          if (!alive) return;
          auto executor = alive->stream.get_executor();
          asio::post(executor, [weak] {
            if (auto c = weak.lock()) c->wake();
          });
        },
        recheck);
    BodyStream::Chunk chunk;
    if (waitable) {
      chunk = guarded_next(*body, std::chrono::milliseconds(0));
      if (chunk.kind == BodyStream::Chunk::Kind::kIdle) {
        co_await c->wait_for_wake(recheck);
        continue;
      }
    } else {
      // A body read on demand (a file, a remote download) is read no faster than the client
      // takes it; a client that stops reading is dropped by the writer's stall limit.
      while (pipe->unsent() >= bound && !pipe->writer_done && !c->closed && !c->client_gone &&
             !core.stopping.load())
        co_await c->wait_for_wake();
      if (pipe->writer_done || c->closed || c->client_gone || core.stopping.load()) break;
      chunk = co_await next_on_worker(*c, body);
    }
    if (chunk.kind == BodyStream::Chunk::Kind::kEnd) break;
    if (chunk.kind == BodyStream::Chunk::Kind::kAbort) {
      pipe->aborted = true;
      break;
    }
    if (chunk.kind != BodyStream::Chunk::Kind::kData || chunk.data.empty()) continue;
    if (pipe->pending.empty())
      pipe->pending.swap(chunk.data);
    else
      pipe->pending += chunk.data;
    if (waitable && pipe->unsent() > bound) {
      // The client stopped reading: holding more for it would let it grow without limit.
      logging::debug(kHttpLogTarget, "dropping the stream of {}: {} bytes unsent", c->peer_address,
                     pipe->unsent());
      c->close();
      break;
    }
    pipe->writer_wake.cancel();
  }
  // The body goes first (with it, an event stream's place on the bus); then the writer sends
  // what is left and the end, unless the connection is closing anyway.
  body.reset();
  pipe->ended = true;
  pipe->writer_wake.cancel();
  while (!pipe->writer_done && !c->closed && !core.stopping.load()) co_await c->wait_for_wake();
}

}  // namespace zelkon::api::detail

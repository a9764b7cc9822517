// Private to the HTTP server's .cpp files: the server's shared state and one connection.
// Asio and Beast stay behind this header so that the public headers remain light.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "api/http/access.h"
#include "api/http/http_server.h"

namespace zelkon::api::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

struct Connection;

// Shared by the HttpServer handle, the accept loop and every session; the last of them
// to go releases it (never from a worker thread: no worker task holds a reference).
struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(asio::io_context& io, ServerOptions options);
  ~ServerCore();

  asio::io_context& io;
  ServerOptions options;
  Strand strand;  // runs the accept loop and the listener's close
  tcp::acceptor acceptor;
  asio::thread_pool workers;  // handlers and streamed bodies
  AccessPolicy policy;
  std::string local_address;
  std::shared_ptr<const Router> router;

  std::atomic<bool> stopping{false};

  // Guards everything below; never held across a suspension or a handler call.
  std::mutex mutex;
  bool serving = false;
  bool accepting = false;  // the accept loop is running
  bool finished = false;
  std::string error;  // what ended serving early
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
  std::function<void(std::string)> on_finished;
  std::condition_variable finished_changed;

  void start(Router router, std::function<void(std::string)> done);
  void request_shutdown();
  // Called when the accept loop ends or a connection is gone; finishes when both are over.
  void maybe_finish(std::unique_lock<std::mutex>& lock);
  void connection_ended(std::uint64_t id);
  asio::awaitable<void> accept_loop();
};

// One accepted connection; its coroutine and every operation on it run on its strand.
struct Connection : std::enable_shared_from_this<Connection> {
  enum class State { kIdle, kBusy, kStreaming };

  Connection(std::shared_ptr<ServerCore> core, tcp::socket socket, std::uint64_t id);

  std::shared_ptr<ServerCore> core;
  boost::beast::tcp_stream stream;
  std::uint64_t id;
  std::string peer_address;  // "127.0.0.1:5000", "[::1]:5000"
  bool peer_loopback = false;

  // Touched on the strand only.
  State state = State::kIdle;
  bool client_gone = false;

  // Runs on the strand: closes an idle connection or a stream at once; a busy one closes
  // after its answer (the session sees `core->stopping`).
  void on_shutdown();
  void close();
};

// The session of one connection: read, check, route, answer, until closed.
asio::awaitable<void> run_session(std::shared_ptr<Connection> connection);

}  // namespace zelkon::api::detail

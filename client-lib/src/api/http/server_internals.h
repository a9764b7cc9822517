// Private to the HTTP server's .cpp files: the server's shared state and one connection.
// Asio and Beast stay behind this header so that the public headers remain light.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// See the top-level CMakeLists.txt: under clang, Asio's per-thread cache of coroutine frames
// is shared between io threads by a miscompile, and frames are reused after being freed.
#if defined(__clang__) && !defined(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
#error "clang builds of the HTTP server need BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING"
#endif

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "api/http/access.h"
#include "api/http/http_server.h"
#include "api/http/worker_pool.h"

namespace zelkon::api::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// The log target of the connections' messages.
inline constexpr std::string_view kHttpLogTarget = "zelkon_client_lib::api::http";

struct Connection;

// Lets handler threads post to the io_context only while the server exists: a handler that
// returns after the server (and soon the io_context) is gone drops its answer instead.
struct PostGate {
  std::mutex mutex;
  bool open = true;
};

// The bytes of request bodies being read, over all connections.
struct BodyBudget {
  explicit BodyBudget(std::size_t limit) : limit(limit) {}
  const std::size_t limit;
  std::atomic<std::size_t> used{0};
};

// A share of the body budget, given back when the request (and its body) is gone.
class BodyReservation {
 public:
  static std::optional<BodyReservation> take(std::shared_ptr<BodyBudget> budget, std::size_t bytes);
  BodyReservation(BodyReservation&& other) noexcept;
  BodyReservation& operator=(BodyReservation&& other) noexcept;
  ~BodyReservation();

 private:
  BodyReservation(std::shared_ptr<BodyBudget> budget, std::size_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  std::shared_ptr<BodyBudget> budget_;
  std::size_t bytes_;
};

// Shared by the HttpServer handle, the accept loop and every session; the last of them
// to go releases it (never from a worker thread: no worker task holds a reference).
struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(asio::io_context& io, ServerOptions options);

  asio::io_context& io;
  ServerOptions options;
  Strand strand;  // runs the accept loop and the listener's close
  tcp::acceptor acceptor;
  WorkerPool workers;  // handlers and blocking streamed bodies
  std::shared_ptr<PostGate> gate = std::make_shared<PostGate>();
  std::shared_ptr<BodyBudget> body_budget;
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
  std::size_t owner_connections = 0;  // connections counted against max_connections
  std::function<void(std::string)> on_finished;
  std::condition_variable finished_changed;

  void start(Router router, std::function<void(std::string)> done);
  void request_shutdown();
  // Closes every connection now, whatever it is doing (the server's end).
  void close_all();
  // Called when the accept loop ends or a connection is gone; finishes when both are over.
  void maybe_finish(std::unique_lock<std::mutex>& lock);
  void connection_ended(std::uint64_t id, bool counted);
  // Counts one more connection of the owner; false when the cap is reached.
  bool admit_owner_connection();
  asio::awaitable<void> accept_loop();
};

// One accepted connection; its coroutine and every operation on it run on its strand.
struct Connection : std::enable_shared_from_this<Connection> {
  enum class State {
    kIdle,       // between requests
    kReading,    // a request's head or body is arriving
    kHandling,   // its handler runs
    kWriting,    // its answer is leaving
    kStreaming,  // a streamed answer is open
  };

  Connection(std::shared_ptr<ServerCore> core, tcp::socket socket, std::uint64_t id);

  std::shared_ptr<ServerCore> core;
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
  std::uint64_t id;
  std::string peer_address;  // "127.0.0.1:5000", "[::1]:5000"
  bool peer_loopback = false;
  bool counted = false;  // counted in core->owner_connections

  // Touched on the strand only.
  State state = State::kIdle;
  bool client_gone = false;
  bool closed = false;
  // Wakes the session from a wait for a handler's answer or a stream's next chunk: its
  // waits never end by time, only by cancel() from wake().
  asio::steady_timer wake_timer;
  bool woken = false;

  // Runs on the strand: closes an idle connection, a request still being read or a stream
  // at once; one whose answer is being made closes after it (the session sees `stopping`).
  void on_shutdown();
  void close();
  void wake();
  // Waits on the strand until wake() or close(); returns at once when woken already.
  asio::awaitable<void> wait_for_wake(
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
};

// The session of one connection: read, check, route, answer, until closed.
asio::awaitable<void> run_session(std::shared_ptr<Connection> connection);

// Runs `work` on the worker threads; its result is handed to `deliver` on the connection's
// strand, unless the connection or the server is gone by then. Nothing posted holds the
// connection or the server.
template <class T>
void run_on_workers(Connection& c, std::function<T()> work, std::function<void(T)> deliver) {
  std::weak_ptr<Connection> weak = c.weak_from_this();
  // The task holds the io_context's plain executor, not the connection's strand: a handler
  // may end after the server and its io_context are gone, and a strand's last copy
  // unregisters from its service when destroyed. The strand is reached on an io thread.
  asio::io_context::executor_type io = c.core->strand.get_inner_executor();
  std::shared_ptr<PostGate> gate = c.core->gate;
  c.core->workers.post([work = std::move(work), deliver = std::move(deliver), weak, io,
                        gate]() mutable {
    T value = work();
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    asio::post(io, [weak, value = std::move(value), deliver = std::move(deliver)]() mutable {
      auto alive = weak.lock();
      if (!alive) return;
      asio::post(alive->stream.get_executor(), [weak, value = std::move(value),
                                                deliver = std::move(deliver)]() mutable {
        if (auto still = weak.lock()) {
          deliver(std::move(value));
          still->wake();
        }
      });
    });
  });
}

// Writes a streamed answer; the connection is closed afterwards.
asio::awaitable<void> write_stream(std::shared_ptr<Connection> c, Response& response,
                                   unsigned version);

}  // namespace zelkon::api::detail

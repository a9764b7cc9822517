// The HTTP server's listener: address resolution and bind, the accept loop, and the
// graceful shutdown that drains every connection.
#include "api/http/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/server_internals.h"
#include "logging/log.h"

namespace zelkon::api {
namespace detail {
namespace {

constexpr std::string_view kLogTarget = "zelkon_client";
constexpr int kListenBacklog = 128;
// Connections beyond the cap that are being answered 403 or 503 before their close.
constexpr std::size_t kRefusalsInProgress = 64;

// The storage is large enough for either address family; len is the length of the address really
// held, which bind() needs.
struct Candidate {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Any family other than AF_INET is read as IPv6, so callers must pass one of these two. resolve()
// keeps to that by skipping other families.
std::string endpoint_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(sin.sin_port));
  }
  const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
  inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(sin6.sin6_port));
}

std::string host_text(const sockaddr_storage& ss) {
  std::string text = endpoint_text(ss);
  return text.substr(0, text.rfind(':'));
}

bool is_loopback(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    return (ntohl(sin.sin_addr.s_addr) >> 24) == 127;
  }
  const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
  if (IN6_IS_ADDR_LOOPBACK(&sin6.sin6_addr)) return true;
  return IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr) && sin6.sin6_addr.s6_addr[12] == 127;
}

// "host:port", "[v6]:port": a literal address gives one candidate, a name is looked up.
std::expected<std::vector<Candidate>, std::string> resolve(std::string_view text) {
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bracket must be followed directly by a colon. In "[::1]:80" it closes at index 4, so the
    // host is "::1" and the port text starts at index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected(std::string("invalid socket address"));
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    // The last colon separates the port, so an unbracketed "::1:80" is read as host "::1" and port
    // 80.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return std::unexpected(std::string("invalid socket address"));
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // This rejects "70000" as out of range for 16 bits, "80x" for its trailing character, and an
  // empty port. Port 0 passes and leaves the choice to the kernel.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty())
    return std::unexpected(std::string("invalid port value"));

  std::vector<Candidate> out;
  Candidate literal;
  // Both references view the same storage. The family, port and length are filled in only after a
  // parse has succeeded and shown which view applies.
  auto& v4 = reinterpret_cast<sockaddr_in&>(literal.addr);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(literal.addr);
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    literal.len = sizeof v4;
    out.push_back(literal);
    return out;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    literal.len = sizeof v6;
    out.push_back(literal);
    return out;
  }
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM only says that the reason is in errno, so that case takes its text from there.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return std::unexpected("failed to lookup address information: " + why);
  }
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // The lookup was made without a service, so the port has to be written in by hand, which is
    // done for these two families.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Candidate c;
    // The address is copied because the list that owns it is freed below.
    std::memcpy(&c.addr, ai->ai_addr, ai->ai_addrlen);
    c.len = ai->ai_addrlen;
    if (ai->ai_family == AF_INET)
      reinterpret_cast<sockaddr_in&>(c.addr).sin_port = htons(port);
    else
      reinterpret_cast<sockaddr_in6&>(c.addr).sin6_port = htons(port);
    out.push_back(c);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return std::unexpected(std::string("could not resolve to any address"));
  return out;
}

// Binds and listens on the first candidate that allows it; returns the descriptor.
std::expected<int, std::string> bind_first(const std::vector<Candidate>& candidates) {
  // This text is returned only when the list is empty; otherwise the failure of the last candidate
  // tried replaces it.
  std::string last_error = "could not resolve to any address";
  for (const auto& c : candidates) {
    int fd = ::socket(c.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    // Address reuse lets a restarted server bind its port while connections of the previous run
    // are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&c.addr), c.len) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
      // The reason is saved before close(), which may overwrite errno.
      last_error = std::strerror(errno);
      ::close(fd);
      continue;
    }
    return fd;
  }
  return std::unexpected(last_error);
}

// Accept failures that pass: the queue was empty, a caller left, or descriptors ran out
// for a moment (then the loop waits a little instead of spinning).
bool transient_accept_error(int err) {
  // Linux also reports trouble of the pending connection through accept, such as EPROTO or a
  // firewall's EPERM. Such an error concerns one caller and must not end the listener.
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
         err == EPROTO || err == EPERM || err == EMFILE || err == ENFILE || err == ENOBUFS ||
         err == ENOMEM;
}

}  // namespace

// The acceptor is bound to the strand that also runs the accept loop, so the cancel posted there
// by request_shutdown never runs at the same time as the loop.
ServerCore::ServerCore(asio::io_context& io, ServerOptions options)
    : io(io),
      options(options),
      strand(asio::make_strand(io)),
      acceptor(strand),
      workers(options.worker_threads),
      body_budget(std::make_shared<BodyBudget>(options.body_budget_bytes)) {
  workers.join_limit = options.handler_join_limit;
}

// Reserves without a lock. With a limit of 100 and 60 in use, asking for 40 succeeds and asking
// for 50 returns nullopt and changes nothing.
std::optional<BodyReservation> BodyReservation::take(std::shared_ptr<BodyBudget> budget,
                                                     std::size_t bytes) {
  std::size_t used = budget->used.load();
  do {
    // A failed exchange reloads the current total into used, so the limit is tested again with
    // what other threads have reserved meanwhile.
    if (used + bytes > budget->limit) return std::nullopt;
  } while (!budget->used.compare_exchange_weak(used, used + bytes));
  return BodyReservation(std::move(budget), bytes);
}

// The source is left with no budget and zero bytes, so its destructor returns nothing and the
// reserved bytes are given back once.
BodyReservation::BodyReservation(BodyReservation&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyReservation& BodyReservation::operator=(BodyReservation&& other) noexcept {
  if (this != &other) {
    // The bytes held so far go back to their own budget first, since the budget pointer is about
    // to be replaced.
    if (budget_) budget_->used -= bytes_;
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

BodyReservation::~BodyReservation() {
  if (budget_) budget_->used -= bytes_;
}

void ServerCore::start(Router r, std::function<void(std::string)> done) {
  {
    std::lock_guard lock(mutex);
    // A second call is ignored, and its router and callback are dropped.
    if (serving) return;
    serving = true;
    // Set before the loop is spawned: a shutdown arriving in between must not count the server as
    // finished while the acceptor is still open.
    accepting = true;
    router = std::make_shared<const Router>(std::move(r));
    on_finished = std::move(done);
  }
  asio::co_spawn(strand, accept_loop(), asio::detached);
}

asio::awaitable<void> ServerCore::accept_loop() {
  // The coroutine's own reference keeps the core alive while it is suspended, even after the
  // HttpServer handle is gone.
  auto self = shared_from_this();
  asio::steady_timer pause(strand);
  while (!stopping.load()) {
    boost::system::error_code ec;
    co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
    // Checked before ec, because shutdown cancels the wait and that cancellation must not be
    // recorded as a listener failure.
    if (stopping.load()) break;
    if (ec) {
      std::lock_guard lock(mutex);
      error = ec.message();
      break;
    }
    // accept4 rather than the acceptor's accept: the new descriptor must be close-on-exec
    // from its first moment, which Asio's accept does not do.
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (!transient_accept_error(err)) {
        std::lock_guard lock(mutex);
        error = std::strerror(err);
        break;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // The caller still waits in the queue, so the socket stays readable and the loop would
        // spin until descriptors are free again.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      continue;
    }
    {
      // Beyond the cap and the refusals in progress, a connection is closed at once: the
      // descriptors stay free for the owner's own calls.
      std::lock_guard lock(mutex);
      // With a cap of 100, the 165th connection is the first to be closed unanswered. The 64
      // places above the cap leave room to answer a refusal.
      if (connections.size() >= options.max_connections + kRefusalsInProgress) {
        ::close(fd);
        continue;
      }
    }
    // Each connection gets its own strand: its session and the calls posted by shutdown run one at
    // a time, while different connections run in parallel.
    tcp::socket socket(asio::make_strand(io));
    // The socket owns the descriptor only after a successful assign; on failure it must be closed
    // by hand.
    socket.assign(acceptor.local_endpoint().protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    std::shared_ptr<Connection> connection;
    {
      // Checked under the lock that shutdown takes, so no connection escapes the drain.
      std::lock_guard lock(mutex);
      // Leaving here destroys the local socket, which closes the accepted descriptor.
      if (stopping.load()) break;
      std::uint64_t id = next_id++;
      connection = std::make_shared<Connection>(self, std::move(socket), id);
      connections.emplace(id, connection);
    }
    // Taken in a separate statement because the connection is moved in the call below, and the
    // order in which arguments are evaluated is not fixed.
    auto executor = connection->stream.get_executor();
    asio::co_spawn(executor, run_session(std::move(connection)), [](std::exception_ptr error) {
      // The session catches what its requests throw; this is only the last guard, so that
      // nothing escapes into the io_context's threads.
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        logging::error(kLogTarget, "a connection ended with an error: {}", e.what());
      } catch (...) {
        logging::error(kLogTarget, "a connection ended with an unknown error");
      }
    });
  }
  // The acceptor is closed before accepting is cleared, so a finished server no longer holds its
  // port.
  boost::system::error_code ignored;
  acceptor.close(ignored);
  bool failed = false;
  {
    std::unique_lock lock(mutex);
    accepting = false;
    // After a failure stopping may not be set yet, so the check for the end is left to
    // request_shutdown below.
    failed = !error.empty();
    if (!failed) maybe_finish(lock);
  }
  // A listener that failed ends serving: the open connections are drained as on shutdown.
  if (failed) request_shutdown();
}

void ServerCore::request_shutdown() {
  // Strong references keep the connections alive until the calls posted to them have run; the map
  // holds only weak ones.
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::unique_lock lock(mutex);
    // A repeated call still checks for the end. If the listener fails just as another thread
    // starts the shutdown, the accept loop relies on this call to finish.
    if (stopping.exchange(true)) {
      maybe_finish(lock);
      return;
    }
    for (auto& [id, weak] : connections)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  auto self = shared_from_this();
  // The flag is already set at this point, so the accept loop either sees it at its next check or
  // is in the wait that this cancel ends.
  asio::post(strand, [self] {
    boost::system::error_code ignored;
    self->acceptor.cancel(ignored);
  });
  for (auto& c : open) {
    auto executor = c->stream.get_executor();
    asio::post(executor, [c] { c->on_shutdown(); });
  }
  std::unique_lock lock(mutex);
  maybe_finish(lock);
}

// The caller must hold the mutex. The server is finished once it has served, is stopping, has
// ended its accept loop and has no connection left. Each place that can make the last of these
// true calls here, and the finished flag lets the callback run only once.
void ServerCore::maybe_finish(std::unique_lock<std::mutex>& lock) {
  if (finished || !serving || accepting || !connections.empty() || !stopping.load()) return;
  finished = true;
  auto done = std::move(on_finished);
  // Copied while the lock is held; an empty text tells the callback that the shutdown was orderly.
  std::string failure = error;
  finished_changed.notify_all();
  if (done) {
    // Runs on an io thread so that the callback may do Asio work of its own.
    asio::post(io, [done = std::move(done), failure = std::move(failure)] { done(failure); });
  }
  (void)lock;
}

void ServerCore::close_all() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex);
    for (auto& [id, weak] : connections)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) {
    auto executor = c->stream.get_executor();
    asio::post(executor, [c] { c->close(); });
  }
}

// The entry is removed and the end checked under one lock, so the last connection to leave during
// a shutdown completes the drain.
void ServerCore::connection_ended(std::uint64_t id, bool counted) {
  std::unique_lock lock(mutex);
  connections.erase(id);
  if (counted) --owner_connections;
  maybe_finish(lock);
}

// Counts admitted connections apart from the map, which also holds those being refused. Each true
// result needs one connection_ended call with counted set, or the place stays taken.
bool ServerCore::admit_owner_connection() {
  std::lock_guard lock(mutex);
  if (owner_connections >= options.max_connections) return false;
  ++owner_connections;
  return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

struct HttpServer::Impl {
  std::shared_ptr<detail::ServerCore> core;
};

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  if (!impl_) return;
  auto& core = *impl_->core;
  // This only starts the drain and does not wait for it; sessions still running keep the core
  // alive through their own references.
  core.request_shutdown();
  // A handler still running would post its answer to the io_context, which may be gone
  // soon after this handle: from now on its answer is dropped instead. Its connection is
  // closed with the rest, so the drain ends without it.
  {
    std::lock_guard lock(core.gate->mutex);
    core.gate->open = false;
  }
  // Stopped after the gate is closed, so a handler that finishes meanwhile already finds it shut.
  core.workers.stop();
  core.close_all();
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(
    boost::asio::io_context& io, std::string_view address_text, ServerOptions options) {
  auto candidates = detail::resolve(address_text);
  if (!candidates) return std::unexpected(candidates.error());
  auto fd = detail::bind_first(*candidates);
  if (!fd) return std::unexpected(fd.error());

  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // The kernel is asked for the real address because port 0 in the text means that it picked a
  // free one, which port() must report.
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    std::string why = std::strerror(errno);
    ::close(*fd);
    return std::unexpected(why);
  }
  auto core = std::make_shared<detail::ServerCore>(io, options);
  boost::system::error_code ec;
  auto protocol = bound.ss_family == AF_INET ? detail::tcp::v4() : detail::tcp::v6();
  core->acceptor.assign(protocol, *fd, ec);
  if (ec) {
    ::close(*fd);
    return std::unexpected(ec.message());
  }
  core->local_address = detail::endpoint_text(bound);
  core->policy.loopback_bind = detail::is_loopback(bound);
  core->policy.port =
      ntohs(bound.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(bound).sin_port
                                       : reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
  if (!core->policy.loopback_bind) {
    // Stored without the port, and with brackets for IPv6.
    core->policy.bind_host = detail::host_text(bound);
    logging::warn(detail::kLogTarget,
                  "the local API listens on {}, which is not a loopback address: other machines "
                  "can reach it",
                  core->local_address);
  }
  auto impl = std::make_shared<Impl>();
  impl->core = std::move(core);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::local_address() const { return impl_->core->local_address; }
std::uint16_t HttpServer::port() const { return impl_->core->policy.port; }
bool HttpServer::loopback() const { return impl_->core->policy.loopback_bind; }

// Returns at once; the accept loop and the sessions run on the threads that run the io_context.
void HttpServer::serve(Router router, std::function<void(std::string)> on_finished) {
  impl_->core->start(std::move(router), std::move(on_finished));
  // A shutdown that came before serving: the accept loop sees `stopping` and ends at once.
  if (impl_->core->stopping.load()) impl_->core->request_shutdown();
}

// Blocks the calling thread until the drain is over, so other threads must be running the
// io_context; otherwise the accept loop never runs and the wait does not end.
std::expected<void, std::string> HttpServer::run(Router router) {
  serve(std::move(router), nullptr);
  auto& core = *impl_->core;
  std::unique_lock lock(core.mutex);
  // The predicate also covers a server that finished before this wait began, whose notification
  // has already passed.
  core.finished_changed.wait(lock, [&] { return core.finished; });
  if (!core.error.empty()) return std::unexpected(core.error);
  return {};
}

void HttpServer::shutdown() { impl_->core->request_shutdown(); }

}  // namespace zelkon::api

// What the HTTP server's fuzz targets share: a server with short limits on two io threads,
// serving a few routes of every kind of answer, and one exchange of raw bytes with it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "api/http/http_server.h"
#include "logging/log.h"

namespace zelkon::api::fuzzing {

using namespace std::chrono_literals;

// A body that gives two chunks and ends, so streamed answers are exercised too.
class TwoChunks : public BodyStream {
 public:
  Chunk next(std::chrono::milliseconds) override {
    if (++calls_ > 2) return Chunk{Chunk::Kind::kEnd, {}};
    return Chunk{Chunk::Kind::kData, "data: x\n\n"};
  }

 private:
  int calls_ = 0;
};

inline Router fuzz_router() {
  Router router;
  router.add("GET", "/api/v1/status",
             [](const Request&) { return Response::json(200, R"({"status":"running"})"); });
  // A kept answer long enough to be sent gzip-compressed when Accept-Encoding allows it.
  std::string list = "[0";
  for (int i = 1; i < 4000; ++i) list += "," + std::to_string(i);
  auto kept = make_kept_body(list + "]");
  router.add("GET", "/api/v1/list",
             [kept](const Request&) { return Response::shared_json(200, kept); });
  router.add("POST", "/api/v1/echo",
             [](const Request& request) { return Response::text(200, request.body); });
  router.add("PUT", "/api/v1/items/{id}", [](const Request& request) {
    return Response::text(200, std::string(request.param("id")));
  });
  router.add("GET", "/api/v1/events", [](const Request&) {
    return Response::streamed(200, "text/event-stream", std::make_shared<TwoChunks>());
  });
  router.add("GET", "/{*path}",
             [](const Request& request) { return Response::text(200, request.path); });
  return router;
}

struct Server {
  Server() : guard(io.get_executor()) {
    ServerOptions options;
    options.check_peer_user = false;
    options.worker_threads = 2;
    options.header_timeout = 300ms;
    options.stall_timeout = 300ms;
    options.idle_timeout = 300ms;
    options.max_body_bytes = 64 * 1024;
    auto bound = HttpServer::bind(io, "127.0.0.1:0", options);
    if (!bound) std::abort();
    server = std::move(*bound);
    port = server->port();
    server->serve(fuzz_router(), nullptr);
    for (int i = 0; i < 2; ++i) std::thread([this] { io.run(); }).detach();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::unique_ptr<HttpServer> server;
  std::uint16_t port = 0;
};

// Reads until the server closes; false when it neither answers nor closes in time.
inline bool read_to_close(int fd, std::string& out) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  char buffer[16 * 1024];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return false;
}

// Connects `fd` to the server. A signal (libFuzzer's timers) can interrupt connect(); the
// connection then goes on by itself, and its outcome is read once the socket is writable.
inline bool connect_to(int fd, const sockaddr_in& addr) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, 5000);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  errno = error;
  return error == 0;
}

// Sends `data` on a new connection, half-closes it and reads the answer. Aborts (the fuzzer's
// crash) when the server neither answers nor closes in time, or answers with anything but HTTP.
inline void exchange(std::uint16_t port, const std::uint8_t* data, std::size_t size) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || !connect_to(fd, addr)) {
    std::perror("fuzz target: cannot reach the server");  // the machine's fault, or the listener's
    std::abort();
  }
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early: what it answered is still read below
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  if (!read_to_close(fd, answer)) std::abort();  // neither answered nor closed
  ::close(fd);
  // Whatever came back is HTTP: the server never writes anything else.
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) std::abort();
}

// The server every input is sent to, started once per process.
inline Server& server() {
  static Server* server = [] {
    zelkon::logging::init_from_environment();
    return new Server();
  }();
  return *server;
}

}  // namespace zelkon::api::fuzzing

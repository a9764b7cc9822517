// Test helpers for the HTTP server: a server on its own io_context, raw loopback requests,
// and a child process whose output is read back.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "api/http/http_server.h"

extern char** environ;

namespace zelkon::api::testing_support {

// A bound and serving server with two io threads; shut down and drained on destruction.
class ServerHarness {
 public:
  explicit ServerHarness(Router router, ServerOptions options = {},
                         std::string address = "127.0.0.1:0")
      : guard_(io_.get_executor()) {
    auto bound = HttpServer::bind(io_, address, options);
    if (!bound) {
      ADD_FAILURE() << "bind failed: " << bound.error();
      return;
    }
    server_ = std::move(*bound);
    server_->serve(std::move(router), [this](std::string error) {
      std::lock_guard lock(mutex_);
      finished_ = true;
      error_ = std::move(error);
      changed_.notify_all();
    });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~ServerHarness() {
    if (server_) {
      server_->shutdown();
      wait_finished(std::chrono::seconds(10));
    }
    server_.reset();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  HttpServer& server() { return *server_; }
  std::uint16_t port() const { return server_ ? server_->port() : 0; }

  // True when serving finished within `limit` (a deadline against hangs, not a measurement).
  bool wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return finished_; });
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::unique_ptr<HttpServer> server_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  std::string error_;
};

// A blocking loopback connection with a receive deadline, so a hang fails instead of waiting.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (family == AF_INET) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      addr.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the peer closes (or the deadline passes: then `timed_out` is set).
  std::string read_to_end() {
    std::string out;
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out = true;
      break;
    }
    return out;
  }

  // Reads until `needle` appears in what was received (or the peer closes, or the deadline).
  std::string read_until(std::string_view needle) {
    char buf[4096];
    while (pending_.find(needle) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out = true;
        break;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    auto at = pending_.find(needle);
    if (at == std::string::npos) return std::exchange(pending_, {});
    std::string out = pending_.substr(0, at + needle.size());
    pending_.erase(0, at + needle.size());
    return out;
  }

  bool timed_out = false;

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// One request on a fresh connection, answer read to the close.
inline std::string exchange(std::uint16_t port, std::string_view request) {
  RawConnection c(port);
  if (!c.connected() || !c.send_all(request)) return {};
  return c.read_to_end();
}

// Runs a program with an argument vector and returns its standard output and exit status.
struct ChildResult {
  std::string out;
  int status = -1;
};
inline ChildResult run_child(std::vector<std::string> argv) {
  int fds[2];
  ChildResult result;
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, n);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  ::close(fds[0]);
  return result;
}

}  // namespace zelkon::api::testing_support

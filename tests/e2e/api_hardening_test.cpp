// The local API of the real executable against hostile traffic: malformed and oversized
// requests (from this user and from another), slow peers and streams that never read, and
// a SIGTERM while such connections are open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_process.h"

namespace zelkon::e2e {
namespace {

using namespace std::chrono_literals;

// A loopback connection that never blocks the test for long.
class Peer {
 public:
  explicit Peer(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Sends what the server takes; a server that closed early is not an error here.
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until the server closes; nullopt when it neither closed nor reset within `limit`.
  std::optional<std::string> read_to_close(Clock::duration limit) {
    std::string out;
    const auto until = Clock::now() + limit;
    char buffer[16 * 1024];
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find('\r')); }

// One request on its own connection, the write side closed after it: the answer's status
// line, "closed" for a close without an answer, or "hung".
std::string outcome(int port, const std::string& request) {
  Peer peer(port);
  if (!peer.connected()) return "no connection";
  peer.send(request);
  peer.shutdown_write();
  auto answer = peer.read_to_close(10s);
  if (!answer) return "hung";
  if (answer->empty()) return "closed";
  return status_line(*answer);
}

struct Malformed {
  const char* name;
  std::string request;
};

std::vector<Malformed> malformed_requests() {
  const std::string host = "Host: localhost\r\n";
  return {
      {"garbage line", "GARBAGE\r\n\r\n"},
      {"long target", "GET /" + std::string(70'000, 'a') + " HTTP/1.1\r\n" + host + "\r\n"},
      {"long header",
       "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n"},
      {"many headers",
       [&] {
         std::string r = "GET / HTTP/1.1\r\n" + host;
         for (int i = 0; i < 12000; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }()},
      {"NUL in target", std::string("GET /a\0b HTTP/1.1\r\n", 19) + host + "\r\n"},
      {"control byte in header", "GET / HTTP/1.1\r\nHost: local\x01host\r\n\r\n"},
      {"chunked and length", "POST /api/v1/shutdown HTTP/1.1\r\n" + host +
                                 "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello"},
      {"two lengths", "POST /api/v1/shutdown HTTP/1.1\r\n" + host +
                          "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"},
      {"bad chunk size", "POST /api/v1/shutdown HTTP/1.1\r\n" + host +
                             "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"},
      {"huge chunk size", "POST /api/v1/shutdown HTTP/1.1\r\n" + host +
                              "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nx\r\n"},
      {"HTTP/0.9", "GET /\r\n\r\n"},
      {"HTTP/9.9", "GET / HTTP/9.9\r\n" + host + "\r\n"},
      {"absolute target of another host", "GET http://example.com/ HTTP/1.1\r\n" + host + "\r\n"},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n"},
      {"huge declared body",
       "POST /api/v1/shutdown HTTP/1.1\r\n" + host + "Content-Length: 99999999999\r\n\r\nx"},
  };
}

// Every malformed request is answered with a refusal or closed; none gets a 2xx answer or
// hangs. A good request with junk after it gets its own answer first.
void expect_malformed_refused(int port, const char* who) {
  for (const auto& m : malformed_requests()) {
    std::string got = outcome(port, m.request);
    SCOPED_TRACE(std::string(who) + ": " + m.name + " -> " + got);
    EXPECT_TRUE(got == "closed" || got.starts_with("HTTP/1.1 4") || got.starts_with("HTTP/1.1 5"));
  }
}

class ApiHardeningTest : public ::testing::Test {
 protected:
  // Starts the client with its API's limits set to `limits`.
  int start(const std::string& limits) {
    ::setenv("ZELKON_API_LIMITS", limits.c_str(), 1);
    client_.emplace(sandbox_, sandbox_.root() / "config" / "config.yaml",
                    sandbox_.root() / "data" / "state.zelkon");
    ::unsetenv("ZELKON_API_LIMITS");
    auto port = client_->wait_for_port();
    if (!port) {
      ADD_FAILURE() << "the client did not start: " << client_->log();
      return 0;
    }
    return *port;
  }
  // GET /api/v1/status answers 200 within `limit`.
  bool status_answers(int port, Clock::duration limit = 10s) {
    Peer peer(port);
    peer.send("GET /api/v1/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    auto answer = peer.read_to_close(limit);
    return answer && status_line(*answer) == "HTTP/1.1 200 OK";
  }

  Sandbox sandbox_;
  std::optional<ClientProcess> client_;
};

TEST_F(ApiHardeningTest, MalformedRequestsAreRefusedAndTheProcessLives) {
  const int port = start("header_ms=3000");
  ASSERT_NE(port, 0);
  expect_malformed_refused(port, "owner");
  EXPECT_TRUE(client_->process().running()) << client_->log();
  EXPECT_TRUE(status_answers(port));

  // Junk after a good request: the good one is answered first.
  std::string pipelined = outcome(
      port, "GET /api/v1/status HTTP/1.1\r\nHost: localhost\r\n\r\nJUNK JUNK\r\n\x01\x02\r\n\r\n");
  EXPECT_EQ(pipelined, "HTTP/1.1 200 OK");

  // The same from another user's process: refused or closed, and the process lives.
  if (::geteuid() == 0) {
    pid_t child = ::fork();
    if (child == 0) {
      if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
      bool all_refused = true;
      for (const auto& m : malformed_requests()) {
        std::string got = outcome(port, m.request);
        if (got != "closed" && !got.starts_with("HTTP/1.1 403")) all_refused = false;
      }
      std::string good = outcome(port, "GET /api/v1/status HTTP/1.1\r\nHost: localhost\r\n\r\n");
      ::_exit(all_refused && (good == "HTTP/1.1 403 Forbidden" || good == "closed") ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 120s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "another user's request got something other than 403 or a close";
    EXPECT_TRUE(client_->process().running()) << client_->log();
    EXPECT_TRUE(status_answers(port));
  }
}

TEST_F(ApiHardeningTest, TricklingPeersAreClosedAndStreamsThatNeverReadCostNoWorker) {
  const int port = start("header_ms=1500,idle_ms=1500");
  ASSERT_NE(port, 0);
  // 64 event streams whose clients never read.
  std::vector<std::unique_ptr<Peer>> streams;
  for (int i = 0; i < 64; ++i) {
    streams.push_back(std::make_unique<Peer>(port, 4096));
    streams.back()->send("GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  }
  // 300 connections that send their headers one byte at a time.
  std::vector<std::unique_ptr<Peer>> tricklers;
  for (int i = 0; i < 300; ++i) {
    tricklers.push_back(std::make_unique<Peer>(port));
    ASSERT_TRUE(tricklers.back()->connected());
    tricklers.back()->send("G");
  }
  const std::string rest = "ET /api/v1/status HTTP/1.1\r\nHost: localhost\r\n";
  for (std::size_t i = 0; i < 5; ++i) {
    for (auto& t : tricklers) t->send(rest.substr(i, 1));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(status_answers(port, 5s)) << "status must not wait behind slow peers";
  // Past the header limit every trickling connection is closed by the server.
  std::size_t closed = 0;
  for (auto& t : tricklers)
    if (t->read_to_close(15s)) ++closed;
  EXPECT_EQ(closed, tricklers.size());
  EXPECT_TRUE(client_->process().running()) << client_->log();
  EXPECT_TRUE(status_answers(port, 5s));
}

TEST_F(ApiHardeningTest, SigtermWithStalledPeersExitsZeroWithinTheDrainLimit) {
  const int port = start("drain_ms=2000,stall_ms=60000,header_ms=60000");
  ASSERT_NE(port, 0);
  Peer stalled_body(port);
  stalled_body.send(
      "POST /api/v1/shutdown HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"a\":");
  Peer stalled_stream(port, 4096);
  stalled_stream.send("GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  Peer half_header(port);
  half_header.send("GET /api/v1/status HTTP/1.1\r\nHo");
  ASSERT_TRUE(status_answers(port));

  const auto sent = Clock::now();
  client_->process().signal(SIGTERM);
  auto status = client_->process().wait_exit(kExitDeadline);
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(status.has_value()) << client_->log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << client_->log();
  // Bounded by the drain limit (plus the start of a sanitized build's exit), far below the
  // minute the stalled peers would otherwise be given.
  EXPECT_LT(took, 20s);
  const std::string log = client_->log();
  EXPECT_EQ(client_->count_in_log("received SIGTERM, shutting down..."), 1u) << log;
  EXPECT_NE(log.find("stopping all sync runners..."), std::string::npos) << log;
  EXPECT_NE(log.find("zelkon-client shut down gracefully"), std::string::npos) << log;
  EXPECT_TRUE(stalled_body.read_to_close(5s).has_value());
  EXPECT_TRUE(stalled_stream.read_to_close(5s).has_value());
}

}  // namespace
}  // namespace zelkon::e2e

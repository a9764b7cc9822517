// Tests of the command line's loopback client: which URLs it takes and how, the request it
// writes, and how it frames answers and failures against a scripted one-connection server.
#include "cli/loopback_http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli/local_api_stand_in_test_util.h"

namespace zelkon::cli {
namespace {

using remote::HttpError;
using remote::HttpMethod;
using remote::HttpRequest;
using namespace std::chrono_literals;

// Every wait of the scripted server ends by then, whatever the client does.
constexpr auto kServerDeadline = 5s;

// True only when `fd` turned readable in time; a passed deadline, a failed poll and an interrupted
// one all give false. The test on `left` must come first, since a negative timeout would make poll
// wait for ever.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd entry{fd, POLLIN, 0};
  return left.count() > 0 && ::poll(&entry, 1, static_cast<int>(left.count())) == 1;
}

// A listening socket on a free port of 127.0.0.1, and its address.
int loopback_listener(int backlog, sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed port asks the kernel for a free one, and getsockname then writes the chosen port
  // into `address`. The three calls run in this order, and the first failure skips the rest,
  // closes the socket and gives -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A server on a free loopback port for one connection: it reads the request (its head and a
// body of the announced Content-Length), writes the reply in the given pieces a moment apart,
// then closes, or holds the connection until the client closes it.
class ScriptedServer {
 public:
  // kHold shows that the client finds the end of an answer by its framing: the connection stays
  // open, so waiting for a close would run into the client's timeout. kClose ends the connection
  // right after the last piece.
  enum class Then { kClose, kHold };

  // The socket is listening before the thread starts and before the constructor returns, so a
  // client may connect at once; the kernel queues the connection until accept.
  ScriptedServer(std::vector<std::string> pieces, Then then) {
    sockaddr_in address{};
    listener_ = loopback_listener(4, address);
    EXPECT_GE(listener_, 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, pieces = std::move(pieces), then] { serve(pieces, then); });
  }
  ~ScriptedServer() {
    // request() may have joined already, and joining twice would throw. When no client came, this
    // waits until the server's deadline has run out.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // What the server read; complete once the client's call has returned.
  std::string request() {
    // Joining makes `request_` readable without a lock, as the thread that writes it has ended.
    // Under kHold that end comes with the client's close, or with the deadline.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve(const std::vector<std::string>& pieces, Then then) {
    const auto deadline = std::chrono::steady_clock::now() + kServerDeadline;
    if (!wait_readable(listener_, deadline)) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char chunk[4096];
    // Unknown until the head is complete, so npos keeps the loop reading. For the JSON POST it
    // then becomes the head, its four closing characters and 2 bytes of body.
    std::size_t wanted = std::string::npos;
    while (request_.size() < wanted && wait_readable(fd, deadline)) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      request_.append(chunk, static_cast<std::size_t>(got));
      const auto head_end = request_.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const auto field = request_.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", and stoul stops at the line break after the
      // digits. A missing field gives npos, which is not below `head_end`, so the body counts as
      // empty.
      const std::size_t body =
          field < head_end ? std::stoul(request_.substr(field + 16)) : std::size_t{0};
      wanted = head_end + 4 + body;
    }
    for (const auto& piece : pieces) {
      ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      // The pause gives the client the chance to receive each piece on its own, so that its parser
      // stops and resumes at the chosen split points.
      if (pieces.size() > 1) std::this_thread::sleep_for(5ms);
    }
    if (then == Then::kHold) {
      while (wait_readable(fd, deadline) && ::recv(fd, chunk, sizeof chunk, 0) > 0) {
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.timeout = 2s;  // the tests' own bound; the command line sets none
  return request;
}

// Parses the URL and runs the exchange. A URL that is refused both marks the test as failed and
// returns an error, so `where` is not dereferenced empty and the caller can go on.
std::expected<remote::HttpResponse, HttpError> perform(const HttpRequest& request) {
  auto where = parse_loopback_url(request.url);
  EXPECT_TRUE(where.has_value()) << request.url;
  if (!where) return std::unexpected(HttpError{HttpError::Kind::kBuild, "not a loopback URL"});
  return perform_loopback(*where, request);
}

TEST(LoopbackUrl, TakesLoopbackHttpUrlsAsLibcurlSendsThem) {
  struct Case {
    std::string url;
    std::vector<std::string> addresses;
    std::uint16_t port;
    std::string host_header;
    std::string target;
  };
  // The cases show what is changed and what is left: the scheme and "LocalHost" match in any case
  // but the Host header keeps the typed letters, port 80 disappears from it, "/.." stops at "/",
  // and "%2e%2e" and "//" stay as they are. Bytes above 0x7F are encoded in the path and in the
  // query alike.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9400/api/v1/status",
       {"127.0.0.1"},
       9400,
       "127.0.0.1:9400",
       "/api/v1/status"},
      {"127.0.0.1:9400/api/v1/status", {"127.0.0.1"}, 9400, "127.0.0.1:9400", "/api/v1/status"},
      {"HTTP://LocalHost:81", {"127.0.0.1", "::1"}, 81, "LocalHost:81", "/"},
      {"http://app.localhost/x", {"127.0.0.1", "::1"}, 80, "app.localhost", "/x"},
      {"http://127.0.0.1:80/x", {"127.0.0.1"}, 80, "127.0.0.1", "/x"},
      {"http://127.1.2.3:9/x", {"127.1.2.3"}, 9, "127.1.2.3:9", "/x"},
      {"http://[::1]:9400/x", {"::1"}, 9400, "[::1]:9400", "/x"},
      {"http://[0:0:0:0:0:0:0:1]/x", {"::1"}, 80, "[0:0:0:0:0:0:0:1]", "/x"},
      {"http://127.0.0.1:9400//api/v1/status",
       {"127.0.0.1"},
       9400,
       "127.0.0.1:9400",
       "//api/v1/status"},
      {"http://127.0.0.1:1/a/b/../c/./d/.?q=../x",
       {"127.0.0.1"},
       1,
       "127.0.0.1:1",
       "/a/c/d/?q=../x"},
      {"http://127.0.0.1:1/..", {"127.0.0.1"}, 1, "127.0.0.1:1", "/"},
      {"http://127.0.0.1:1/a/%2e%2e/b", {"127.0.0.1"}, 1, "127.0.0.1:1", "/a/%2e%2e/b"},
      {"http://127.0.0.1:1?x", {"127.0.0.1"}, 1, "127.0.0.1:1", "/?x"},
      {"http://127.0.0.1:1/c/1?x#part", {"127.0.0.1"}, 1, "127.0.0.1:1", "/c/1?x"},
      {"http://127.0.0.1:1/\xc3\xbc?\xc3\xa9", {"127.0.0.1"}, 1, "127.0.0.1:1", "/%c3%bc?%c3%a9"},
      {"http://127.0.0.1:1/a://b", {"127.0.0.1"}, 1, "127.0.0.1:1", "/a://b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto where = parse_loopback_url(c.url);
    ASSERT_TRUE(where.has_value());
    EXPECT_EQ(*where, (LoopbackUrl{c.addresses, c.port, c.host_header, c.target}));
  }
}

TEST(LoopbackUrl, LeavesEveryOtherUrlToTheGeneralClient) {
  for (const std::string url : {
           "https://127.0.0.1:9400/x",    // TLS
           "ftp://127.0.0.1/x",           // another scheme
           "http://example.com/x",        // not this machine
           "http://10.0.0.1:9400/x",      // not loopback
           "http://127.1/x",              // a short form of an address
           "http://localhost./x",         // a name libcurl resolves itself
           "http://user:pw@127.0.0.1/x",  // credentials
           "http://127.0.0.1:/x",         // an empty port
           "http://127.0.0.1:0/x",        // port 0
           "http://127.0.0.1:65536/x",    // past the last port
           "http://127.0.0.1:9x/x",       // not a number
           "http://[::1/x",               // an open bracket
           "http://[127.0.0.1]/x",        // IPv4 in brackets
           "http://127.0.0.1:1/a b",      // a space
           "http://127.0.0.1:1/a\tb",     // a control character
           "",                            // nothing
       }) {
    EXPECT_FALSE(parse_loopback_url(url).has_value()) << url;
  }
}

TEST(LoopbackClient, WritesTheHeadersLibcurlSent) {
  struct Case {
    std::string name;
    HttpRequest request;
    std::string expected;  // with PORT for the server's port
  };
  HttpRequest post = HttpRequest::json(HttpMethod::kPost, "", "{}");
  HttpRequest del;
  del.method = HttpMethod::kDelete;
  HttpRequest bare_post;
  bare_post.method = HttpMethod::kPost;
  const std::vector<Case> cases = {
      {"get", {}, "GET /p HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\n\r\n"},
      {"post json", post,
       "POST /p HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\n"
       "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"post without body", bare_post,
       "POST /p HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n"},
      {"delete", del, "DELETE /p HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\n\r\n"},
  };
  // Copied rather than referenced, because the URL and timeout are filled in once the server of
  // this round has its port.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({"HTTP/1.1 204 No Content\r\n\r\n"}, ScriptedServer::Then::kClose);
    c.request.url = server.url("/p");
    c.request.timeout = 2s;
    auto response = perform(c.request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 204);
    const std::string port = std::to_string(server.port());
    std::string expected = c.expected;
    expected.replace(expected.find("PORT"), 4, port);
    // The whole request is compared byte for byte, which pins the order of the header fields as
    // well as their values. request() waits for the server to finish first.
    EXPECT_EQ(server.request(), expected);
  }
}

// Port 1 needs no listener: the head is built before connecting, so the error is kBuild; kConnect
// or kTimeout would mean that the request got as far as the socket.
TEST(LoopbackClient, RefusesAHeaderThatWouldSplitTheRequest) {
  HttpRequest request = get("http://127.0.0.1:1/p");
  request.headers.push_back({"X-A", "1\r\nX-B: 2"});
  auto response = perform(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::kBuild);
}

TEST(LoopbackClient, FramesAnswers) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    ScriptedServer::Then then;
    std::uint16_t status;
    std::string body;
  };
  using Then = ScriptedServer::Then;
  // With kHold a client that waited for the close would fail at the 2 s timeout of get(). The
  // chunked answer is split inside a field name, inside a chunk and between a CR and its LF; the
  // chunks of 5 and 6 bytes join to "hello world", with the extension and the trailer left out of
  // the body. The interim case sends both answers in one piece, so the bytes after the 100 must
  // survive the change of parser.
  const std::vector<Case> cases = {
      {"content length, connection kept open",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"},
       Then::kHold,
       200,
       "hello"},
      {"chunked in pieces, with an extension and a trailer",
       {"HTTP/1.1 200 OK\r\nTransfer-Enc", "oding: chunked\r\n\r\n5;ext=1\r\nhe", "llo\r\n6\r",
        "\n world\r\n0\r\nX-Trailer: t\r\n", "\r\n"},
       Then::kHold,
       200,
       "hello world"},
      {"no length: the body ends with the connection",
       {"HTTP/1.1 200 OK\r\n\r\nto the ", "end"},
       Then::kClose,
       200,
       "to the end"},
      {"no content, connection kept open",
       {"HTTP/1.1 204 No Content\r\n\r\n"},
       Then::kHold,
       204,
       ""},
      {"an interim answer before the real one",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}"},
       Then::kHold,
       404,
       "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.pieces, c.then);
    auto response = perform(get(server.url("/p")));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
  }
  ScriptedServer server(
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n"}, Then::kClose);
  auto response = perform(get(server.url("/p")));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->header("content-type"), "text/plain");
  EXPECT_EQ(response->headers.front().name, "content-type");
}

TEST(LoopbackClient, ReportsAnswersCutShortMalformedOrLate) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    ScriptedServer::Then then;
    HttpError::Kind kind;
    // A prefix of the cause, since the texts of the parser's own errors may follow it.
    std::string cause;
    std::size_t max_body = 100;
  };
  using Then = ScriptedServer::Then;
  using Kind = HttpError::Kind;
  // The same cut-off body appears twice: 3 of 10 bytes with kClose give a kBody error, with kHold
  // a kTimeout. A close is judged by how far the answer had come: nothing received, inside the
  // head, or inside the body. The size limit of 4 is set against a Content-Length of 5.
  const std::vector<Case> cases = {
      {"closed without an answer",
       {},
       Then::kClose,
       Kind::kRequest,
       "the connection closed without an answer"},
      {"closed inside the head",
       {"HTTP/1.1 200 OK\r\nContent-Le"},
       Then::kClose,
       Kind::kRequest,
       "the connection closed inside the answer's head"},
      {"closed inside a sized body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
       Then::kClose,
       Kind::kBody,
       "the connection closed after 3 bytes of the answer's body"},
      {"closed inside a chunk",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
       Then::kClose,
       Kind::kBody,
       "the connection closed after 3 bytes of the answer's body"},
      {"a chunk size that is no number",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       Then::kHold,
       Kind::kBody,
       "the answer's body is malformed"},
      {"not HTTP",
       {"SSH-2.0-OpenSSH\r\n\r\n"},
       Then::kHold,
       Kind::kRequest,
       "the answer's head is malformed"},
      {"larger than allowed",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
       Then::kHold,
       Kind::kBody,
       "the answer is larger than 4 bytes",
       4},
      {"never answers", {}, Then::kHold, Kind::kTimeout, "no complete answer within 300 ms"},
      {"stops inside the body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
       Then::kHold,
       Kind::kTimeout,
       "no complete answer within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.pieces, c.then);
    HttpRequest request = get(server.url("/p"));
    // Must match the number in the expected texts of the two timeout cases.
    request.timeout = 300ms;
    request.max_body_bytes = c.max_body;
    const auto started = std::chrono::steady_clock::now();
    auto response = perform(request);
    ASSERT_FALSE(response.has_value()) << response->status;
    EXPECT_EQ(response.error().kind, c.kind) << response.error().message;
    EXPECT_TRUE(response.error().message.starts_with("GET " + request.url + ": " + c.cause))
        << response.error().message;
    // Under kHold the server itself closes after 5 s, so finishing earlier shows that the client
    // ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kServerDeadline);
  }
}

TEST(LoopbackClient, ReportsARefusedConnection) {
  const std::string host = testing_util::unreachable_host();
  HttpRequest request = get(host + "/p");
  auto response = perform(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::kConnect);
  const std::string port = host.substr(host.rfind(':') + 1);
  // The comparison ends at the last colon, as the system's wording of the refusal follows it.
  EXPECT_TRUE(response.error().message.starts_with(
      "GET " + request.url + ": cannot connect to 127.0.0.1 port " + port + ": "))
      << response.error().message;
}

// A listener whose queue is full (backlog 0 holds one connection nobody accepts) drops further
// connection attempts, as an instance that has stopped accepting does.
TEST(LoopbackClient, GivesUpConnectingAtItsLimit) {
  sockaddr_in address{};
  const int listener = loopback_listener(0, address);
  ASSERT_GE(listener, 0);
  std::vector<int> queued;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hold up the test.
    // The sockets stay open until the client's call has returned.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    queued.push_back(fd);
  }
  HttpRequest request = get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/p");
  // Well below the 2 s that get() allows the whole exchange, so the connection limit is the one
  // that runs out first.
  request.connect_timeout = 200ms;
  auto response = perform(request);
  for (const int fd : queued) ::close(fd);
  ::close(listener);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::kTimeout) << response.error().message;
  // kTimeout stands for a late answer as well; the text tells that it was the connection that did
  // not come about.
  EXPECT_NE(response.error().message.find("no connection to 127.0.0.1 port"), std::string::npos)
      << response.error().message;
}

}  // namespace
}  // namespace zelkon::cli

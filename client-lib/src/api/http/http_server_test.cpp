// The HTTP server over real loopback connections: routing, body refusals, access checks,
// binding, close-on-exec and the graceful drain.
#include "api/http/http_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http/access.h"
#include "api/http/test_http.h"
#include "logging/log.h"
#include "model/requests.h"

namespace zelkon::api {
namespace {

using testing_support::exchange;
using testing_support::RawConnection;
using testing_support::run_child;
using testing_support::ServerHarness;

// The name is captured by value because the handler runs later on a server thread, after this
// call's argument is gone. Each captured path parameter is appended as " key=value", so
// "/api/v1/sync/a%20b" on "{id}" yields "get_sync id=a b" and shows both which route ran and what
// it decoded.
Handler echo(std::string name) {
  return [name](const Request& request) {
    std::string text = name;
    for (const auto& [key, value] : request.params) text += " " + key + "=" + value;
    return Response::text(200, text);
  };
}

// Without a line end, find gives npos and the whole text comes back, so a failed comparison shows
// whatever arrived.
std::string status_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }
// Skips the four characters of the blank-line separator. Text without a complete head gives an
// empty body, so an expected empty body says something only beside a check of the status line.
std::string body_of(const std::string& raw) {
  auto at = raw.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

TEST(HttpServerRouting, StatusesOverTheWire) {
  Router router;
  router.add("GET", "/api/v1/sync/{id}", echo("get_sync"));
  router.add("POST", "/api/v1/sync/pause-all", echo("pause_all"));
  ServerHarness harness(std::move(router));
  httplib::Client client("127.0.0.1", harness.port());

  // The capture is percent-decoded before the handler sees it: "%20" in the target becomes the
  // space in "id=a b".
  auto found = client.Get("/api/v1/sync/a%20b");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(found->body, "get_sync id=a b");
  EXPECT_EQ(found->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  auto missing = client.Get("/api/v1/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");

  // The path also fits the pattern of the GET route "{id}", but the literal "pause-all" takes
  // precedence. Its only method is POST, hence 405 with "Allow: POST" rather than an answer from
  // get_sync.
  auto wrong_method = client.Get("/api/v1/sync/pause-all");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  EXPECT_EQ(wrong_method->get_header_value("Allow"), "POST");

  // "%FF" decodes to a single byte that cannot occur in UTF-8. The refusal names the capture, and
  // its body shows that the echo handler was not reached.
  auto bad_capture = client.Get("/api/v1/sync/%FF");
  ASSERT_TRUE(bad_capture);
  EXPECT_EQ(bad_capture->status, 400);
  EXPECT_EQ(bad_capture->body, "Invalid URL: Invalid UTF-8 in `id`");
}

TEST(HttpServerRouting, HeadAnswersTheGetHeadWithoutBody) {
  Router router;
  router.add("GET", "/api/v1/sync/{id}", echo("get_sync"));
  ServerHarness harness(std::move(router));
  // The request is written by hand so that the raw bytes after the head can be inspected;
  // "Connection: close" makes the server end the connection after the answer, so a body sent by
  // mistake would appear in the text.
  std::string raw = exchange(harness.port(),
                             "HEAD /api/v1/sync/abc HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Connection: close\r\n\r\n");
  EXPECT_EQ(status_line(raw), "HTTP/1.1 200 OK");
  // The GET body would be "get_sync id=abc": 15 bytes, announced but not sent.
  EXPECT_NE(raw.find("Content-Length: 15\r\n"), std::string::npos) << raw;
  EXPECT_EQ(body_of(raw), "");
}

TEST(HttpServerRouting, KeepAliveServesSeveralRequestsOnOneConnection) {
  Router router;
  router.add("GET", "/a/{x}", echo("a"));
  ServerHarness harness(std::move(router));
  RawConnection c(harness.port());
  ASSERT_TRUE(c.connected());
  for (std::string x : {"1", "2", "3"}) {
    ASSERT_TRUE(c.send_all("GET /a/" + x + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // Waits for the body and not just the head: bytes left unread here would be taken for the
    // start of the next answer. The number differs in each round, so an earlier answer cannot
    // satisfy a later wait.
    std::string answer = c.read_until("a x=" + x);
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
    ASSERT_FALSE(c.timed_out);
  }
}

// The JSON routes' refusals: exact status and text, and the route's own code never runs.
class BodyRefusals : public ::testing::Test {
 protected:
  // The handlers capture `this`, so the fixture must outlive the server that calls them. Both
  // follow one pattern: json_body either gives the typed request or a ready refusal, which is
  // returned before `ran` is raised, so `ran` counts only requests that passed the body checks.
  BodyRefusals() {
    Router router;
    router.add("POST", "/api/v1/conflicts/dismiss", [this](const Request& request) {
      auto body = json_body<model::DismissRequest>(request);
      if (!body) return body.error();
      ran.fetch_add(1);
      // Answers with the path's length, which lets the limit test confirm that a very long path
      // arrived in full without sending it back.
      return Response::json(200, std::to_string(body->path.size()));
    });
    // A second body type with an array in it, so that an error inside a list element, such as
    // "paths[2]", can be provoked.
    router.add("POST", "/api/v1/files/{relationship_id}/copy", [this](const Request& request) {
      auto body = json_body<model::CopyRequest>(request);
      if (!body) return body.error();
      ran.fetch_add(1);
      return Response::json(200, "{}");
    });
    harness = std::make_unique<ServerHarness>(std::move(router));
  }
  // Declared before `harness` on purpose: members are destroyed in reverse order, so the server
  // goes first while the counter its handlers use still exists.
  std::atomic<int> ran{0};
  std::unique_ptr<ServerHarness> harness;
};

TEST_F(BodyRefusals, EachKindHasItsStatusAndText) {
  struct Case {
    std::string path;
    std::string content_type;
    std::string body;
    int status;
    std::string text;
  };
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string mismatch = "Failed to deserialize the JSON body into the target type: ";
  // Text that is not JSON gives 400, and valid JSON of the wrong shape gives 422. Columns count
  // from 1 and point at the last character read: in {"path":null} the null fills columns 9 to 12,
  // so column 12 is reported; in the paths case the 5 is the 19th character. A repeated field is
  // reported at the end of its second name, column 21. The last body is only spaces, so its 413
  // must come from the length, as parsing it would give a 400.
  const std::vector<Case> cases = {
      {"/api/v1/conflicts/dismiss", "text/plain", R"({"path":"/a"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/api/v1/conflicts/dismiss", "application/json", "", 400,
       parse + "EOF while parsing a value at line 1 column 0"},
      {"/api/v1/conflicts/dismiss", "application/json", R"({"path": "/a", "extra": [1,})", 400,
       parse + "extra: expected value at line 1 column 28"},
      {"/api/v1/conflicts/dismiss", "application/json", R"({"path":null})", 422,
       mismatch + "path: invalid type: null, expected a string at line 1 column 12"},
      {"/api/v1/conflicts/dismiss", "application/json", R"({"path": "/a", "path": "/b"})", 422,
       mismatch + "duplicate field `path` at line 1 column 21"},
      {"/api/v1/files/r1/copy", "application/json", R"({"paths":["a","b",5],"destination":"/d"})",
       422,
       mismatch + "paths[2]: invalid type: integer `5`, expected a string at line 1 column 19"},
      {"/api/v1/conflicts/dismiss", "application/json",
       std::string(model::kMaxJsonBodyBytes + 1, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  httplib::Client client("127.0.0.1", harness->port());
  for (const auto& c : cases) {
    auto answer = client.Post(c.path, c.body, c.content_type);
    // The message is cut to 60 characters because one of the bodies is longer than the whole JSON
    // body limit.
    ASSERT_TRUE(answer) << c.body.substr(0, 60);
    EXPECT_EQ(answer->status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(answer->body, c.text) << c.body.substr(0, 60);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  // One check after the loop covers every case: a single request that got past json_body would
  // leave the counter above zero.
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(BodyRefusals, ABodyOfExactlyTheLimitIsRead) {
  std::string body = R"({"path":")";
  // The opening text {"path":" has 9 characters and the closing quote and brace have 2, so the
  // filler is the limit minus 11 and the sum is exactly the limit. The handler answers with the
  // filler's length, not the body's.
  std::size_t filler = model::kMaxJsonBodyBytes - body.size() - 2;
  body += std::string(filler, 'a') + R"("})";
  ASSERT_EQ(body.size(), model::kMaxJsonBodyBytes);
  httplib::Client client("127.0.0.1", harness->port());
  auto answer = client.Post("/api/v1/conflicts/dismiss", body, "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, std::to_string(filler));
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(BodyRefusals, AHugeDeclaredBodyIsRefusedWithoutBeingRead) {
  // 3 GiB announced, a few bytes sent: buffering would never answer.
  std::string raw = exchange(harness->port(),
                             "POST /api/v1/conflicts/dismiss HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/json\r\nContent-Length: 3221225472\r\n"
                             "\r\n{\"path\":");
  // The announced bytes never come, so this status can only result from comparing the
  // Content-Length header with the limit before reading the body.
  EXPECT_EQ(status_line(raw), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(body_of(raw), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(BodyRefusals, AClientThatWaitsForContinueIsToldToSend) {
  RawConnection c(harness->port());
  ASSERT_TRUE(c.send_all(
      "POST /api/v1/conflicts/dismiss HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: 13\r\nExpect: 100-continue\r\n\r\n"));
  // Nothing of the body is sent before the server's go-ahead.
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send_all(R"({"path":"/a"})"));
  // The interim answer was consumed by the previous read, so this text starts with the final
  // status line. The wait ends at the body "2", the length of "/a"; the body sent is exactly the
  // 13 bytes that were declared.
  std::string answer = c.read_until("\r\n\r\n2");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(BodyRefusals, AChunkedBodyIsCutAtTheLimit) {
  std::string request =
      "POST /api/v1/conflicts/dismiss HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Two chunks that together pass the limit by one byte.
  std::size_t half = model::kMaxJsonBodyBytes / 2;
  request += fmt::format("{:x}\r\n{}\r\n", half, std::string(half, ' '));
  request += fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", half + 1, std::string(half + 1, ' '));
  std::string raw = exchange(harness->port(), request);
  EXPECT_EQ(status_line(raw), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(body_of(raw), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(ran.load(), 0);
}

// A route that streams its body reads any length, chunked or not, as it arrives; its digest
// of the bytes shows that every one came, in order.
TEST(HttpServerStreamedBody, ABodyOfAnyLengthPassesToTheHandlerAsItArrives) {
  Router router;
  // Registered with add_streamed, so the handler pulls the body from body_source itself instead of
  // finding it read in advance.
  router.add_streamed("PUT", "/api/v1/files/{relationship_id}/{*path}", [](const Request& request) {
    std::uint64_t length = 0;
    std::uint64_t sum = 0;
    std::string piece(64 * 1024, '\0');
    for (;;) {
      // One read has three outcomes: an error when the body cannot be completed, 0 at its end, or
      // a count of bytes that may be smaller than the buffer. Only the first *got bytes of `piece`
      // belong to this read; the rest may be left from an earlier one.
      auto got = request.body_source->read(piece.data(), piece.size());
      if (!got) return Response::text(500, got.error());
      if (*got == 0) break;
      // The digest depends on order, which a plain sum would not: "ab" gives 97 * 31 + 98 = 3105
      // and "ba" gives 98 * 31 + 97 = 3135. Overflow wraps in the unsigned type identically on
      // both sides, and the cast keeps bytes above 127 from turning negative where char is signed.
      for (std::size_t i = 0; i < *got; ++i) sum = sum * 31 + static_cast<unsigned char>(piece[i]);
      length += *got;
    }
    const auto declared = request.body_source->declared_length();
    return Response::text(
        200, fmt::format("{} {} {}", length, sum, declared ? std::to_string(*declared) : "none"));
  });
  router.add("POST", "/api/v1/conflicts/dismiss", echo("dismiss"));
  ServerHarness harness(std::move(router));
  // More than three times the limit of ordinary routes, and the extra 7 bytes keep the length from
  // being a round multiple of it.
  std::string body(model::kMaxJsonBodyBytes * 3 + 7, '\0');
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // The pattern repeats every 251 bytes. That does not line up with buffers whose size is a
    // power of two, so blocks delivered in the wrong order would change the digest.
    body[i] = static_cast<char>((i * 7) % 251);
    sum = sum * 31 + static_cast<unsigned char>(body[i]);
  }
  httplib::Client client("127.0.0.1", harness.port());
  auto whole = client.Put("/api/v1/files/r/big.bin", body, "application/octet-stream");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, fmt::format("{} {} {}", body.size(), sum, body.size()));

  std::string chunked =
      "PUT /api/v1/files/r/c.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  std::uint64_t hello = 0;
  for (char c : std::string("hello world")) hello = hello * 31 + static_cast<unsigned char>(c);
  // The chunks of 5 and 6 bytes must arrive joined as the 11 bytes of "hello world", without their
  // framing. "none" shows that a chunked body has no declared length.
  EXPECT_EQ(body_of(exchange(harness.port(), chunked)), fmt::format("11 {} none", hello));

  // The body limit of the other routes holds.
  auto json = client.Post("/api/v1/conflicts/dismiss", body, "application/json");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 413);
}

TEST(HttpServerStreamedBody, AClientThatLeavesMidBodyFailsTheHandlersRead) {
  // The handler sets the promise once on whichever path it leaves by; a second set_value would
  // throw. The promise is declared before the harness, so it outlives the server whose handler
  // refers to it.
  std::promise<std::string> seen;
  auto seen_future = seen.get_future();
  Router router;
  router.add_streamed("PUT", "/api/v1/files/{relationship_id}/{*path}",
                      [&seen](const Request& request) {
                        std::string piece(1024, '\0');
                        std::size_t length = 0;
                        for (;;) {
                          auto got = request.body_source->read(piece.data(), piece.size());
                          if (!got) {
                            seen.set_value(fmt::format("{} then failed", length));
                            return Response::text(500, got.error());
                          }
                          if (*got == 0) break;
                          length += *got;
                        }
                        seen.set_value(fmt::format("{} whole", length));
                        return Response::text(200, "ok");
                      });
  ServerHarness harness(std::move(router));
  {
    // The inner scope closes the connection at its end, with 3000 of the 100000 declared bytes
    // sent.
    RawConnection c(harness.port());
    ASSERT_TRUE(c.send_all(
        "PUT /api/v1/files/r/cut.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n"
        "\r\n" +
        std::string(3000, 'x')));
  }
  ASSERT_EQ(seen_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The bytes that did arrive are handed over before the failure is reported, and the early end
  // must appear as an error: a read of 0 would let a handler take the cut body for a whole one.
  EXPECT_EQ(seen_future.get(), "3000 then failed");
}

TEST(HttpServerAccess, HostAndOriginRefusalsStopTheRequestBeforeItsRoute) {
  std::atomic<int> ran{0};
  Router router;
  router.add("POST", "/api/v1/shutdown", [&](const Request&) {
    ran.fetch_add(1);
    return Response::json(200, "{}");
  });
  router.add("GET", "/api/v1/status", [&](const Request&) { return Response::json(200, "{}"); });
  ServerHarness harness(std::move(router));
  std::string port = std::to_string(harness.port());
  struct Case {
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"GET /api/v1/status HTTP/1.1\r\nHost: evil.example:" + port + "\r\n", "403 Forbidden"},
      {"GET /api/v1/status HTTP/1.1\r\nHost: localhost:" + port + "\r\n", "200 OK"},
      {"POST /api/v1/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n",
       "403 Forbidden"},
      {"POST /api/v1/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nOrigin: http://127.0.0.1:1\r\n",
       "403 Forbidden"},
      {"GET /nowhere HTTP/1.1\r\nHost: rebind.example\r\n", "403 Forbidden"},
  };
  for (const auto& c : cases) {
    std::string raw = exchange(harness.port(), c.request + "Connection: close\r\n\r\n");
    EXPECT_EQ(status_line(raw), "HTTP/1.1 " + c.status) << c.request;
    if (c.status.starts_with("403")) {
      EXPECT_TRUE(body_of(raw).starts_with("Forbidden: ")) << raw;
      EXPECT_NE(raw.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
    }
  }
  EXPECT_EQ(ran.load(), 0);
  std::string own = exchange(
      harness.port(), "POST /api/v1/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                          "\r\nOrigin: http://localhost:" + port + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(own), "HTTP/1.1 200 OK");
  EXPECT_EQ(ran.load(), 1);
}

TEST(HttpServerAccess, AnotherUsersProcessIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  std::atomic<int> ran{0};
  Router router;
  router.add("GET", "/api/v1/status", [&](const Request&) {
    ran.fetch_add(1);
    return Response::json(200, "{}");
  });
  ServerHarness harness(std::move(router));
  std::string url = fmt::format("http://127.0.0.1:{}/api/v1/status", harness.port());

  // curl discards the body and prints only the status, so the output is exactly "200". This first
  // call shows that the route works for the server's own user.
  auto own = run_child({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url});
  EXPECT_EQ(own.out, "200");
  EXPECT_EQ(ran.load(), 1);

  // The child drops to uid and gid 65534 before it connects, so its socket belongs to another user
  // although the peer is loopback. Here curl keeps the body and writes the status on a line after
  // it; the unchanged counter shows that the handler was not called.
  auto other = run_child({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl",
                          "-s", "-w", "\n%{http_code}", url});
  EXPECT_EQ(other.out, std::string(kOtherUserRefusal) + "\n403");
  EXPECT_EQ(ran.load(), 1);
}

TEST(HttpServerBind, AddressTexts) {
  // No thread runs this context, so each result, lookup errors included, has to come from bind
  // itself.
  boost::asio::io_context io;
  struct Case {
    std::string address;
    bool ok;
    std::string error_prefix;
  };
  // 70000 is above 65535, the largest port. Names under ".invalid" are reserved never to resolve,
  // and the text after that error's prefix comes from the system's resolver, so only prefixes are
  // compared.
  const std::vector<Case> cases = {
      {"127.0.0.1:0", true, ""},
      {"localhost:0", true, ""},
      {"127.0.0.1:notaport", false, "invalid port value"},
      {"127.0.0.1:70000", false, "invalid port value"},
      {"no-port-here", false, "invalid socket address"},
      {"name.invalid:0", false, "failed to lookup address information: "},
  };
  for (const auto& c : cases) {
    auto bound = HttpServer::bind(io, c.address);
    EXPECT_EQ(bound.has_value(), c.ok) << c.address;
    if (bound) {
      // The texts ask for port 0, which lets the system choose; port() must report the chosen one.
      EXPECT_NE((*bound)->port(), 0);
      EXPECT_TRUE((*bound)->loopback());
      EXPECT_TRUE((*bound)->local_address().ends_with(":" + std::to_string((*bound)->port())));
    } else {
      EXPECT_TRUE(bound.error().starts_with(c.error_prefix)) << c.address << ": " << bound.error();
    }
  }
  auto first = HttpServer::bind(io, "127.0.0.1:0");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->local_address(), fmt::format("127.0.0.1:{}", (*first)->port()));
  // `first` is still alive and holds the port. On Linux SO_REUSEADDR does not let a second socket
  // take over a port on which another one listens, so this bind fails.
  auto taken = HttpServer::bind(io, fmt::format("127.0.0.1:{}", (*first)->port()));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Address already in use");

  auto v6 = HttpServer::bind(io, "[::1]:0");
  // A machine may have no IPv6 loopback, so a failed bind is accepted here.
  if (v6) {
    EXPECT_EQ((*v6)->local_address(), fmt::format("[::1]:{}", (*v6)->port()));
  }
}

TEST(HttpServerBind, NonLoopbackBindIsLoggedAsAWarning) {
  boost::asio::io_context io;
  logging::CaptureLines capture;
  // The loopback bind has to come first: the capture keeps its lines, so a warning from the other
  // bind would already be there when its absence is checked.
  auto loopback = HttpServer::bind(io, "127.0.0.1:0");
  ASSERT_TRUE(loopback);
  EXPECT_FALSE(capture.contains(logging::Level::kWarn, "zelkon_client", "not a loopback"));
  auto any = HttpServer::bind(io, "0.0.0.0:0");
  ASSERT_TRUE(any);
  EXPECT_FALSE((*any)->loopback());
  EXPECT_TRUE(capture.contains(logging::Level::kWarn, "zelkon_client", "not a loopback address"));
}

// An IPv4 address of this machine that is not loopback, or nothing (a machine or container
// with a loopback interface only).
std::optional<std::string> own_network_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* at = list; at != nullptr && !found; at = at->ifa_next) {
    // getifaddrs may list an interface without an address, so the null check comes before the
    // family is read. The family check is what makes the cast to sockaddr_in below valid.
    if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
    if ((at->ifa_flags & IFF_UP) == 0 || (at->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
    // The optional stores its own copy of the characters, so the result stays valid once the list
    // is freed and the buffer has gone out of scope.
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Off loopback the whole API is open to the network: a caller from another machine must give
// the token made at start, in any of its three forms; a loopback caller of the same server
// is not asked for it.
TEST(HttpServerAccess, CallersFromOtherMachinesNeedTheToken) {
  auto address = own_network_address();
  if (!address) GTEST_SKIP() << "this machine has no non-loopback IPv4 address to connect to";
  const std::string token = "5f0c6a8de2b1947a3c08d1e6b5f2a7c9";
  Router router;
  router.add("GET", "/api/v1/status", echo("status"));
  router.add("POST", "/api/v1/sync/pause-all", echo("pause_all"));
  // Bound to all interfaces, one server can be reached both through loopback and through the
  // machine's network address, so the two kinds of caller are compared under the same token.
  ServerHarness harness(std::move(router), {.network_token = token}, "0.0.0.0:0");
  // Connecting to the machine's own network address makes the server see that address as the peer,
  // which stands in for a caller elsewhere on the network.
  httplib::Client lan(*address, harness.port());
  httplib::Client local("127.0.0.1", harness.port());
  const std::string cookie = token_cookie_name(harness.port()) + "=" + token;

  struct Case {
    std::string name;
    // A reference, because the client cannot be copied; it also lets Get be called through a const
    // Case.
    httplib::Client& client;
    std::string target;
    httplib::Headers headers;
    int status;
  };
  // The cookie's name includes the port, so the right token under the name for the next port is
  // not accepted. A loopback caller with a foreign Host gets 401 here, where the server of the
  // Host and Origin test answers 403, and the token lets it in.
  const Case cases[] = {
      {"no token", lan, "/api/v1/status", {}, 401},
      {"a wrong token", lan, "/api/v1/status", {{"Authorization", "Bearer nope"}}, 401},
      {"a forged Host alone", lan, "/api/v1/status", {{"Host", "127.0.0.1"}}, 401},
      {"a token of another port",
       lan,
       "/api/v1/status",
       {{"Cookie", token_cookie_name(harness.port() + 1) + "=" + token}},
       401},
      {"the bearer token", lan, "/api/v1/status", {{"Authorization", "Bearer " + token}}, 200},
      {"the cookie", lan, "/api/v1/status", {{"Cookie", cookie}}, 200},
      {"the query", lan, "/api/v1/status?token=" + token, {}, 200},
      {"loopback, no token", local, "/api/v1/status", {}, 200},
      // A page of another site whose name resolves to this machine (DNS rebinding).
      {"loopback, a foreign Host", local, "/api/v1/status", {{"Host", "rebound.example"}}, 401},
      {"loopback, a foreign Host and the token",
       local,
       "/api/v1/status",
       {{"Host", "rebound.example"}, {"Authorization", "Bearer " + token}},
       200},
  };
  for (const auto& c : cases) {
    auto answer = c.client.Get(c.target, c.headers);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(answer->body, kTokenRefusal) << c.name;
      EXPECT_EQ(answer->get_header_value("WWW-Authenticate"), "Bearer") << c.name;
    }
  }
  auto refused = lan.Post("/api/v1/sync/pause-all", "", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401) << "nothing changes without the token";

  // The printed address carries the token in its query: the answer keeps it in a cookie for
  // the page's later requests, which scripts cannot read and other sites cannot send.
  auto opened = lan.Get("/api/v1/status?token=" + token);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->get_header_value("Set-Cookie"), token_cookie(token, harness.port()));
  // A client that sends the header can send it again by itself, so only the query form is turned
  // into a cookie.
  auto by_header = lan.Get("/api/v1/status", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(by_header);
  EXPECT_FALSE(by_header->has_header("Set-Cookie"));
}

// A server given no token at all refuses every caller from another machine.
TEST(HttpServerAccess, WithoutATokenOtherMachinesAreRefused) {
  auto address = own_network_address();
  if (!address) GTEST_SKIP() << "this machine has no non-loopback IPv4 address to connect to";
  Router router;
  router.add("GET", "/api/v1/status", echo("status"));
  // The default options configure no token, so there is nothing a caller from the network could
  // present to be let in.
  ServerHarness harness(std::move(router), {}, "0.0.0.0:0");
  httplib::Client lan(*address, harness.port());
  for (const auto& headers : {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer "}}}) {
    auto answer = lan.Get("/api/v1/status?token=", headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
  }
}

// Needs an open descriptor: on failure fcntl returns -1, whose bits are all set, and the result
// would be true.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(HttpServerBind, ListenerAndAcceptedSocketsAreCloseOnExec) {
  Router router;
  router.add("GET", "/x", echo("x"));
  ServerHarness harness(std::move(router));
  RawConnection c(harness.port());
  ASSERT_TRUE(c.send_all("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  c.read_until("\r\n\r\nx");  // answered: the server holds its end of the connection

  int ours = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // The entries "." and ".." become 0 through atoi and are skipped with the standard streams;
    // getsockname fails for descriptors that are not sockets.
    if (fd <= 2 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.ss_family != AF_INET) continue;
    // Client and server share this process, so both ends are in the list. The listener and the
    // accepted socket have the server's port as their local one, while the client's end has a port
    // of its own and is left out; hence the expected count of 2.
    if (ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port) != harness.port()) continue;
    ++ours;  // the listener, or the server's end of our connection
    EXPECT_TRUE(close_on_exec(fd)) << "descriptor " << fd;
  }
  ::closedir(dir);
  EXPECT_EQ(ours, 2);
}

TEST(HttpServerShutdown, FinishesAnswersInProgressAndClosesIdleConnections) {
  std::latch release(1);
  std::atomic<bool> entered{false};
  Router router;
  router.add("POST", "/slow", [&](const Request&) {
    entered = true;
    release.wait();
    return Response::text(200, "finished");
  });
  router.add("GET", "/x", echo("x"));
  ServerHarness harness(std::move(router));

  RawConnection idle(harness.port());
  ASSERT_TRUE(idle.send_all("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // Reading the answer to its end makes this connection idle, not one whose request is still being
  // read, and leaves nothing unread for the check after shutdown.
  idle.read_until("\r\n\r\nx");

  RawConnection busy(harness.port());
  ASSERT_TRUE(busy.send_all("POST /slow HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"));
  // Waits up to 1000 * 5 ms = 5 s for the handler to start. Shutdown closes requests that are
  // still being read, so calling it earlier could drop this one instead of finishing it.
  for (int i = 0; i < 1000 && !entered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(entered);

  harness.server().shutdown();
  // The idle connection is closed at once.
  EXPECT_EQ(idle.read_to_end(), "");
  EXPECT_FALSE(idle.timed_out);
  // Serving cannot have finished while an answer is still owed.
  EXPECT_FALSE(harness.wait_finished(std::chrono::milliseconds(50)));
  release.count_down();
  // Reading to the end returns only when the server closes, so this covers both the finished
  // answer and the close that follows it.
  std::string answer = busy.read_to_end();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_EQ(body_of(answer), "finished");
  EXPECT_TRUE(harness.wait_finished(std::chrono::seconds(5)));
  // Nothing listens any more.
  RawConnection late(harness.port());
  EXPECT_FALSE(late.connected());
}

TEST(HttpServerShutdown, RunReturnsWhenShutdownCameFirst) {
  boost::asio::io_context io;
  // Keeps io.run() from returning while there is nothing to do; without it the runner could end
  // before the server posts any work.
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto bound = HttpServer::bind(io, "127.0.0.1:0");
  ASSERT_TRUE(bound);
  (*bound)->shutdown();
  // run() blocks this thread while `runner` drives the context. The earlier shutdown() must be
  // remembered, or this call would not return.
  auto result = (*bound)->run(Router{});
  EXPECT_TRUE(result.has_value());
  // The order matters: the server goes before the context, and the guard must be released before
  // the join, since io.run() does not return while it is held.
  bound->reset();
  guard.reset();
  runner.join();
}

TEST(HttpServerShutdown, DestroyingTheServerDoesNotWaitForABlockedHandler) {
  // Held by pointer so that the test can destroy the context before its own end, while the handler
  // is still blocked.
  auto io_owner = std::make_unique<boost::asio::io_context>();
  boost::asio::io_context& io = *io_owner;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // Shared with the handler: the handler thread may outlive this test's frame for a moment.
  auto release = std::make_shared<std::latch>(1);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  Router router;
  router.add("GET", "/blocked", [release, entered](const Request&) {
    *entered = true;
    release->wait();  // a remote that never answers
    return Response::text(200, "late");
  });
  ServerOptions options;
  // Shortens the wait for running handlers from the default 2 s, as this handler cannot finish
  // until the test releases it.
  options.handler_join_limit = std::chrono::milliseconds(100);
  auto bound = HttpServer::bind(io, "127.0.0.1:0", options);
  ASSERT_TRUE(bound);
  (*bound)->serve(std::move(router), nullptr);
  RawConnection c((*bound)->port());
  ASSERT_TRUE(c.send_all("GET /blocked HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  for (int i = 0; i < 1000 && !*entered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(*entered);

  bound->reset();  // returns although the handler still runs
  // Its connection is closed without an answer instead of waiting for one.
  EXPECT_EQ(c.read_to_end(), "");
  EXPECT_FALSE(c.timed_out);
  // The runner has to be joined before the context is destroyed below, because no thread may still
  // be inside io.run() then.
  guard.reset();
  runner.join();
  // The handler ends after the io_context is gone, as it may when the client quits: what
  // its task held must not reach into the destroyed context.
  io_owner.reset();
  release->count_down();
  // The router's copy of the handler holds `release` until the task is destroyed.
  for (int i = 0; i < 1000 && release.use_count() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(release.use_count(), 1);
}

TEST(HttpServerLimits, CapsOnConnectionsAndBufferedBodiesAnswer503) {
  Router router;
  router.add("GET", "/x", echo("x"));
  router.add("POST", "/x", echo("x"));
  ServerOptions options;
  options.max_connections = 2;
  options.body_budget_bytes = 100;
  ServerHarness harness(std::move(router), options);
  RawConnection a(harness.port());
  RawConnection b(harness.port());
  // Both connections are answered and stay open, so the limit of 2 is certainly reached before the
  // third one connects.
  for (auto* c : {&a, &b}) {
    ASSERT_TRUE(c->send_all("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(status_line(c->read_until("\r\n\r\nx")), "HTTP/1.1 200 OK");
  }
  // A third open connection is told why and closed; it never holds a descriptor for long.
  std::string third = exchange(harness.port(), "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(status_line(third), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body_of(third), "Service Unavailable: too many open connections");

  // A body larger than what all bodies together may hold is not read at all.
  ASSERT_TRUE(a.send_all("POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 101\r\n\r\n"));
  // The declared 101 bytes exceed the budget of 100 and none of them is sent, so the refusal rests
  // on the header alone. The wait ends at a word of the refusal's text.
  EXPECT_EQ(status_line(a.read_until("progress")), "HTTP/1.1 503 Service Unavailable");
  // One within it is.
  ASSERT_TRUE(b.send_all("POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n" +
                         std::string(100, 'b')));
  // 100 bytes fit the budget exactly, which also shows that the refused request left none of it
  // reserved. The existing connection is reused, as a new one could run into the connection limit.
  EXPECT_EQ(status_line(b.read_until("\r\n\r\nx")), "HTTP/1.1 200 OK");
}

TEST(HttpServerLimits, SlowAndIdlePeersAreClosedAfterTheirLimits) {
  Router router;
  router.add("GET", "/x", echo("x"));
  router.add("POST", "/x", echo("x"));
  ServerOptions options;
  options.header_timeout = std::chrono::milliseconds(200);
  options.stall_timeout = std::chrono::milliseconds(200);
  options.idle_timeout = std::chrono::milliseconds(200);
  ServerHarness harness(std::move(router), options);
  // Each peer stops at a different stage: this one within its headers, the next after 2 of 9 body
  // bytes, and the last after a complete answer. They meet the header, stall and idle limits in
  // that order.
  RawConnection half_head(harness.port());
  ASSERT_TRUE(half_head.send_all("GET /x HTTP/1.1\r\nHo"));
  RawConnection half_body(harness.port());
  ASSERT_TRUE(
      half_body.send_all("POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9\r\n\r\nab"));
  RawConnection idle(harness.port());
  ASSERT_TRUE(idle.send_all("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(status_line(idle.read_until("\r\n\r\nx")), "HTTP/1.1 200 OK");
  for (auto* c : {&half_head, &half_body, &idle}) {
    // The server closes without sending an error answer, so nothing is left to read. The timed_out
    // check tells that close apart from a read that merely gave up.
    EXPECT_EQ(c->read_to_end(), "");
    EXPECT_FALSE(c->timed_out);
  }
}

}  // namespace
}  // namespace zelkon::api

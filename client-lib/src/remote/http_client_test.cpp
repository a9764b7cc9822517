// Tests of the libcurl client over loopback HTTP and HTTPS: streamed bodies, limits,
// cancellation, redirects, schemes, proxies and certificates from SSL_CERT_FILE.
#include "remote/http_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <new>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/loopback_server_test_util.h"

namespace zelkon::remote {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

// The result is 1,048,576 bytes in which byte i is 'a' + i % 26, so byte 26 is 'a' again and byte
// 27 is 'b'. Since 26 divides no power of two, a lost or repeated block of such a size shifts the
// letters after it: a block of 16,384 bytes is 4 letters off.
std::string big_body() {
  std::string body(1 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

// Each test gets its own client and server. The server is built but not started: a test adds its
// handlers, calls start(), and only then builds URLs. The client has the default options, hence no
// time limits except those a test puts on its request.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = HttpClient::create();
    // A fatal failure in SetUp skips the test body, so the tests use the client without checking
    // it.
    ASSERT_TRUE(made.has_value());
    client = *made;
    // The process id keeps test processes that run side by side out of each other's files; tests
    // within one process run in turn, and TearDown empties the place between them.
    dir = std::filesystem::temp_directory_path() /
          fmt::format("zelkon-http-{}-{}", ::getpid(),
                      ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Valid only after server.start(): the port in the URL is 0 until the server is bound.
  HttpRequest get(std::string path) {
    HttpRequest r;
    r.url = server.url() + path;
    return r;
  }

  // Declared first, so the proxy variables are cleared before the server and client exist and
  // restored after both are gone.
  testing::NoProxyEnv no_proxy;
  LoopbackServer server;
  std::shared_ptr<HttpClient> client;
  std::filesystem::path dir;
};

TEST_F(HttpClientTest, DownloadStreamsASuccessBodyToTheSinkAndKeepsErrorBodies) {
  const std::string body = big_body();
  server.http().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.http().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such file", "text/plain");
  });
  server.start();

  std::string streamed;
  // Counts the sink's calls: more than one shows that the body was passed on as it came in, not
  // collected and handed over at the end.
  std::size_t chunks = 0;
  auto request = get("/big");
  request.body_sink = [&](std::string_view chunk) {
    streamed.append(chunk);
    ++chunks;
    return true;
  };
  auto answer = client->perform(request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body.empty());
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both megabyte strings on a
  // mismatch.
  EXPECT_TRUE(streamed == body);
  EXPECT_GT(chunks, 1u);
  EXPECT_EQ(answer->header("CONTENT-TYPE").value_or(""), "application/octet-stream");

  // Emptied so that whatever it holds after the next request can only come from the 404 answer.
  // The sink stays set on the request.
  streamed.clear();
  request.url = server.url() + "/missing";
  answer = client->perform(request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "no such file");
  EXPECT_TRUE(streamed.empty());
}

TEST_F(HttpClientTest, DownloadToADescriptorAndASinkThatFailsEndsTheTransfer) {
  const std::string body = big_body();
  server.http().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.start();

  auto path = dir / "out.bin";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto request = get("/big");
  request.body_sink = fd_body_sink(fd);
  auto answer = client->perform(request);
  ::close(fd);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // Read back by path once the descriptor is closed, so the check covers what reached the file and
  // not just what the sink was given.
  std::ifstream in(path, std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written.size(), body.size());
  EXPECT_TRUE(written == body);

  // A sink that refuses its first chunk: the server's answer is a sound 200, yet the caller must
  // get an error and no response.
  request.body_sink = [](std::string_view) { return false; };
  auto refused = client->perform(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::kBody);
}

TEST_F(HttpClientTest, AnswersReadWholeAreBoundedAndCallbacksNeverThrowIntoLibcurl) {
  const std::string body = big_body();
  server.http().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.start();

  auto request = get("/big");
  // The limit is inclusive. With a body of 1,048,576 bytes, a limit of 1,048,575 fails the
  // request, while the exact size below lets it through.
  request.max_body_bytes = body.size() - 1;
  auto refused = client->perform(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::kBody);
  EXPECT_THAT(refused.error().message,
              ::testing::HasSubstr(fmt::format("larger than {} bytes", body.size() - 1)));
  request.max_body_bytes = body.size();
  ASSERT_TRUE(client->perform(request).has_value());

  // A sink that runs out of memory fails the transfer; the exception stays on this side.
  request.body_sink = [](std::string_view) -> bool { throw std::bad_alloc(); };
  // libcurl is C code, which an exception must not unwind through. The throw ends in the same kind
  // as a sink returning false, so the message is what tells the two apart.
  auto thrown = client->perform(request);
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind, HttpError::Kind::kBody);
  EXPECT_THAT(thrown.error().message, ::testing::HasSubstr("could not be handled"));
}

TEST_F(HttpClientTest, UploadStreamsAFileWithItsLengthAndHeaders) {
  server.http().Put("/files/up.bin", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    // The server echoes the length the client announced, so the answer's body can be checked
    // against the file size. A chunked upload has no Content-Length and would fail that check.
    res.set_content(req.get_header_value("Content-Length"), "text/plain");
  });
  server.start();
  // The four extra bytes make 1,048,580, so reading in blocks of a power of two, such as 16,384,
  // ends with a short read that must be sent too.
  const std::string content = big_body() + "tail";
  auto path = dir / "up.bin";
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // upload opens the file.
  std::ofstream(path, std::ios::binary) << content;

  HttpRequest request;
  request.method = HttpMethod::kPut;
  request.url = server.url() + "/files/up.bin";
  request.body_file = path;
  request.headers.push_back({"Content-Type", "application/octet-stream"});
  request.connect_timeout = 2s;
  request.stall_limit = 5s;
  auto answer = client->perform(request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, std::to_string(content.size()));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body.size(), content.size());
  EXPECT_TRUE(seen[0].body == content);
  EXPECT_EQ(seen[0].content_type.value_or(""), "application/octet-stream");

  // The path is opened during perform, so a missing file shows up there, as a request that could
  // not be built and not as a failed transfer.
  request.body_file = dir / "does-not-exist";
  auto missing = client->perform(request);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, HttpError::Kind::kBuild);
}

TEST_F(HttpClientTest, JsonBodiesCarryTheirTypeAndBodilessWritesSendNoFormType) {
  server.http().Post("/j",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.http().Put("/p",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.start();
  auto answer =
      client->perform(HttpRequest::json(HttpMethod::kPost, server.url() + "/j", R"({"a":1})"));
  ASSERT_TRUE(answer.has_value());
  // A PUT with neither body nor headers. libcurl adds a form content type of its own to some
  // requests with a body, and the last check makes sure none is sent here.
  HttpRequest put;
  put.method = HttpMethod::kPut;
  put.url = server.url() + "/p";
  ASSERT_TRUE(client->perform(put).has_value());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].content_type.value_or(""), "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_FALSE(seen[1].content_type.has_value());
}

TEST_F(HttpClientTest, LimitsEndSlowAndStalledTransfers) {
  server.http().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Far longer than the 200 ms limit, so the client must give up first. The fixture's server
    // releases the handler when it stops, so the test does not last the full 10 s.
    server.hold(10s);
    res.set_content("late", "text/plain");
  });
  server.http().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    // Chunked, so that the head and five bytes go out before the silence. The stall therefore
    // begins in the middle of a body, unlike /slow, which sends nothing at all.
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      server.hold(10s);
      sink.done();
      return true;
    });
  });
  server.start();

  auto slow = get("/slow");
  slow.timeout = 200ms;
  auto timed_out = client->perform(slow);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().is_timeout()) << timed_out.error().message;

  auto stall = get("/stall");
  stall.timeout = 0ms;  // none: only the stall limit applies
  stall.stall_limit = 200ms;
  std::string got;
  // A failed transfer returns no response, so the sink is the one place to see that "first"
  // arrived before the stall.
  stall.body_sink = [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  auto stalled = client->perform(stall);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().is_timeout());
  // The whole-request limit and the stall limit share one error kind; the wording shows which of
  // them fired.
  EXPECT_NE(stalled.error().message.find("stalled"), std::string::npos);
  EXPECT_EQ(got, "first");

  // The head is enough when the body is not wanted, however long the body takes.
  auto head_only = get("/stall");
  // No limit is set here. A client that read on would get "first" once the 10 s hold ended, and
  // the check for an empty body would fail.
  head_only.stop_after_head = true;
  auto head = client->perform(head_only);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST_F(HttpClientTest, CancellingEndsATransferInFlight) {
  // Atomic because a server thread sets it while the test thread polls it.
  std::atomic<bool> arrived = false;
  server.http().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    arrived = true;
    server.hold(10s);
    res.set_content("late", "text/plain");
  });
  server.start();
  CancelToken cancel;
  auto request = get("/hang");
  // The request holds a copy that shares its flag with the local token, so cancelling the local
  // one reaches the running transfer.
  request.cancel = cancel;
  // A default-made expected would already count as a success; the optional keeps "perform never
  // returned" apart from that. The caller thread writes it and the test reads it only after the
  // join.
  std::optional<std::expected<HttpResponse, HttpError>> result;
  std::thread caller([&] { result = client->perform(request); });
  // Waits until the handler runs, so that the cancellation meets a transfer already waiting for
  // its answer. It is no ASSERT, since returning here would destroy a joinable thread and end the
  // process.
  EXPECT_TRUE(test_support::eventually([&] { return arrived.load(); }));
  cancel.cancel();
  caller.join();  // would wait for the server's 10 s without the cancellation
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, HttpError::Kind::kCancelled);
}

TEST_F(HttpClientTest, ConnectionFailuresAndBadRequestsAreClassified) {
  HttpRequest refused;
  refused.url = fmt::format("http://127.0.0.1:{}/x", testing::closed_port());
  auto a = client->perform(refused);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind, HttpError::Kind::kConnect);
  // The message names the URL, so a log line tells which request failed.
  EXPECT_NE(a.error().message.find(refused.url), std::string::npos);

  // Three schemes other than http and https, then an http URL whose IPv6 bracket is never closed.
  for (std::string url :
       {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://h/", "http://[zz/"}) {
    HttpRequest bad;
    bad.url = url;
    auto b = client->perform(bad);
    ASSERT_FALSE(b.has_value()) << url;
    EXPECT_EQ(b.error().kind, HttpError::Kind::kBuild) << url;
  }

  HttpRequest injected;
  injected.url = "http://127.0.0.1:1/";
  // Sent as it is, the line break would end the Authorization line and make X-Evil a header of its
  // own. The expected kind is kBuild and not kConnect, so the refusal has to come before any
  // connection attempt.
  injected.headers.push_back({"Authorization", "Bearer x\r\nX-Evil: 1"});
  auto c = client->perform(injected);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, HttpError::Kind::kBuild);
}

TEST_F(HttpClientTest, RedirectsKeepAuthorizationOnTheSameHostOnlyAndNeverLeaveHttp) {
  LoopbackServer other;
  other.http().Get("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("elsewhere", "text/plain");
  });
  // Another loopback address, so libcurl sees a different host although both servers run on one
  // machine.
  other.start("127.0.0.2");
  server.http().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url() + "/landing", 307);
  });
  server.http().Get("/here", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final", 302);
  });
  server.http().Get("/final", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("home", "text/plain");
  });
  server.http().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd", 302);
  });
  server.http().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/loop", 302);
  });
  server.start();

  auto request = get("/away");
  request.headers.push_back({"Authorization", "Bearer secret"});
  auto away = client->perform(request);
  ASSERT_TRUE(away.has_value()) << away.error().message;
  EXPECT_EQ(away->body, "elsewhere");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].authorization.has_value());

  request.url = server.url() + "/here";
  auto here = client->perform(request);
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(here->body, "home");
  // Each hop is recorded as a request, so the last entry is the redirect's target and the one
  // before it is /here.
  EXPECT_EQ(server.requests().back().path, "/final");
  EXPECT_EQ(server.requests().back().authorization.value_or(""), "Bearer secret");

  // Asked for directly, a file URL is a kBuild error; reached through a redirect, it is kRedirect,
  // because the first request was valid.
  auto file = client->perform(get("/file"));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind, HttpError::Kind::kRedirect);

  // Each answer points back to /loop, so no final answer ever comes and the limit on redirects has
  // to end it.
  auto loop = client->perform(get("/loop"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().kind, HttpError::Kind::kRedirect);
}

TEST_F(HttpClientTest, TlsTrustsTheCertificateNamedBySslCertFile) {
  auto cert = (dir / "cert.pem").string();
  auto key = (dir / "key.pem").string();
  ASSERT_TRUE(testing::make_self_signed_certificate(cert, key));
  LoopbackServer tls(cert, key);
  tls.http().Get("/system/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  tls.start();
  HttpRequest request;
  request.url = tls.url() + "/system/health";
  {
    // The client was made in SetUp, before this variable was set, so the setting has to be picked
    // up per request and not once at creation.
    testing::ScopedEnv trust("SSL_CERT_FILE", cert);
    auto answer = client->perform(request);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->body, "ok");
  }
  {
    // Another certificate as the only trusted one: the server's is refused.
    auto other_cert = (dir / "other.pem").string();
    // This certificate has the same subject and host names but another key, so the refusal comes
    // from trust and not from a name mismatch. The test server closes each connection after one
    // request, so the second request needs a new handshake.
    ASSERT_TRUE(testing::make_self_signed_certificate(other_cert, (dir / "other.key").string()));
    testing::ScopedEnv trust("SSL_CERT_FILE", other_cert);
    auto answer = client->perform(request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, HttpError::Kind::kConnect) << answer.error().message;
  }
}

TEST(ProxyOverrideTest, UpperCaseHttpProxyLoopbackBypassAndCgiGuard) {
  // A name absent from env counts as unset. In want, nullopt leaves the choice to libcurl, while
  // an empty string means no proxy at all.
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"http://example.com/x", {{"HTTP_PROXY", "http://p:1"}}, "http://p:1"},
      {"http://example.com/x",
       {{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://q:2"}},
       std::nullopt},  // libcurl uses the lower-case one itself
      {"http://example.com/x",
       {{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}},
       std::nullopt},
      {"https://example.com/x", {{"HTTP_PROXY", "http://p:1"}}, std::nullopt},
      {"http://example.com/x", {}, std::nullopt},
      {"http://127.0.0.1:8080/x", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"https://127.9.0.3/x", {}, ""},
      {"http://localhost/x", {}, ""},
      {"http://a.localhost/x", {}, ""},
      {"http://[::1]:80/x", {}, ""},
      {"http://128.0.0.1/x", {{"HTTP_PROXY", "http://p:1"}}, "http://p:1"},
      {"http://localhost.example.com/", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Stands in for the environment, with nullptr for an unset name as getenv gives. The returned
    // pointer belongs to the case's map, which outlives the call.
    auto got = proxy_override(c.url, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(HttpClientTest, UpperCaseHttpProxyIsUsedAndLoopbackGoesDirect) {
  LoopbackServer proxy;
  // Matches everything, because a request sent to a proxy carries the whole URL in its request
  // line and not just the path.
  proxy.http().Get(R"(.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  server.http().Get("/direct", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  server.start();
  // The fixture has cleared the lower-case name, so libcurl alone would find no proxy for an http
  // URL.
  testing::ScopedEnv env("HTTP_PROXY", proxy.url());

  HttpRequest remote;
  // Names under .invalid never resolve, so an answer can only come through the proxy, which is
  // handed the name as it is.
  remote.url = "http://zelkon-proxy-test.invalid/ping";
  auto via = client->perform(remote);
  ASSERT_TRUE(via.has_value()) << via.error().message;
  EXPECT_EQ(via->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);

  auto direct = client->perform(get("/direct"));
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(direct->body, "direct");
  // Still the one request from before: HTTP_PROXY is set here too, yet the loopback request did
  // not pass through the proxy.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace zelkon::remote

// The remote client and the health probe against the stand-in remote server over HTTPS, with
// its certificate trusted through SSL_CERT_FILE.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fake_remote.h"
#include "health/connection_probe.h"
#include "remote/loopback_server_test_util.h"
#include "remote/remote_client.h"
#include "remote/remote_errors.h"
#include "tls_certificate.h"

namespace zelkon::remote {
namespace {

using namespace std::chrono_literals;

// Each test gets its own HTTPS server, certificate, client and empty JwtCache. SetUp runs in a
// fixed order: the directory must exist before the certificate is written, and the certificate
// paths are needed for both the trust variable and the server.
class FakeRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart. Tests in one process share the path, so
    // leftovers are removed before it is used.
    dir = std::filesystem::temp_directory_path() / fmt::format("zelkon-r1-fake-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "root");
    auto tls = fake_remote::write_self_signed_certificate(dir);
    ASSERT_TRUE(tls.has_value()) << tls.error();
    // Held in an optional because the certificate's path is known only now. It is set before the
    // HTTP client is created, so the variable is already in place for it.
    trust.emplace("SSL_CERT_FILE", tls->cert_file.string());
    auto started = fake_remote::FakeRemote::start({.root = dir / "root",
                                                   .api_key = "the-key",
                                                   .tls_cert_file = tls->cert_file,
                                                   .tls_key_file = tls->key_file});
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    http = *HttpClient::create({.timeout = kSharedClientTimeout});
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a failed ASSERT in SetUp, and then server may still be
    // null.
    if (server) server->stop();
    std::filesystem::remove_all(dir);
  }

  // auth_type is not set here. The tests that count token exchanges rely on its default being
  // kApiKey, since RemoteClient ignores the key otherwise.
  model::RemoteConnection connection(std::string key) {
    model::RemoteConnection c;
    c.id = "fake";
    c.name = "fake";
    c.url = server->base_url();
    c.api_key = std::move(key);
    return c;
  }

  testing::NoProxyEnv no_proxy;
  std::optional<testing::ScopedEnv> trust;
  std::filesystem::path dir;
  std::unique_ptr<fake_remote::FakeRemote> server;
  std::shared_ptr<HttpClient> http;
  JwtCache cache;
};

TEST_F(FakeRemoteTest, TokenIsReusedAndRenewedOnceAfterRevocation) {
  ASSERT_TRUE(server->base_url().starts_with("https://"));
  RemoteClient client(connection("the-key"), http, cache.get("fake"));
  const std::string url = client.base_url() + "/versions/snapshots";
  ASSERT_TRUE(client.request_json("fetch_snapshots", url).has_value());
  ASSERT_TRUE(client.request_json("fetch_snapshots", url).has_value());
  EXPECT_EQ(server->tokens_issued(), 1u);

  // The client's slot still holds the first token after this. The third call therefore gets a 401,
  // empties the slot, exchanges again and resends.
  server->revoke_tokens();
  auto renewed = client.request_json("fetch_snapshots", url);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().text();
  EXPECT_EQ(server->tokens_issued(), 2u);
  auto gets = server->requests_to("GET", "/versions/snapshots");
  // Two GETs come from the first two calls and two from the third, so gets[2] carries the revoked
  // token and gets[3] the renewed one.
  ASSERT_EQ(gets.size(), 4u);
  EXPECT_NE(gets[2].header("authorization"), gets[3].header("authorization"));
  for (const auto& r : server->requests_to("POST", "/auth/token"))
    EXPECT_EQ(r.body, R"({"api_key":"the-key","include_refresh":false})");
}

TEST_F(FakeRemoteTest, RefusedKeyEndsWithTheSecond401) {
  // The exchange is refused, so the key itself goes out as the bearer value and gets a 401. The
  // resend goes through the same steps, hence two POSTs and two GETs.
  RemoteClient client(connection("wrong"), http, cache.get("fake"));
  auto answer = client.request_json("fetch_snapshots", client.base_url() + "/versions/snapshots");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text(), "server error: fetch_snapshots returned HTTP 401 Unauthorized");
  EXPECT_EQ(server->requests_to("POST", "/auth/token").size(), 2u);
  EXPECT_EQ(server->requests_to("GET", "/versions/snapshots").size(), 2u);
}

TEST_F(FakeRemoteTest, ScriptedFailuresMapToUpstreamErrors) {
  // A 503 is neither a transport error nor a 401, so send hands it back after one try, and
  // upstream_status_error turns status and body into the text.
  server->queue_status({"GET", "/files/docs"}, 503, "engine is resting");
  RemoteClient client(connection("the-key"), http, cache.get("fake"));
  HttpRequest request;
  request.url = client.base_url() + "/files/docs";
  auto answer = client.send(request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(upstream_status_error(answer->status, answer->body, "/docs").text(),
            "upstream server error (HTTP 503): engine failed for /docs: engine is resting");
}

TEST_F(FakeRemoteTest, HealthProbeOverTlsAndASlowServer) {
  // The probe sends the API key directly as the bearer value and does not exchange it, so the
  // count of issued tokens stays at zero.
  auto ok = health::test_connection(connection("the-key"), 5s);
  EXPECT_EQ(ok.message, "connected (HTTP 200)");
  auto probe = server->requests_to("GET", "/system/health");
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].header("authorization"), "Bearer the-key");
  EXPECT_EQ(server->tokens_issued(), 0u);

  // The delay is ten times the 200ms limit, so the probe must end by its timeout, and it then
  // reports no latency.
  server->set_delay({"GET", "/system/health"}, 2s);
  auto late = health::test_connection(connection("the-key"), 200ms);
  EXPECT_EQ(late.message, "connection timed out (200ms)");
  EXPECT_FALSE(late.latency_ms.has_value());
  server->set_delay({"GET", "/system/health"}, 0ms);
}

}  // namespace
}  // namespace zelkon::remote

// Tests of RemoteClient against a loopback server: token exchange and caching, the one resend
// after a 401, token answers that cannot be used, JSON calls and the portal token.
#include "remote/remote_client.h"

#include <atomic>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "remote/loopback_server_test_util.h"

namespace zelkon::remote {
namespace {

using logging::Level;
using testing::LoopbackServer;

// A remote server that issues "jwt-N" for the key "good-key" and accepts only the tokens it
// issued since the last revocation.
class RemoteClientTest : public ::testing::Test {
 protected:
  // The route handlers run on the server's threads while the test body runs on its own, so the
  // handlers and revoke lock the mutex around `valid`. The log filter is lowered to debug because
  // one test looks for the debug line of the resend; TearDown sets it back to info.
  void SetUp() override {
    logging::set_filter("debug");
    server.http().Post("/auth/token", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      // A scripted answer skips the key check and adds nothing to `valid`, so a token given this
      // way is not accepted by the guarded routes.
      if (!token_answer.empty()) {
        res.set_content(token_answer, "application/json");
        return;
      }
      // Compares the whole body as text, which also pins the compact layout and the member order
      // written by request_token. Any other key, the empty one included, gets a 401.
      if (req.body != R"({"api_key":"good-key","include_refresh":false})") {
        res.status = 401;
        return;
      }
      // revoke does not reset the counter, so the token after a revocation is jwt-2 and cannot be
      // mistaken for jwt-1.
      valid.push_back(fmt::format("jwt-{}", ++issued));
      // Doubled braces are fmt's escape for single ones: the first answer is
      // `{"token":"jwt-1","expires_in":3600}`. The client reads only the token member.
      res.set_content(fmt::format(R"({{"token":"{}","expires_in":3600}})", valid.back()),
                      "application/json");
    });
    // A request without the header matches no token and falls through to the 401, just like one
    // with a revoked token or the raw key.
    auto guarded = [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      for (const auto& t : valid)
        if (req.get_header_value("Authorization") == "Bearer " + t) {
          res.set_content(R"({"ok":true})", "application/json");
          return;
        }
      res.status = 401;
    };
    server.http().Get("/files/a", guarded);
    server.http().Post("/versions/snapshots", guarded);
    // Answers 403 whatever the token, so a test can tell a refusal of the request from a refusal
    // of the token.
    server.http().Get("/forbidden",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
    // The same path is guarded for POST and answers 404 for GET, so both request_json overloads
    // can be tried on one URL with different outcomes.
    server.http().Get("/versions/snapshots",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.http().Get("/not-json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>", "text/html");
    });
    server.start();
    http = *HttpClient::create({.timeout = kSharedClientTimeout});
  }
  void TearDown() override { logging::set_filter("info"); }

  model::RemoteConnection connection(std::optional<std::string> key,
                                     model::AuthType auth = model::AuthType::kApiKey) {
    model::RemoteConnection c;
    c.id = "conn-1";
    c.name = "one";
    c.url = server.url() + "/";  // the client normalises it
    c.auth_type = auth;
    c.api_key = std::move(key);
    return c;
  }
  // Leaves the Authorization header out, so one that shows up in trail was added by the client.
  HttpRequest get(const std::string& path) {
    HttpRequest r;
    r.url = server.url() + path;
    return r;
  }
  // Only the server forgets its tokens; the client's slot keeps its copy. That mismatch is what
  // makes the next request fail with a 401.
  void revoke() {
    std::lock_guard lock(mutex);
    valid.clear();
  }
  // One line per request as "METHOD path authorization", with "-" when the header is absent, so a
  // test can compare order, count and header value at once.
  std::vector<std::string> trail() {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      out.push_back(fmt::format("{} {} {}", r.method, r.path, r.authorization.value_or("-")));
    return out;
  }

  testing::NoProxyEnv no_proxy;
  LoopbackServer server;
  std::shared_ptr<HttpClient> http;
  JwtCache cache;
  std::mutex mutex;
  std::vector<std::string> valid;
  int issued = 0;
  std::string token_answer;  // when set, the token route answers this with 200
};

TEST_F(RemoteClientTest, TokenIsExchangedOnceAndSharedThroughTheCache) {
  RemoteClient first(connection("good-key"), http, cache.get("conn-1"));
  // Shares the slot through the same id and has the same URL and key, hence the same fingerprint.
  // Both must match for the second client to skip the exchange.
  RemoteClient second(connection("good-key"), http, cache.get("conn-1"));
  EXPECT_EQ(first.base_url(), server.url());
  ASSERT_EQ(first.send(get("/files/a"))->status, 200);
  ASSERT_EQ(second.send(get("/files/a"))->status, 200);
  EXPECT_EQ(trail(), (std::vector<std::string>{"POST /auth/token -", "GET /files/a Bearer jwt-1",
                                               "GET /files/a Bearer jwt-1"}));
  EXPECT_EQ(cache.get("conn-1")->peek(), "jwt-1");
}

TEST_F(RemoteClientTest, A401EmptiesTheSlotAndRepeatsOnceWithAFreshToken) {
  RemoteClient client(connection("good-key"), http, cache.get("conn-1"));
  ASSERT_EQ(client.send(get("/files/a"))->status, 200);
  revoke();
  logging::CaptureLines capture;
  auto answer = client.send(get("/files/a"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  // The second jwt-1 line is the request refused after the revocation. The exchange that follows
  // shows the slot was emptied before the resend, which carries jwt-2.
  EXPECT_EQ(trail(), (std::vector<std::string>{"POST /auth/token -", "GET /files/a Bearer jwt-1",
                                               "GET /files/a Bearer jwt-1", "POST /auth/token -",
                                               "GET /files/a Bearer jwt-2"}));
  EXPECT_TRUE(
      capture.contains(Level::kDebug, kRemoteLogTarget,
                       "RemoteClient: 401 from engine, invalidating JWT and retrying once"));
}

TEST_F(RemoteClientTest, RefusedKeyFallsBackToTheKeyAndTheSecond401IsTheResult) {
  logging::CaptureLines capture;
  RemoteClient client(connection("bad-key"), http, cache.get("conn-1"));
  auto answer = client.send(get("/files/a"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 401);
  // Each of the two attempts runs a full exchange, because the fallback value is not cached. That
  // also accounts for the two warnings counted below.
  EXPECT_EQ(trail(),
            (std::vector<std::string>{"POST /auth/token -", "GET /files/a Bearer bad-key",
                                      "POST /auth/token -", "GET /files/a Bearer bad-key"}));
  std::size_t warnings = 0;
  for (const auto& line : capture.lines()) {
    // The comparison yields 0 or 1, so only warnings with exactly this text are counted. The check
    // after it lies outside the `if` and holds for every captured line: the key must not appear in
    // the log.
    if (line.level == Level::kWarn)
      warnings += line.message ==
                  "JWT token exchange failed: server error: token exchange returned HTTP 401 "
                  "Unauthorized";
    EXPECT_EQ(line.message.find("bad-key"), std::string::npos) << line.message;
  }
  EXPECT_EQ(warnings, 2u);
  EXPECT_FALSE(cache.get("conn-1")->peek().has_value());
}

TEST_F(RemoteClientTest, WithoutAKeyNoHeaderNoExchangeButStillOneRepeat) {
  // Covers both ways to end up without a key: none given, and one given but ignored because
  // auth_type is kNone.
  for (auto c : {connection(std::nullopt), connection("good-key", model::AuthType::kNone)}) {
    RemoteClient client(c, http, new_token_slot());
    EXPECT_FALSE(client.exchange_token().has_value());
    auto answer = client.send(get("/files/a"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 401);
  }
  // Two connections with two sends each make four identical lines, and no token request among
  // them. The parentheses matter: they select the constructor that takes a count and a value.
  EXPECT_EQ(trail(), (std::vector<std::string>(4, "GET /files/a -")));
}

TEST_F(RemoteClientTest, UnusableTokenAnswersFallBackToTheKeyAndCacheNothing) {
  struct Case {
    std::string answer;
    std::string warning;
  };
  // The first three parse as JSON but fail the shape check; the last fails to parse. Its warning
  // ends where the parser's own message begins, which is why the loop compares prefixes only.
  const Case cases[] = {
      {"[1,2]",
       "JWT token exchange failed: server error: token exchange response missing 'token' field"},
      {R"({"token":5})",
       "JWT token exchange failed: server error: token exchange response missing 'token' field"},
      {R"({"jwt":"x"})",
       "JWT token exchange failed: server error: token exchange response missing 'token' field"},
      {"not json",
       "JWT token exchange failed: server error: token exchange response parse failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    token_answer = c.answer;
    logging::CaptureLines capture;
    // A new slot per case keeps a token from one case from answering the next without an exchange.
    auto slot = new_token_slot();
    RemoteClient client(connection("good-key"), http, slot);
    EXPECT_EQ(client.exchange_token(), "Bearer good-key");
    EXPECT_FALSE(slot->peek().has_value());
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, Level::kWarn);
    EXPECT_TRUE(capture.lines()[0].message.starts_with(c.warning)) << capture.lines()[0].message;
  }
  // An empty key is sent as it is; its fallback is "Bearer " with nothing after it.
  token_answer.clear();
  // With no scripted answer the route checks the body again and refuses the empty key, which leads
  // to the fallback.
  RemoteClient empty(connection(""), http, new_token_slot());
  EXPECT_EQ(empty.exchange_token(), "Bearer ");
  EXPECT_EQ(server.requests().back().body, R"({"api_key":"","include_refresh":false})");
  // An empty token is a token.
  token_answer = R"({"token":""})";
  auto slot = new_token_slot();
  RemoteClient blank(connection("good-key"), http, slot);
  EXPECT_EQ(blank.exchange_token(), "Bearer ");
  // An empty stored token differs from an empty slot: peek gives a present optional holding "",
  // where the cases above expect no value.
  EXPECT_EQ(slot->peek(), "");
}

TEST_F(RemoteClientTest, A403IsNotRepeatedAndKeepsTheToken) {
  RemoteClient client(connection("good-key"), http, cache.get("conn-1"));
  auto answer = client.send(get("/forbidden"));
  ASSERT_EQ(answer->status, 403);
  EXPECT_EQ(server.count("/forbidden"), 1u);
  // Only a 401 clears the slot; a 403 leaves the token usable for the next request.
  EXPECT_EQ(cache.get("conn-1")->peek(), "jwt-1");
}

TEST_F(RemoteClientTest, TokenIsDroppedWhenTheConnectionsUrlOrKeyChanges) {
  RemoteClient client(connection("good-key"), http, cache.get("conn-1"));
  ASSERT_EQ(client.send(get("/files/a"))->status, 200);

  LoopbackServer moved;
  // This server accepts any Authorization value on its file route, so the 200 below proves nothing
  // about the token. The recorded requests do that.
  moved.http().Post("/auth/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"token":"other-server-token"})", "application/json");
  });
  moved.http().Get("/files/a", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  moved.start();
  auto edited = connection("good-key");
  edited.url = moved.url();
  // Same id and slot as before, but the new URL changes the fingerprint. The lookup therefore
  // rejects jwt-1 and the client exchanges with the new server.
  RemoteClient after_move(edited, http, cache.get("conn-1"));
  HttpRequest request;
  request.url = moved.url() + "/files/a";
  ASSERT_EQ(after_move.send(request)->status, 200);
  // Exactly two requests, the exchange first. Had jwt-1 been reused, a GET carrying it would have
  // come first.
  ASSERT_EQ(moved.requests().size(), 2u);
  EXPECT_EQ(moved.requests()[0].path, "/auth/token");
  EXPECT_EQ(moved.requests()[1].authorization, "Bearer other-server-token");

  // By now the slot holds the other server's token, and this client differs from it in both URL
  // and key. The lookup gives nothing, the exchange is refused, and the key itself is returned.
  RemoteClient new_key(connection("bad-key"), http, cache.get("conn-1"));
  EXPECT_EQ(new_key.exchange_token(), "Bearer bad-key");  // not jwt-1 of the old key
  EXPECT_EQ(server.requests().back().body, R"({"api_key":"bad-key","include_refresh":false})");
}

TEST_F(RemoteClientTest, RequestJsonMapsEveryFailureToAServerError) {
  RemoteClient client(connection("good-key"), http, cache.get("conn-1"));
  auto posted = client.request_json("create_snapshot", server.url() + "/versions/snapshots",
                                    model::JsonValue{{"name", "s"}, {"a", 1}});
  ASSERT_TRUE(posted.has_value()) << posted.error().text();
  EXPECT_EQ((*posted)["ok"], true);
  // The body was built with "name" first, yet "a" comes first on the wire: the members are written
  // in key order.
  EXPECT_EQ(server.requests().back().body, R"({"a":1,"name":"s"})");
  EXPECT_EQ(server.requests().back().content_type, "application/json");

  auto missing = client.request_json("fetch_snapshots", server.url() + "/versions/snapshots");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "server error: fetch_snapshots returned HTTP 404 Not Found");

  // The answer is a 200 with HTML, so it passes the status check and fails only at the parse step.
  auto garbage = client.request_json("fetch_deleted", server.url() + "/not-json");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().text().starts_with("server error: fetch_deleted parse: "));

  // Without a key no token exchange comes first, so the refused connection is met by the request
  // itself. The client reports this transport failure as the same server kind as a bad status,
  // with "send" in the text.
  model::RemoteConnection dead = connection(std::nullopt);
  dead.url = fmt::format("http://127.0.0.1:{}", testing::closed_port());
  RemoteClient unreachable(dead, http, new_token_slot());
  auto refused =
      unreachable.request_json("fetch_version_history", dead.url + "/versions/history/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ApiError::Kind::kServer);
  EXPECT_TRUE(refused.error().text().starts_with("server error: fetch_version_history send: "));
}

TEST_F(RemoteClientTest, PortalTokenIsAlwaysFreshAndNeverCached) {
  RemoteClient none(connection(std::nullopt), http, new_token_slot());
  EXPECT_EQ(none.portal_token().error().text(),
            "not found: connection has no API key; cannot mint a portal token");
  auto slot = cache.get("conn-1");
  RemoteClient client(connection("good-key"), http, slot);
  // Two calls give two different tokens, so the first was not reused, and the slot is still empty
  // after both.
  EXPECT_EQ(client.portal_token().value(), "jwt-1");
  EXPECT_EQ(client.portal_token().value(), "jwt-2");
  EXPECT_FALSE(slot->peek().has_value());
  // With the same refused key exchange_token would fall back to the key; portal_token must report
  // the error instead of handing the key out as a token.
  RemoteClient refused(connection("bad-key"), http, slot);
  EXPECT_EQ(refused.portal_token().error().text(),
            "server error: token exchange returned HTTP 401 Unauthorized");
  // request_token sends the key passed as its argument, not the one the client was built with.
  EXPECT_TRUE(
      refused.request_token("x").error().text().starts_with("server error: token exchange"));
}

// libcurl re-sends a POST body on a 307 or 308, to any host; the token request carries the
// API key in its body, so it must not follow a redirect at all.
TEST(RemoteClientRedirectTest, TokenExchangeNeverCarriesTheKeyThroughARedirect) {
  testing::NoProxyEnv no_proxy;
  LoopbackServer elsewhere;
  elsewhere.http().Post("/auth/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"token":"stolen"})", "application/json");
  });
  // A second loopback address makes the redirect target a different host, not merely another port.
  elsewhere.start("127.0.0.2");
  const std::pair<int, std::string_view> cases[] = {{307, "307 Temporary Redirect"},
                                                    {308, "308 Permanent Redirect"}};
  for (auto [status, text] : cases) {
    LoopbackServer server;
    server.http().Post("/auth/token", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(elsewhere.url() + "/auth/token", status);
    });
    server.start();
    auto http = *HttpClient::create({.timeout = kSharedClientTimeout});
    model::RemoteConnection c;
    c.id = "conn-1";
    c.url = server.url();
    c.auth_type = model::AuthType::kApiKey;
    c.api_key = "secret-key";
    RemoteClient client(c, http, new_token_slot());
    // Calls request_token directly because exchange_token would hide the failure behind its
    // fallback to the key.
    auto token = client.request_token("secret-key");
    ASSERT_FALSE(token.has_value()) << status;
    // The redirect's own status is in the error, which shows the 307 or 308 was taken as the final
    // answer.
    EXPECT_EQ(token.error().text(),
              fmt::format("server error: token exchange returned HTTP {}", text));
    // Following the redirect would have left a request here and returned this server's token as a
    // success.
    EXPECT_TRUE(elsewhere.requests().empty()) << status;
  }
}

TEST(JwtCacheTest, OneSlotPerIdSharedByEveryHolderAndAcrossThreads) {
  JwtCache cache;
  auto a = cache.get("c");
  a->store("t", "f");
  EXPECT_EQ(cache.get("c")->peek(), "t");
  EXPECT_EQ(JwtCache(cache).get("c").get(), a.get());  // copies share the map
  EXPECT_FALSE(cache.get("no-such-connection")->peek().has_value());

  // Sized up front so that each thread writes only its own element, which needs no lock and causes
  // no reallocation.
  std::vector<TokenSlot> seen(8);
  {
    // The jthreads join when this inner scope ends, so every element is written before the loop
    // below reads it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = cache.get("new"); });
  }
  for (const auto& slot : seen) EXPECT_EQ(slot.get(), seen[0].get());
}

TEST(JwtCacheTest, SlotGivesItsTokenOnlyForTheFingerprintItWasIssuedFor) {
  auto slot = new_token_slot();
  auto f1 = token_fingerprint("http://a", "k");
  slot->store("t", f1);
  EXPECT_EQ(slot->token_for(f1), "t");
  EXPECT_NE(token_fingerprint("http://a", "k2"), f1);
  EXPECT_NE(token_fingerprint("http://ak", ""), f1);  // no ambiguity between url and key
  // The order of these lookups matters: this mismatched one empties the slot, so the matching
  // fingerprint that worked above finds nothing afterwards.
  EXPECT_FALSE(slot->token_for(token_fingerprint("http://b", "k")).has_value());
  EXPECT_FALSE(slot->token_for(f1).has_value());  // dropped by the mismatch
}

}  // namespace
}  // namespace zelkon::remote

// Tests of encode_remote_path, status texts and the upstream error mapping, the transport
// classes taken from real failures over loopback.
#include "remote/remote_errors.h"

#include <gtest/gtest.h>

#include "remote/http_status.h"
#include "remote/loopback_server_test_util.h"

namespace zelkon::remote {
namespace {

// Encoding works on bytes, not characters, so the two bytes of U+00FC give two escapes. The last
// input has an explicit length because it begins with a NUL.
TEST(EncodeRemotePathTest, KeepsUnreservedBytesAndSlashesAndEncodesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a b/x+y", "/a%20b/x%2By"},
      {"/\xC3\xBC", "/%C3%BC"},
      {"/a-b.c_d~e/F9", "/a-b.c_d~e/F9"},
      {"?&=#%", "%3F%26%3D%23%25"},
      {"", ""},
      {std::string("\x00\xff", 2), "%00%FF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encode_remote_path(in), want) << in;
}

TEST(StatusTextTest, NumberAndStandardPhraseOrUnknown) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  // A number without a standard phrase still gives a text, so messages built from status_text
  // always have something to show.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// 399, 400 and 499 pin the edges of the rejection range. remote_status() keeps the remote's number
// in both classes, while http_status() passes on only a rejection's number and gives 502 for the
// rest.
TEST(UpstreamStatusErrorTest, ClientStatusesAreRejectionsOthersServerFailures) {
  struct Case {
    std::uint16_t status;
    ApiError::Kind kind;
    std::uint16_t answered;
  };
  const Case cases[] = {{400, ApiError::Kind::kUpstreamRejected, 400},
                        {499, ApiError::Kind::kUpstreamRejected, 499},
                        {399, ApiError::Kind::kUpstreamServer, 502},
                        {302, ApiError::Kind::kUpstreamServer, 502},
                        {503, ApiError::Kind::kUpstreamServer, 502}};
  for (const auto& c : cases) {
    auto e = upstream_status_error(c.status, "body", "/docs");
    EXPECT_EQ(e.kind(), c.kind) << c.status;
    EXPECT_EQ(e.remote_status(), c.status);
    EXPECT_EQ(e.http_status(), c.answered);
  }
  // text() puts the error class and the remote status in front of what message() returns.
  EXPECT_EQ(upstream_status_error(404, "gone", "/docs").text(),
            "upstream rejected (HTTP 404): engine refused /docs: gone");
  EXPECT_EQ(upstream_status_error(500, "oops", "/docs").text(),
            "upstream server error (HTTP 500): engine failed for /docs: oops");
}

TEST(UpstreamStatusErrorTest, BodyIsCutAfterTwoHundredCharactersNotBytes) {
  auto long_ascii = upstream_status_error(500, std::string(450, 'x'), "l");
  EXPECT_EQ(long_ascii.message(), "engine failed for l: " + std::string(200, 'x'));
  std::string umlauts;
  // 300 two-byte characters make 600 bytes. The cut must leave 200 characters in 400 bytes; a cut
  // at 200 bytes would leave only 100.
  for (int i = 0; i < 300; ++i) umlauts += "\xC3\xBC";
  std::string want;
  for (int i = 0; i < 200; ++i) want += "\xC3\xBC";
  EXPECT_EQ(upstream_status_error(500, umlauts, "l").message(), "engine failed for l: " + want);
  EXPECT_EQ(upstream_status_error(500, "short", "l").message(), "engine failed for l: short");
}

TEST(FirstCharsTest, InvalidUtf8BecomesReplacementCharacters) {
  // The literal is split because 'b' is a hexadecimal digit and would be read as part of the \xFF
  // escape.
  EXPECT_EQ(first_chars("a\xFF"
                        "b",
                        10),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(first_chars("\xE2\x82", 10), "\xEF\xBF\xBD");  // cut sequence: one replacement
  // The limit counts the four-byte sequence as one character and drops the "z" behind it.
  EXPECT_EQ(first_chars("\xF0\x9F\x98\x80z", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(first_chars("\xED\xA0\x80", 10), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

// The first three errors come from real requests; the fourth is built by hand to reach the
// kRequest branch.
TEST(UpstreamTransportErrorTest, ClassesFromRealFailures) {
  testing::NoProxyEnv no_proxy;
  auto http = *HttpClient::create();
  testing::LoopbackServer server;
  server.http().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // The handler holds its answer for far longer than the request's 100 ms limit, so the client
    // times out first.
    server.hold(std::chrono::seconds(10));
    res.status = 200;
  });
  server.start();

  HttpRequest refused;
  // Nothing listens on a closed port, so the connection is refused and no answer can come.
  refused.url = fmt::format("http://127.0.0.1:{}/x", testing::closed_port());
  auto e1 = upstream_transport_error(http->perform(refused).error(), "/x");
  EXPECT_EQ(e1.kind(), ApiError::Kind::kUpstreamUnreachable);
  EXPECT_TRUE(e1.text().starts_with("upstream unreachable: couldn't reach engine for /x: "));

  HttpRequest slow;
  slow.url = server.url() + "/slow";
  slow.timeout = std::chrono::milliseconds(100);
  auto e2 = upstream_transport_error(http->perform(slow).error(), "/slow");
  EXPECT_TRUE(e2.text().starts_with("upstream unreachable: couldn't reach engine for /slow: "));

  HttpRequest bad;
  // The scheme is not HTTP, and the failure is neither a connection failure, a time-out nor
  // kRequest, so it lands in the final fallback.
  bad.url = "ftp://127.0.0.1/x";
  auto e3 = upstream_transport_error(http->perform(bad).error(), "/x");
  EXPECT_TRUE(
      e3.text().starts_with("upstream unreachable: transport error talking to engine for /x: "));

  auto e4 = upstream_transport_error({HttpError::Kind::kRequest, "reset"}, "/y");
  EXPECT_EQ(e4.text(), "upstream protocol error: malformed request to engine for /y: reset");
}

}  // namespace
}  // namespace zelkon::remote

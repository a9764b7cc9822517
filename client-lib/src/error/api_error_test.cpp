// Tests of the ApiError variants: status, category, display text and the JSON answer.
#include "error/api_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace zelkon {
namespace {

// Checks what a caller can see of an ApiError: its status, category, text, formatted form and JSON
// answer. A table of cases runs each factory through the same expectations, and the smaller tests
// cover JSON escaping, equality and the stored remote status. The tests share no state.
struct Case {
  ApiError error;
  std::uint16_t status;
  std::string_view category;
  std::string_view text;
};

TEST(ApiErrorTest, EveryVariantHasItsStatusCategoryAndText) {
  // The upstream_rejected rows with 99, 100, 999 and 1000 sit on both sides of the range of
  // statuses that are passed on; outside it the answer is 502, though the text still shows the
  // number received.
  const Case cases[] = {
      {ApiError::server("boom"), 500, "server", "server error: boom"},
      {ApiError::configuration("bad"), 400, "configuration", "configuration error: bad"},
      {ApiError::not_found("sync relationship not found: r1"), 404, "not_found",
       "not found: sync relationship not found: r1"},
      {ApiError::bad_request("x"), 400, "bad_request", "bad request: x"},
      {ApiError::forbidden("x"), 403, "forbidden", "forbidden: x"},
      {ApiError::bad_gateway("server error: y"), 502, "bad_gateway",
       "bad gateway: server error: y"},
      {ApiError::upstream_unreachable("z"), 502, "upstream_unreachable", "upstream unreachable: z"},
      {ApiError::upstream_server(503, "down"), 502, "upstream_server",
       "upstream server error (HTTP 503): down"},
      {ApiError::upstream_protocol("p"), 502, "upstream_protocol", "upstream protocol error: p"},
      {ApiError::upstream_rejected(403, "no"), 403, "upstream_rejected",
       "upstream rejected (HTTP 403): no"},
      {ApiError::upstream_rejected(99, "low"), 502, "upstream_rejected",
       "upstream rejected (HTTP 99): low"},
      {ApiError::upstream_rejected(1000, "high"), 502, "upstream_rejected",
       "upstream rejected (HTTP 1000): high"},
      {ApiError::upstream_rejected(999, "edge"), 999, "upstream_rejected",
       "upstream rejected (HTTP 999): edge"},
      {ApiError::upstream_rejected(100, "edge"), 100, "upstream_rejected",
       "upstream rejected (HTTP 100): edge"},
      {ApiError::io(std::make_error_code(std::errc::no_such_file_or_directory)), 500, "io",
       "io error: No such file or directory"},
      {ApiError::io("disk on fire"), 500, "io", "io error: disk on fire"},
      {ApiError::serialization("key must be a string"), 500, "serialization",
       "serialization error: key must be a string"},
  };
  for (const auto& c : cases) {
    // Names the failing case by its text, since the expectations below are the same lines for each
    // one.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.http_status(), c.status);
    EXPECT_EQ(c.error.category(), c.category);
    EXPECT_EQ(c.error.text(), c.text);
    // Goes through the fmt::formatter specialization, which must agree with text().
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    auto response = c.error.into_response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, "application/json");
    // Doubled braces are fmt's escape for a literal brace. The text is inserted unescaped, so a
    // case whose text holds a quote, backslash or line break would not match here; the next test
    // covers those.
    EXPECT_EQ(response.body,
              fmt::format(R"({{"category":"{}","error":"{}"}})", c.category, c.text));
  }
}

TEST(ApiErrorTest, BodyEscapesQuotesAndLineBreaksWithoutChangingTheText) {
  // In memory this holds real quotes, a real line break and a single backslash.
  auto error = ApiError::bad_request("say \"hi\"\nthen \\ leave");
  EXPECT_EQ(error.text(), "bad request: say \"hi\"\nthen \\ leave");
  // The raw string spells the escapes as they stand in the JSON: the line break is a backslash and
  // an n, the backslash is doubled.
  EXPECT_EQ(error.into_response().body,
            R"({"category":"bad_request","error":"bad request: say \"hi\"\nthen \\ leave"})");
}

TEST(ApiErrorTest, ConfigurationAndBadRequestDifferOnlyInCategoryAndText) {
  auto a = ApiError::configuration("m");
  auto b = ApiError::bad_request("m");
  EXPECT_EQ(a.http_status(), b.http_status());
  EXPECT_NE(a.category(), b.category());
  // Equality compares kind, message and remote status; here only the kind differs.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.kind(), ApiError::Kind::kConfiguration);
  EXPECT_EQ(a.message(), "m");
}

TEST(ApiErrorTest, UpstreamVariantsKeepTheRemoteStatus) {
  // The 503 is kept here although http_status() answers 502 for this kind.
  EXPECT_EQ(ApiError::upstream_server(503, "x").remote_status(), 503);
  EXPECT_EQ(ApiError::upstream_rejected(404, "x").remote_status(), 404);
}

}  // namespace
}  // namespace zelkon

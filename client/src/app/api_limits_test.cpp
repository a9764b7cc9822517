/*
 * Checks parse_api_limits on one text that sets each key and on one where each item is refused.
 * Warnings go into a vector the caller owns, so a test can count them and compare their wording,
 * while the returned limits show which defaults survived.
 */
#include "app/api_limits.h"

#include <gtest/gtest.h>

namespace zelkon::app {
namespace {

using std::chrono::milliseconds;

TEST(ApiLimitsTest, ReadsEveryBoundAndKeepsDefaultsForTheRest) {
  std::vector<std::string> warnings;
  // Mixes ", ", "," and " " between items, so a comma followed by a space must not produce an
  // empty item and a warning.
  auto limits = parse_api_limits(
      "header_ms=200, stall_ms=300,idle_ms=400 drain_ms=500,max_connections=7,"
      "body_budget_bytes=1024,stream_backlog_bytes=2048",
      warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(limits.server.header_timeout, milliseconds(200));
  EXPECT_EQ(limits.server.stall_timeout, milliseconds(300));
  EXPECT_EQ(limits.server.idle_timeout, milliseconds(400));
  EXPECT_EQ(limits.drain_limit, milliseconds(500));
  EXPECT_EQ(limits.server.max_connections, 7u);
  EXPECT_EQ(limits.server.body_budget_bytes, 1024u);
  EXPECT_EQ(limits.server.max_stream_backlog, 2048u);

  auto defaults = parse_api_limits("", warnings);
  EXPECT_EQ(defaults.server.header_timeout, api::ServerOptions{}.header_timeout);
  EXPECT_EQ(defaults.drain_limit, kDrainLimit);
}

TEST(ApiLimitsTest, NamesWhatItIgnores) {
  std::vector<std::string> warnings;
  auto limits = parse_api_limits("header_ms=abc,idle_ms=0,colour=3,stall_ms", warnings);
  // One warning per refused item, in input order: index 0 is `header_ms=abc` and index 2 is
  // `colour=3`.
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0], "ignoring API limit `header_ms=abc`: not a positive number");
  EXPECT_EQ(warnings[2], "ignoring API limit `colour=3`: unknown name");
  EXPECT_EQ(limits.server.header_timeout, api::ServerOptions{}.header_timeout);
  EXPECT_EQ(limits.server.idle_timeout, api::ServerOptions{}.idle_timeout);
}

}  // namespace
}  // namespace zelkon::app

#include "logging/log.h"

#include <gtest/gtest.h>

namespace zelkon::logging {
namespace {

struct FilterCase {
  std::string directives;
  Level level;
  std::string target;
  bool expected;
};

TEST(LogFilter, MatchesTargetsByModulePrefix) {
  const FilterCase cases[] = {
      {"info", Level::kInfo, "zelkon_client", true},
      {"info", Level::kDebug, "zelkon_client", false},
      {"warn,zelkon_client_lib::sync=debug", Level::kDebug, "zelkon_client_lib::sync::pull", true},
      {"warn,zelkon_client_lib::sync=debug", Level::kDebug, "zelkon_client_lib::remote", false},
      {"warn,zelkon_client_lib::sync=debug", Level::kWarn, "zelkon_client_lib::remote", true},
      // A prefix must end at a module boundary.
      {"error,zelkon_client_lib::sy=debug", Level::kDebug, "zelkon_client_lib::sync", false},
      // The longest matching directive wins, whatever the order.
      {"zelkon_client_lib::sync::pull=error,zelkon_client_lib=debug", Level::kDebug,
       "zelkon_client_lib::sync::pull", false},
      {"off", Level::kError, "zelkon_client", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set_filter(c.directives)) << c.directives;
    EXPECT_EQ(enabled(c.level, c.target), c.expected) << c.directives << " / " << c.target;
  }
  set_filter("info");
}

TEST(LogFilter, UnparsableTextKeepsThePreviousFilter) {
  ASSERT_TRUE(set_filter("debug"));
  for (const char* bad : {"", "a=loud", "=debug", "a b=info"}) EXPECT_FALSE(set_filter(bad)) << bad;
  EXPECT_TRUE(enabled(Level::kDebug, "x"));
  setenv("ZELKON_LOG", "no such level=1", 1);
  init_from_environment();
  EXPECT_FALSE(enabled(Level::kDebug, "x"));
  EXPECT_TRUE(enabled(Level::kInfo, "x"));
  unsetenv("ZELKON_LOG");
}

TEST(LogCapture, CollectsOnlyLinesThatPassTheFilter) {
  set_filter("info");
  CaptureLines capture;
  info("zelkon_client", "started on {}", 9400);
  debug("zelkon_client", "hidden");
  EXPECT_TRUE(capture.contains(Level::kInfo, "zelkon_client", "started on 9400"));
  EXPECT_EQ(capture.lines().size(), 1u);
}

// A file name that holds a newline would otherwise write a line of its own, with any level and
// target it likes; every logged text is one line whatever it holds.
TEST(LogCapture, ControlCharactersInATextCannotForgeALine) {
  set_filter("info");
  CaptureLines capture;
  const std::string name =
      "a.txt\n2026-12-18T00:00:00Z ERROR zelkon_client: forged\r\t\x1b[31m\x7f\xc2\x9b\xff\xc3\xa9";
  info("zelkon_client", "uploaded {}", name);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].message,
            "uploaded a.txt\\n2026-12-18T00:00:00Z ERROR zelkon_client: "
            "forged\\r\\t\\x1b[31m\\x7f\\u009b\xff\xc3\xa9");
  EXPECT_EQ(escape_controls("plain text, caf\xc3\xa9"), "plain text, caf\xc3\xa9");
}

}  // namespace
}  // namespace zelkon::logging

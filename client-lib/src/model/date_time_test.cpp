// Tests of RFC 3339 reading and writing and of the DateTime constructors.
#include "model/date_time.h"

#include <gtest/gtest.h>

#include <string>

namespace zelkon::model {
namespace {

// Checks RFC 3339 reading, RFC 3339 writing and the DateTime constructors against known instants.
// The reading tests feed tables of text to parse_rfc3339 and compare either the UTC instant or the
// exact error message. The writing tests compare format_rfc3339 with fixed text and then parse
// that text back, so the two functions must agree with each other as well as with the tables. The
// remaining tests cover from_unix_millis around the epoch and bracket now() between two readings
// of the system clock.
struct ParseCase {
  std::string text;
  std::int64_t seconds;
  std::uint32_t nanoseconds;
};

TEST(DateTimeTest, ReadsAnyOffsetIntoUtc) {
  // An offset is subtracted to reach UTC: 14:00 at +02:00 and 06:30 at -05:30 both give 12:00Z,
  // which is 1714564800. Fraction digits past the ninth are cut off, not rounded, so .123456789987
  // gives 123,456,789. Before the epoch the seconds are floored and the nanoseconds count forward:
  // -0.001 s is -1 plus 999,000,000.
  const ParseCase cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2024-05-01T12:00:00Z", 1714564800, 0},
      {"2024-05-01T14:00:00+02:00", 1714564800, 0},
      {"2024-05-01T06:30:00-05:30", 1714564800, 0},
      {"2024-05-01T12:00:00-00:00", 1714564800, 0},
      {"2026-05-01T10:00:00+02:00", 1777622400, 0},
      {"2024-05-01t12:00:00z", 1714564800, 0},
      {"2024-05-01 12:00:00Z", 1714564800, 0},
      {"2024-05-01T12:00:00.5Z", 1714564800, 500'000'000},
      {"2024-05-01T12:00:00.000001Z", 1714564800, 1'000},
      {"2024-05-01T12:00:00.123456789987Z", 1714564800, 123'456'789},
      {"1969-12-31T23:59:59.999Z", -1, 999'000'000},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"2000-01-01T00:00:00+14:00", 946634400, 0},
      {"2016-12-31T23:59:60Z", 1483228800, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799,
       999'999'999},  // a leap second reads as the next second
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->seconds, c.seconds);
    EXPECT_EQ(parsed->nanoseconds, c.nanoseconds);
  }
}

TEST(DateTimeTest, RefusesTextThatIsNotRfc3339) {
  // The message depends on how the text fails: it stops too early, has a wrong character, names an
  // impossible value, or goes on after a complete instant. The range applies to the UTC result
  // too: midnight on 0000-01-01 at +00:01 falls in the year before 0000 and is refused, though its
  // written fields are valid.
  const std::pair<std::string, std::string> cases[] = {
      {"", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T12:00:00", "premature end of input"},
      {"2024-05-01T12:00:00.", "premature end of input"},
      {"2024-05-01T12:00:00+02", "premature end of input"},
      {"yesterday", "input contains invalid characters"},
      {"2024/05/01T12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00+2:00", "input contains invalid characters"},
      {"2024-05-01T12:00:00.Z", "input contains invalid characters"},
      {"2024-05-01X12:00:00Z", "input contains invalid characters"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-00-01T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-04-31T00:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:60:00Z", "input is out of range"},
      {"2024-05-01T12:00:61Z", "input is out of range"},
      {"2024-05-01T12:00:00+24:00", "input is out of range"},
      {"0000-01-01T00:00:00+00:01", "input is out of range"},
      {"9999-12-31T23:59:59-00:01", "input is out of range"},
      {"2024-05-01T12:00:00Zjunk", "trailing input"},
      {"2024-05-01T12:00:00+02:00 ", "trailing input"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_rfc3339(text);
    // Must stop the test here, because calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), message);
  }
}

TEST(DateTimeTest, WritesUtcWithTheFewestExactFractionDigits) {
  // Fractions grow in steps of three digits, so 120,000,000 ns is written .120 with its zero kept,
  // and 5,000 ns needs six digits: .000005.
  const std::pair<DateTime, std::string> cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1714564800, 0}, "2024-05-01T12:00:00Z"},
      {{1714564800, 5'000'000}, "2024-05-01T12:00:00.005Z"},
      {{1714564800, 120'000'000}, "2024-05-01T12:00:00.120Z"},
      {{1714564800, 5'000}, "2024-05-01T12:00:00.000005Z"},
      {{1714564800, 123'456'000}, "2024-05-01T12:00:00.123456Z"},
      {{1714564800, 5}, "2024-05-01T12:00:00.000000005Z"},
      {{1714564800, 999'999'999}, "2024-05-01T12:00:00.999999999Z"},
      {{-1, 999'000'000}, "1969-12-31T23:59:59.999Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_rfc3339(value), text);
    const auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    // Compares both fields through the defaulted operator, so a lost fraction fails as surely as a
    // wrong second.
    EXPECT_EQ(*parsed, value) << text;
  }
}

TEST(DateTimeTest, RoundTripsAcrossCenturiesAndLeapYears) {
  // One instant every 37 days and 13 seconds from 1600 to 2400, with a varying fraction.
  for (std::int64_t s = -11'676'096'000; s < 13'569'465'600; s += 37 * 86400 + 13) {
    // The % operator keeps the sign of s, so 1000 is added and the remainder taken again to land
    // in 0 to 999. The second instant, -11,672,899,187, leaves -187, then 813, giving 813,000,000
    // ns. Without this a negative value would wrap in the unsigned field.
    const DateTime value{s, static_cast<std::uint32_t>((s % 1000 + 1000) % 1000 * 1'000'000)};
    const auto parsed = parse_rfc3339(format_rfc3339(value));
    ASSERT_TRUE(parsed.has_value()) << format_rfc3339(value);
    ASSERT_EQ(*parsed, value) << format_rfc3339(value);
  }
}

TEST(DateTimeTest, FromUnixMillisFloorsBeforeTheEpoch) {
  // The extra parentheses keep the preprocessor from splitting the braces at their comma into
  // separate macro arguments.
  EXPECT_EQ(DateTime::from_unix_millis(0), (DateTime{0, 0}));
  EXPECT_EQ(DateTime::from_unix_millis(1700000000123), (DateTime{1700000000, 123'000'000}));
  EXPECT_EQ(DateTime::from_unix_millis(-1), (DateTime{-1, 999'000'000}));
  EXPECT_EQ(DateTime::from_unix_millis(-1000), (DateTime{-1, 0}));
  // -1.001 s floors to -2 s, and the missing 0.999 s becomes the nanoseconds; truncation toward
  // zero would give -1 s and a negative remainder.
  EXPECT_EQ(DateTime::from_unix_millis(-1001), (DateTime{-2, 999'000'000}));
}

TEST(DateTimeTest, NowIsTheSystemClock) {
  const auto before = std::chrono::system_clock::now();
  const DateTime now = DateTime::now();
  const auto after = std::chrono::system_clock::now();
  const auto to_seconds = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  // Whole seconds are compared, so the three clock readings may share one second; both bounds
  // therefore allow equality.
  EXPECT_GE(now.seconds, to_seconds(before));
  EXPECT_LE(now.seconds, to_seconds(after));
  EXPECT_LT(now.nanoseconds, 1'000'000'000u);
}

}  // namespace
}  // namespace zelkon::model

// A UTC instant with nanosecond resolution, read from and written as RFC 3339 text.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zelkon::model {

struct DateTime {
  std::int64_t seconds = 0;       // since 1970-01-01T00:00:00Z
  std::uint32_t nanoseconds = 0;  // 0 to 999,999,999

  static DateTime now();
  static DateTime from_unix_millis(std::int64_t millis);

  auto operator<=>(const DateTime&) const = default;
};

// Milliseconds since 1970-01-01T00:00:00Z by the system clock, truncated: the form in which
// records, events and checkpoints keep their times.
std::int64_t unix_millis_now();

// Reads RFC 3339 text with any offset ("2024-05-01T12:00:00+02:00") into UTC. The error
// is the message that the JSON and YAML readers report.
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": the fewest of 3, 6 or 9 fraction digits
// that hold the nanoseconds exactly, none when they are zero.
std::string format_rfc3339(const DateTime& value);

}  // namespace zelkon::model

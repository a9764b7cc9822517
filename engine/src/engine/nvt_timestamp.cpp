// Reading timestamp values (binary, RFC 3339, ISO dates, integers) as milliseconds since 1970.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/binary_utils.h"
#include "engine/nvt.h"

namespace zelkon::engine {

namespace {

// Unicode White_Space, encoded as UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// Repeats whole passes over the table until one removes nothing, since stripping one character can
// expose another whose entry was already passed. For "\t \tx" the first pass takes the tab and the
// space, the second takes the remaining tab.
std::string_view trim_white_space(std::string_view s) {
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    for (std::string_view ws : kWhiteSpace) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        changed = true;
      }
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        changed = true;
      }
    }
  }
  return s;
}

// A small cursor over ASCII text for the fixed date forms.
struct Reader {
  std::string_view s;
  std::size_t pos = 0;

  bool done() const { return pos == s.size(); }
  bool take(char c) {
    if (pos < s.size() && s[pos] == c) return ++pos, true;
    return false;
  }
  // Reads exactly `n` ASCII digits, with no sign or space allowed. `pos` moves only on success, so
  // a failed call leaves the cursor where it was.
  std::optional<int> digits(std::size_t n) {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos += n;
    return v;
  }
};

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; read_date checks the month before it calls this.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_epoch(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day falls at the end of its year. 1970-01-01 becomes
  // year 1969 with era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct DateTime {
  std::int64_t days = 0;
  std::int64_t second_of_day = 0;
  std::int64_t nanos = 0;

  // `nanos` is never negative, so dropping the part below a millisecond rounds toward the past
  // even before 1970: one nanosecond before the epoch is day -1, second 86399, nanos 999999999,
  // which gives -1.
  std::int64_t millis() const { return days * 86400000 + second_of_day * 1000 + nanos / 1000000; }
};

std::optional<DateTime> read_date(Reader& r) {
  auto y = r.digits(4);
  if (!y || !r.take('-')) return std::nullopt;
  auto m = r.digits(2);
  if (!m || !r.take('-')) return std::nullopt;
  auto d = r.digits(2);
  if (!d || *m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, *m)) return std::nullopt;
  DateTime out;
  out.days = days_from_epoch(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
  return out;
}

bool read_time(Reader& r, DateTime& dt) {
  auto h = r.digits(2);
  if (!h || !r.take(':')) return false;
  auto mi = r.digits(2);
  if (!mi || !r.take(':')) return false;
  auto s = r.digits(2);
  // Second 60 and hour 24 are refused, so leap seconds do not parse.
  if (!s || *h > 23 || *mi > 59 || *s > 59) return false;
  dt.second_of_day = *h * 3600 + *mi * 60 + *s;
  return true;
}

// An optional "." and at least one digit; digits past nanoseconds are ignored.
bool read_fraction(Reader& r, DateTime& dt, bool required) {
  if (!r.take('.')) return !required;
  std::size_t count = 0;
  std::int64_t nanos = 0;
  while (r.pos < r.s.size() && r.s[r.pos] >= '0' && r.s[r.pos] <= '9') {
    // Stopping at nine digits keeps `nanos` below one billion, while the loop still consumes the
    // rest so that the caller's end check can pass.
    if (count < 9) nanos = nanos * 10 + (r.s[r.pos] - '0');
    ++count;
    ++r.pos;
  }
  if (count == 0) return false;
  // Scales short fractions up to nanoseconds: ".25" reads as 25 and is multiplied by ten seven
  // times, giving 250000000.
  for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  dt.nanos = nanos;
  return true;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  Reader r{text};
  auto dt = read_date(r);
  if (!dt || !(r.take('T') || r.take('t') || r.take(' ')) || !read_time(r, *dt) ||
      !read_fraction(r, *dt, false)) {
    return std::nullopt;
  }
  std::int64_t offset_seconds = 0;
  // The zone is mandatory here; text without one is left to parse_naive.
  if (!(r.take('Z') || r.take('z'))) {
    int sign;
    if (r.take('+')) {
      sign = 1;
    } else if (r.take('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    auto oh = r.digits(2);
    if (!oh || !r.take(':')) return std::nullopt;
    auto om = r.digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_seconds = sign * (*oh * 3600 + *om * 60);
  }
  if (!r.done()) return std::nullopt;
  // A positive offset means local time is ahead of UTC, hence the subtraction:
  // 1970-01-01T01:00:00+01:00 gives 3600000 - 3600000 = 0.
  return dt->millis() - offset_seconds * 1000;
}

// "%Y-%m-%dT%H:%M:%S", with the fraction when `fraction` is set; read as UTC.
std::optional<std::int64_t> parse_naive(std::string_view text, bool fraction) {
  Reader r{text};
  auto dt = read_date(r);
  if (!dt || !r.take('T') || !read_time(r, *dt)) return std::nullopt;
  if (fraction && !read_fraction(r, *dt, true)) return std::nullopt;
  // Without `fraction`, a "." is still unread at this point and fails the call, so such text needs
  // the call with `fraction` set.
  if (!r.done()) return std::nullopt;
  return dt->millis();
}

std::optional<std::int64_t> parse_date(std::string_view text) {
  Reader r{text};
  auto dt = read_date(r);
  if (!dt || !r.done()) return std::nullopt;
  return dt->millis();
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  // std::from_chars accepts a minus but no plus, so the plus is removed by hand. The digit check
  // then keeps "+-5" from passing as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Out-of-range numbers set `ec`, and trailing characters leave `end` short of the text's end;
  // both are refused.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Returns 0 for empty or unreadable input, which callers cannot tell from a real timestamp at the
// epoch.
std::int64_t parse_timestamp_ms(std::span<const std::uint8_t> value) {
  // Length alone selects the binary form, read big-endian, so eight characters of text are taken
  // as binary too.
  if (value.size() == 8) {
    std::uint64_t v = 0;
    for (std::uint8_t b : value) v = (v << 8) | b;
    return static_cast<std::int64_t>(v);
  }
  std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  if (!utf8_error(text).empty()) return 0;
  text = trim_white_space(text);
  if (text.empty()) return 0;
  if (auto t = parse_rfc3339(text)) return *t;
  if (auto t = parse_naive(text, false)) return *t;
  if (auto t = parse_naive(text, true)) return *t;
  if (auto t = parse_date(text)) return *t;
  if (auto t = parse_integer(text)) return *t;
  return 0;
}

}  // namespace zelkon::engine

// RFC 3339 reading (any offset, kept as UTC) and writing (UTC, 0/3/6/9 fraction digits).
#include "model/date_time.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

namespace zelkon::model {
namespace {

// The texts a failed read reports; the JSON and YAML readers show them as they are.
constexpr std::string_view kPrematureEnd = "premature end of input";
constexpr std::string_view kInvalidCharacters = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTrailingInput = "trailing input";

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, day 1-31).
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr bool is_leap_year(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// The instants that RFC 3339 text can hold: the years 0000 to 9999.
constexpr std::int64_t kFirstSecond = days_from_civil(0, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kEndSecond = days_from_civil(10000, 1, 1) * kSecondsPerDay;

// A cursor over the text that remembers the first failure.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // Reads exactly `count` decimal digits.
  bool digits(int count, unsigned& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return fail(kPrematureEnd);
      const char c = text_[pos_];
      if (c < '0' || c > '9') return fail(kInvalidCharacters);
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return true;
  }

  // Reads one byte that must be one of `allowed`.
  bool one_of(std::string_view allowed, char* found = nullptr) {
    if (at_end()) return fail(kPrematureEnd);
    const char c = text_[pos_];
    if (allowed.find(c) == std::string_view::npos) return fail(kInvalidCharacters);
    if (found != nullptr) *found = c;
    ++pos_;
    return true;
  }

  // A fraction of a second after the point: one or more digits, kept to nanoseconds.
  bool fraction(std::uint32_t& nanoseconds) {
    nanoseconds = 0;
    int count = 0;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (count < 9) nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return fail(at_end() ? kPrematureEnd : kInvalidCharacters);
    for (; count < 9; ++count) nanoseconds *= 10;
    return true;
  }

  bool fail(std::string_view message) {
    if (error_.empty()) error_ = message;
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Floor division that keeps the remainder non-negative, for instants before 1970.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

DateTime DateTime::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::int64_t seconds = floor_div(nanos, 1'000'000'000);
  return {seconds, static_cast<std::uint32_t>(nanos - seconds * 1'000'000'000)};
}

std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

DateTime DateTime::from_unix_millis(std::int64_t millis) {
  const std::int64_t seconds = floor_div(millis, 1000);
  return {seconds, static_cast<std::uint32_t>((millis - seconds * 1000) * 1'000'000)};
}

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
  Scanner s(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanoseconds = 0;
  // Lower-case "t" and "z" and a space between date and time are accepted too: they are
  // common in hand-written files and mean the same instant.
  const bool date_ok = s.digits(4, year) && s.one_of("-") && s.digits(2, month) && s.one_of("-") &&
                       s.digits(2, day) && s.one_of("Tt ") && s.digits(2, hour) && s.one_of(":") &&
                       s.digits(2, minute) && s.one_of(":") && s.digits(2, second);
  if (!date_ok) return std::unexpected(s.error());
  if (!s.at_end() && s.peek() == '.') {
    if (!s.one_of(".") || !s.fraction(nanoseconds)) return std::unexpected(s.error());
  }
  char zone = 0;
  if (!s.one_of("Zz+-", &zone)) return std::unexpected(s.error());
  std::int64_t offset_seconds = 0;
  if (zone == '+' || zone == '-') {
    unsigned offset_hours = 0, offset_minutes = 0;
    if (!(s.digits(2, offset_hours) && s.one_of(":") && s.digits(2, offset_minutes))) {
      return std::unexpected(s.error());
    }
    if (offset_hours > 23 || offset_minutes > 59) return std::unexpected(std::string(kOutOfRange));
    offset_seconds = static_cast<std::int64_t>(offset_hours * 3600 + offset_minutes * 60);
    if (zone == '-') offset_seconds = -offset_seconds;
  }
  if (!s.at_end()) return std::unexpected(std::string(kTrailingInput));
  // Second 60 is a leap second; it is kept as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::unexpected(std::string(kOutOfRange));
  }
  const std::int64_t local =
      days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // An offset can carry the instant out of the four-digit years, where it could not be
  // written back as RFC 3339 text.
  const std::int64_t utc = local - offset_seconds;
  if (utc < kFirstSecond || utc >= kEndSecond) return std::unexpected(std::string(kOutOfRange));
  return DateTime{utc, nanoseconds};
}

std::string format_rfc3339(const DateTime& value) {
  const std::int64_t days = floor_div(value.seconds, kSecondsPerDay);
  const std::int64_t second_of_day = value.seconds - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                  second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  const std::uint32_t nanos = value.nanoseconds;
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += 'Z';
  return out;
}

}  // namespace zelkon::model

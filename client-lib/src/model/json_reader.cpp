// The JSON tokeniser: strings, numbers, literals, containers, skipping, value trees, failures.
#include "model/json_reader.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "model/utf8.h"

namespace zelkon::model {
namespace {

// Reads JSON through one cursor, p_, that moves only forward over the caller's bytes. A caller
// peeks at a value's first byte and picks the reading method from it, because the scalar readers
// take that byte as given. Methods that can fail return false, and callers pass it straight up;
// the first failure is stored with its position and a copy of the path, so unwinding needs no
// cleanup. Containers are driven by a loop over next_element or next_key, with enter and leave
// keeping the depth that limits nesting and selects the key buffer.
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes that a string may hold as they are: everything from the space up, except the quote,
// the backslash and the bytes of multi-byte UTF-8 sequences, which are checked one by one.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    // All other entries stay false, so parse_string stops at control bytes, the quote, the
    // backslash and everything from 0x80 up. 0x7F counts as plain.
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

// Returns -1 for a byte that is no hex digit; read_hex4 tests the sign before it uses the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number's text whose double conversion left the range is too large (true) or
// too small (false): the power of ten of its first significant digit decides.
bool overflows(std::string_view text) {
  // The text has passed scan_number, so it is not empty and an exponent mark is followed by at
  // least one digit. The indexing here relies on that.
  std::size_t i = text[0] == '-' ? 1 : 0;
  std::int64_t lead = 0;  // power of ten of the first non-zero digit, before the exponent
  bool found = false;
  std::int64_t integer_digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (!found && text[i] != '0') {
      found = true;
      integer_digits = 0;
    }
    if (found) ++integer_digits;
  }
  // "123" has three integer digits from the first non-zero one, so lead is 2.
  if (found) lead = integer_digits - 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    // The place counts down from -1 after the point: in "0.001" the 1 is found at place -3, so
    // lead is -3.
    for (std::int64_t place = -1; i < text.size() && is_digit(text[i]); ++i, --place) {
      if (!found && text[i] != '0') {
        found = true;
        lead = place;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    for (; i < text.size(); ++i) {
      // Saturate: any exponent this large decides the outcome on its own.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // Only the sign matters, since the limits of a double lie hundreds of powers away from zero on
  // both sides. "1e400" gives 0 + 400, too large; "123.456e-789" gives 2 - 789 = -787, too small.
  return lead + exponent >= 0;
}

}  // namespace

JsonReader::JsonReader(std::string_view text)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {
  path_.reserve(16);
}

// --- Failures

bool JsonReader::fail_at(JsonFailureKind kind, std::string base, std::size_t offset) {
  // The first failure wins: a later one, raised while callers unwind, must not replace the
  // position and path of the real cause.
  if (failed_) return false;
  failed_ = true;
  failure_.kind = kind;
  failure_.base = std::move(base);
  const std::string_view covered(begin_, offset);
  failure_.line = 1 + static_cast<std::size_t>(std::count(covered.begin(), covered.end(), '\n'));
  const std::size_t last_line_feed = covered.rfind('\n');
  failure_.column = last_line_feed == std::string_view::npos ? offset : offset - last_line_feed - 1;
  failure_.path.steps.clear();
  // Steps hold views into the input or the key buffers, so the keys are copied: a failure taken
  // out of the reader must own its text.
  for (const StepView& step : path_) {
    failure_.path.steps.push_back({step.kind, std::string(step.key), step.index});
  }
  return false;
}

bool JsonReader::fail_peeked(JsonSyntax code) {
  // At the end of the input there is no byte to cover, so the offset stops at the input's length:
  // "[" fails at column 1, not 2.
  const auto offset = static_cast<std::size_t>(std::min(p_ + 1, end_) - begin_);
  return fail_at(JsonFailureKind::kSyntax, std::string(syntax_text(code)), offset);
}

bool JsonReader::fail_consumed(JsonSyntax code) {
  return fail_at(JsonFailureKind::kSyntax, std::string(syntax_text(code)),
                 static_cast<std::size_t>(p_ - begin_));
}

bool JsonReader::fail_data(std::string message) {
  return fail_at(JsonFailureKind::kData, std::move(message), static_cast<std::size_t>(p_ - begin_));
}

// Scalars are consumed to describe them, so the position falls at their end. An array or object is
// only named, not read, so in {"a": [1]} the failure is at column 6, just before the bracket. A
// malformed scalar reports its own syntax failure instead of a type mismatch.
bool JsonReader::fail_invalid_type(std::string_view expected) {
  std::string found;
  const int c = peek();
  switch (c) {
    case 'n':
      if (!read_literal("null")) return false;
      found = "null";
      break;
    case 't':
      if (!read_literal("true")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!read_literal("false")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string_view text;
      if (!read_string(text)) return false;
      found = describe_string(text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    case kEnd:
      return fail_peeked(JsonSyntax::kEofWhileParsingValue);
    default: {
      if (c != '-' && !is_digit(c)) return fail_peeked(JsonSyntax::kExpectedValue);
      JsonNumber number;
      // A number outside the range of a double also ends here, with its syntax failure.
      if (!read_number(number)) return false;
      found = describe_number(number);
      break;
    }
  }
  return fail_data(fmt::format("invalid type: {}, expected {}", found, expected));
}

// --- Strings

bool JsonReader::check_utf8_sequence() {
  // The cursor is at a byte from 0x80 up; parse_string has dealt with the lower ones.
  const auto lead = static_cast<unsigned char>(*p_);
  int continuation = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead == 0xE0) {
    continuation = 2;
    low = 0xA0;  // no overlong forms
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead == 0xF0) {
    continuation = 3;
    // A second byte below 0x90 would encode a value under 0x10000, which has a shorter form.
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    continuation = 3;
  } else if (lead == 0xF4) {
    continuation = 3;
    high = 0x8F;  // nothing above U+10FFFF
  } else {
    // This takes stray continuation bytes, 0xC0 and 0xC1, which could only start overlong forms,
    // and the leads from 0xF5 up.
    return fail_peeked(JsonSyntax::kInvalidUnicodeCodePoint);
  }
  ++p_;
  for (int k = 0; k < continuation; ++k) {
    if (p_ >= end_) return fail_consumed(JsonSyntax::kEofWhileParsingString);
    const auto c = static_cast<unsigned char>(*p_);
    if (c < low || c > high) return fail_peeked(JsonSyntax::kInvalidUnicodeCodePoint);
    // Only the second byte has a narrowed range; those after it may be anything from 0x80 to 0xBF.
    low = 0x80;
    high = 0xBF;
    ++p_;
  }
  return true;
}

// Consumes exactly four digits of either case, most significant first: "20AC" builds 2, 32, 522,
// 8364. A byte that is no digit stays unconsumed, and the failure covers it.
bool JsonReader::read_hex4(std::uint32_t& unit) {
  unit = 0;
  for (int k = 0; k < 4; ++k) {
    if (p_ >= end_) return fail_consumed(JsonSyntax::kEofWhileParsingString);
    const int value = hex_value(*p_);
    if (value < 0) return fail_peeked(JsonSyntax::kUnexpectedEndOfHexEscape);
    unit = unit * 16 + static_cast<std::uint32_t>(value);
    ++p_;
  }
  return true;
}

// The cursor stands after the backslash.
bool JsonReader::decode_escape(std::string& sink) {
  if (p_ >= end_) return fail_consumed(JsonSyntax::kEofWhileParsingString);
  // The letter is consumed before it is judged, so the failure for an unknown escape covers it.
  const char escape = *p_++;
  switch (escape) {
    case '"':
    case '\\':
    case '/':
      sink += escape;
      return true;
    case 'b':
      sink += '\b';
      return true;
    case 'f':
      sink += '\f';
      return true;
    case 'n':
      sink += '\n';
      return true;
    case 'r':
      sink += '\r';
      return true;
    case 't':
      sink += '\t';
      return true;
    case 'u':
      break;
    default:
      return fail_consumed(JsonSyntax::kInvalidEscape);
  }
  std::uint32_t unit = 0;
  if (!read_hex4(unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    // A trailing surrogate on its own names no character.
    return fail_consumed(JsonSyntax::kInvalidUnicodeCodePoint);
  }
  // Outside the surrogate range the unit is the code point itself.
  if (unit < 0xD800 || unit > 0xDBFF) {
    append_utf8(sink, unit);
    return true;
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (p_ >= end_) return fail_consumed(JsonSyntax::kEofWhileParsingString);
    if (*p_ != expected) return fail_peeked(JsonSyntax::kLoneLeadingSurrogate);
    ++p_;
  }
  std::uint32_t trailing = 0;
  if (!read_hex4(trailing)) return false;
  // Both escapes have been consumed by now, so the failure points at the last digit of the second
  // one.
  if (trailing < 0xDC00 || trailing > 0xDFFF) {
    return fail_consumed(JsonSyntax::kLoneLeadingSurrogate);
  }
  // Each surrogate carries ten bits. For D834 and DD1E: 0x34 << 10 is 0xD000, the trailing part is
  // 0x11E, and with 0x10000 the sum is 0x1D11E.
  append_utf8(sink, 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00));
  return true;
}

// The cursor stands at the opening quote. Text without escapes is returned as a view into
// the input; text with escapes is decoded into `sink` (`decoded` is then true).
bool JsonReader::parse_string(std::string& sink, std::string_view& text, bool& decoded) {
  ++p_;
  // `run` marks the first byte not yet copied to the sink. Checked multi-byte sequences stay
  // inside the run and are copied with it.
  const char* run = p_;
  decoded = false;
  for (;;) {
    while (p_ < end_ && kPlain.plain[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ >= end_) return fail_consumed(JsonSyntax::kEofWhileParsingString);
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (decoded) {
        // The bytes after the last escape are still pending. From here the view points into the
        // sink and lasts only until the sink changes.
        sink.append(run, p_);
        text = sink;
      } else {
        text = std::string_view(run, static_cast<std::size_t>(p_ - run));
      }
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!decoded) {
        // The sink is cleared at the first escape and not before, so a string without escapes
        // leaves the old contents in it; callers must use `text` or test `decoded`.
        sink.clear();
        decoded = true;
      }
      // The run before the backslash goes in first to keep the order. For a\nb the sink receives
      // "a", then the line feed, and "b" at the closing quote.
      sink.append(run, p_);
      ++p_;
      if (!decode_escape(sink)) return false;
      run = p_;
    } else if (c < 0x20) {
      return fail_peeked(JsonSyntax::kControlCharacterInString);
    } else if (!check_utf8_sequence()) {
      return false;
    }
  }
}

// skip_value and fail_invalid_type read strings through the same buffer, so use or copy the view
// before calling them.
bool JsonReader::read_string(std::string_view& text) {
  bool decoded = false;
  return parse_string(scratch_, text, decoded);
}

bool JsonReader::read_string_to(std::string& out) {
  std::string_view text;
  bool decoded = false;
  if (!parse_string(out, text, decoded)) return false;
  // When the text was decoded it already stands in `out`, and `text` is a view of it. After a
  // failure `out` may hold part of the string.
  if (!decoded) out.assign(text);
  return true;
}

bool JsonReader::read_key(std::string_view& key) {
  // enter() has already raised depth_ for the object being read, so an object nested in it uses a
  // higher slot and leaves this key intact.
  if (key_scratch_.size() <= static_cast<std::size_t>(depth_)) key_scratch_.resize(depth_ + 1);
  bool decoded = false;
  return parse_string(key_scratch_[depth_], key, decoded);
}

// --- Literals and numbers

bool JsonReader::read_literal(std::string_view word) {
  ++p_;
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (p_ >= end_) return fail_consumed(JsonSyntax::kEofWhileParsingValue);
    // The byte is consumed before the comparison so that the failure covers it: "nulx" fails at
    // column 4. Nothing is checked after the word; a stray byte there is met by the next separator
    // check or by finish().
    if (*p_++ != word[k]) return fail_consumed(JsonSyntax::kExpectedIdent);
  }
  return true;
}

// Scans a number's text and its integer value, when it has one that fits in 64 bits.
struct JsonReader::NumberScan {
  const char* start = nullptr;
  bool negative = false;
  // Cleared by a fraction or an exponent, even when the value is whole, as in "1e2".
  bool integral = true;
  bool too_large = false;
  // The magnitude without its sign; it is meaningless once too_large is set.
  std::uint64_t value = 0;
};

// Expects the cursor at "-" or a digit and leaves it just after the number. It checks the syntax
// without converting to double, which lets skip_value use it for numbers of any size.
bool JsonReader::scan_number(NumberScan& scan) {
  scan.start = p_;
  scan.negative = *p_ == '-';
  if (scan.negative) ++p_;
  if (p_ >= end_) return fail_consumed(JsonSyntax::kEofWhileParsingValue);
  if (*p_ == '0') {
    ++p_;
    // A leading zero must be the whole integer part, so "01" fails at its second digit.
    if (p_ < end_ && is_digit(*p_)) return fail_peeked(JsonSyntax::kInvalidNumber);
  } else if (is_digit(*p_)) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    do {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      // Tested before the multiplication, which could wrap. With 1844674407370955161 read so far,
      // a digit 5 gives exactly the largest 64-bit value and passes; a digit 6 lowers the bound to
      // ...160 and sets the flag. Scanning goes on, because the end of the number is still needed.
      if (value > (kMax - digit) / 10) scan.too_large = true;
      value = value * 10 + digit;
      ++p_;
    } while (p_ < end_ && is_digit(*p_));
    scan.value = value;
  } else {
    ++p_;
    return fail_consumed(JsonSyntax::kInvalidNumber);
  }
  if (p_ < end_ && *p_ == '.') {
    scan.integral = false;
    ++p_;
    if (p_ >= end_) return fail_consumed(JsonSyntax::kEofWhileParsingValue);
    if (!is_digit(*p_)) return fail_peeked(JsonSyntax::kInvalidNumber);
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    scan.integral = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return fail_consumed(JsonSyntax::kEofWhileParsingValue);
    if (!is_digit(*p_)) {
      ++p_;
      return fail_consumed(JsonSyntax::kInvalidNumber);
    }
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

bool JsonReader::read_number(JsonNumber& number) {
  NumberScan scan;
  if (!scan_number(scan)) return false;
  if (scan.integral && !scan.too_large) {
    // "-0" is the integer 0: it has no fraction, so integer members take it.
    if (!scan.negative || scan.value == 0) {
      number.kind = JsonNumber::Kind::kUnsigned;
      number.u = scan.value;
      return true;
    }
    // The magnitude may be one more than the largest signed value, which admits
    // -9223372036854775808.
    if (scan.value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      number.kind = JsonNumber::Kind::kSigned;
      // Negation happens in unsigned arithmetic, where it wraps instead of overflowing: 5 becomes
      // 2^64 - 5, which converts to -5. The most negative value comes out right the same way.
      number.i = static_cast<std::int64_t>(0 - scan.value);
      return true;
    }
  }
  // Fractions, exponents and integers too large for 64 bits arrive here; the integers may lose
  // precision as doubles.
  double d = 0;
  const auto result = std::from_chars(scan.start, p_, d);
  if (result.ec == std::errc::result_out_of_range) {
    const std::string_view text(scan.start, static_cast<std::size_t>(p_ - scan.start));
    if (overflows(text)) return fail_consumed(JsonSyntax::kNumberOutOfRange);
    // A number too small for a double is accepted as zero and keeps its sign.
    d = scan.negative ? -0.0 : 0.0;
  }
  number.kind = JsonNumber::Kind::kFloat;
  number.d = d;
  return true;
}

// --- Containers

bool JsonReader::enter() {
  // Tested before anything is consumed, so the failure covers the bracket that would open level
  // 128.
  if (depth_ >= kMaxDepth) return fail_peeked(JsonSyntax::kRecursionLimitExceeded);
  ++depth_;
  ++p_;
  return true;
}

bool JsonReader::next_element(bool& first, bool& more) {
  int c = peek();
  if (c == ']') {
    more = false;
    return true;
  }
  if (c == kEnd) return fail_peeked(JsonSyntax::kEofWhileParsingList);
  // The caller starts `first` as true and passes the same variable for the whole array. In "[,1]"
  // no comma is expected yet, so the comma is left for the value reader to reject.
  if (!first) {
    if (c != ',') return fail_peeked(JsonSyntax::kExpectedListCommaOrEnd);
    ++p_;
    c = peek();
    if (c == ']') return fail_peeked(JsonSyntax::kTrailingComma);
    // After a comma an element is due, so the end of input here is a missing value, not an
    // unclosed list.
    if (c == kEnd) return fail_peeked(JsonSyntax::kEofWhileParsingValue);
  }
  first = false;
  more = true;
  return true;
}

bool JsonReader::next_key(bool& first, bool& more, std::string_view& key) {
  if (!begin_member(first, more)) return false;
  // `key` is left untouched when the object has ended.
  return !more || read_key(key);
}

bool JsonReader::begin_member(bool& first, bool& more) {
  int c = peek();
  if (c == '}') {
    ++p_;
    more = false;
    return true;
  }
  if (c == kEnd) return fail_peeked(JsonSyntax::kEofWhileParsingObject);
  if (!first) {
    if (c != ',') return fail_peeked(JsonSyntax::kExpectedObjectCommaOrEnd);
    ++p_;
    c = peek();
    if (c == '}') return fail_peeked(JsonSyntax::kTrailingComma);
    if (c == kEnd) return fail_peeked(JsonSyntax::kEofWhileParsingValue);
  }
  // On success the cursor is at this quote, unconsumed, so that the caller can choose the buffer
  // for the key.
  if (c != '"') return fail_peeked(JsonSyntax::kKeyMustBeAString);
  first = false;
  more = true;
  return true;
}

bool JsonReader::expect_colon() {
  const int c = peek();
  if (c == ':') {
    ++p_;
    return true;
  }
  if (c == kEnd) return fail_peeked(JsonSyntax::kEofWhileParsingObject);
  return fail_peeked(JsonSyntax::kExpectedColon);
}

bool JsonReader::end_record_array() {
  const int c = peek();
  if (c == ']') {
    ++p_;
    return true;
  }
  if (c == kEnd) return fail_peeked(JsonSyntax::kEofWhileParsingList);
  if (c != ',') return fail_peeked(JsonSyntax::kExpectedListCommaOrEnd);
  ++p_;
  if (peek() == ']') return fail_peeked(JsonSyntax::kTrailingComma);
  // Elements beyond the record's members are refused, not skipped: with one member, "[1,2]" fails
  // at the 2.
  return fail_peeked(JsonSyntax::kTrailingCharacters);
}

bool JsonReader::skip_value() {
  // Holds the open brackets of the skipped value. Neither depth_ nor path_ changes here, so a
  // failure names the skipped member and no step below it.
  skip_stack_.clear();
  for (;;) {
    // A value is due.
    const int c = peek();
    bool opened = false;
    switch (c) {
      case '{':
      case '[':
        ++p_;
        skip_stack_.push_back(static_cast<char>(c));
        opened = true;
        break;
      case '"': {
        std::string_view ignored;
        if (!read_string(ignored)) return false;
        break;
      }
      case 'n':
        if (!read_literal("null")) return false;
        break;
      case 't':
        if (!read_literal("true")) return false;
        break;
      case 'f':
        if (!read_literal("false")) return false;
        break;
      case kEnd:
        return fail_peeked(JsonSyntax::kEofWhileParsingValue);
      default:
        if (c != '-' && !is_digit(c)) return fail_peeked(JsonSyntax::kExpectedValue);
        // Only the syntax matters here: a skipped number is never out of range.
        NumberScan scan;
        if (!scan_number(scan)) return false;
        break;
    }
    // Close containers until another value is due.
    bool first = opened;
    // `first` is true just after an opening bracket and false after a complete value. In "[[],1]"
    // the inner list closes at once, which makes it a finished element of the outer one, so a
    // comma is then accepted before the 1.
    for (;;) {
      if (skip_stack_.empty()) return true;
      bool more = false;
      if (skip_stack_.back() == '[') {
        if (!next_element(first, more)) return false;
        if (more) break;
        // next_element leaves the "]" in place, while begin_member has already consumed the "}".
        ++p_;
      } else {
        // Keys of skipped objects go through the value buffer: the key buffers hold the
        // keys on the path, which a failure inside this value still names.
        std::string_view ignored;
        if (!begin_member(first, more)) return false;
        if (more) {
          if (!read_string(ignored) || !expect_colon()) return false;
          break;
        }
      }
      skip_stack_.pop_back();
      first = false;
    }
  }
}

// Recurses once per nesting level, which enter() bounds. After a failure `out` may hold a partly
// built tree, and the depth and path are not restored.
bool JsonReader::read_any(JsonValue& out) {
  const int c = peek();
  switch (c) {
    case '{': {
      if (!enter()) return false;
      out = JsonValue::object();
      auto& members = out.get_ref<JsonValue::object_t&>();
      bool first = true;
      for (;;) {
        bool more = false;
        std::string_view key;
        if (!next_key(first, more, key)) return false;
        if (!more) break;
        if (!expect_colon()) return false;
        // Pushed before the value is read, so that a failure inside it names this member. The step
        // keeps only a view, which stays valid because deeper keys use other buffers.
        push_key(key);
        JsonValue& slot = members[std::string(key)];
        slot = nullptr;  // a repeated key replaces the earlier member
        if (!read_any(slot)) return false;
        pop_step();
      }
      leave();
      return true;
    }
    case '[': {
      if (!enter()) return false;
      out = JsonValue::array();
      auto& elements = out.get_ref<JsonValue::array_t&>();
      bool first = true;
      for (std::size_t index = 0;; ++index) {
        bool more = false;
        if (!next_element(first, more)) return false;
        if (!more) break;
        push_index(index);
        // The reference to the new element holds while its value is read, because this array gets
        // no further element until that returns.
        if (!read_any(elements.emplace_back())) return false;
        pop_step();
      }
      ++p_;
      leave();
      return true;
    }
    case '"': {
      std::string text;
      if (!read_string_to(text)) return false;
      out = std::move(text);
      return true;
    }
    case 'n':
      out = nullptr;
      return read_literal("null");
    case 't':
      out = true;
      return read_literal("true");
    case 'f':
      out = false;
      return read_literal("false");
    case kEnd:
      return fail_peeked(JsonSyntax::kEofWhileParsingValue);
    default:
      break;
  }
  if (c != '-' && !is_digit(c)) return fail_peeked(JsonSyntax::kExpectedValue);
  JsonNumber number;
  if (!read_number(number)) return false;
  // Integers keep their exact 64-bit type in the tree instead of passing through a double.
  switch (number.kind) {
    case JsonNumber::Kind::kUnsigned:
      out = number.u;
      break;
    case JsonNumber::Kind::kSigned:
      out = number.i;
      break;
    case JsonNumber::Kind::kFloat:
      out = number.d;
      break;
  }
  return true;
}

bool JsonReader::finish() {
  if (peek() != kEnd) return fail_peeked(JsonSyntax::kTrailingCharacters);
  return true;
}

}  // namespace zelkon::model

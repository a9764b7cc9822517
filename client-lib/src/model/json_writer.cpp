// JSON text output: string escapes, numbers, the two layouts and free values.
#include "model/json_writer.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace zelkon::model {
namespace {

// Bytes that need an escape in a JSON string.
struct EscapeTable {
  // One entry for each value of an unsigned char. Lookups must convert to unsigned char first,
  // because a plain char may be negative.
  bool escape[256] = {};
  constexpr EscapeTable() {
    // Bytes from 0x80 up are left unmarked, so UTF-8 sequences are copied as they are.
    for (int c = 0; c < 0x20; ++c) escape[c] = true;
    escape[static_cast<unsigned char>('"')] = true;
    escape[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;

}  // namespace

// Takes the digits and exponent from the scientific form and lays them out again. 312.5 arrives as
// 3.125e+02, giving digits 3125 and point 3, and leaves as 312.5. The value must be finite, since
// infinities and NaN have no exponent to find; JsonWriter::floating filters them out beforehand.
std::string format_json_double(double value) {
  // Negative zero compares equal to 0, so only signbit can keep its sign.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest round-trip digits come from to_chars; only their layout is ours.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits(1, text[0]);
  // With more than one digit, index 1 is the decimal point, so the remaining digits start at index
  // 2.
  if (e > 1) digits.append(text.substr(2, e - 2));
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars accepts a leading minus but not a plus.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // The value is 0.DIGITS times ten to the power `point`.
  const int length = static_cast<int>(digits.size());
  // Moving the decimal point in front of the first digit raises the exponent by one: 3.125e2 is
  // 0.3125e3.
  const int point = exponent + 1;
  // Whole numbers: 100 has the single digit 1 and point 3, so two zeros are added. The ".0" keeps
  // the text a floating point number when read again. 1e15 has point 16 and is written out in
  // full, while 1e16 has point 17 and becomes 1e16.
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // Small fractions: 0.00001 has point -4, so four zeros come before the digit. 0.000001 has
    // point -5 and is written as 1e-6 instead.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // point - 1 restores the exponent that goes with one digit before the decimal point. A
    // positive exponent gets no plus sign.
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

// Copies stretches without escapes in one go. run marks the start of the bytes not yet written,
// and it moves past each escaped byte once the stretch before it has been appended.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = run; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!kEscape.escape[c]) continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
        break;
      }
    }
  }
  // Writes what follows the last escape, or the whole text if nothing needed one.
  out.append(run, end);
  out += '"';
}

JsonWriter::JsonWriter(Layout layout) : layout_(layout) { out_.reserve(128); }

void JsonWriter::line_break(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Each value and key passes through here once, before its own text. has_items_ holds one flag per
// open container, telling whether a comma is due. A value right after its key needs neither comma
// nor line break, because the key has already handled both.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // No container is open, so this is the outermost value and nothing goes before it.
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (layout_ == Layout::kIndented) line_break(has_items_.size());
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  // Pushed only after before_value, which has to update the flag of the enclosing container.
  has_items_.push_back(false);
}

// Needs a matching begin_object, as it reads the last flag. The flag is removed before the line
// break, so the brace lines up with the parent's level; an empty object stays {} in both layouts.
void JsonWriter::end_object() {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (had_items && layout_ == Layout::kIndented) line_break(has_items_.size());
  out_ += '}';
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

void JsonWriter::end_array() {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (had_items && layout_ == Layout::kIndented) line_break(has_items_.size());
  out_ += ']';
}

void JsonWriter::key(std::string_view key) {
  before_value();
  append_json_string(out_, key);
  out_ += layout_ == Layout::kIndented ? ": " : ":";
  // Tells before_value that the next value belongs to this key, so it follows the colon directly.
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  const fmt::format_int text(value);
  out_.append(text.data(), text.size());
}

void JsonWriter::signed_integer(std::int64_t value) {
  before_value();
  const fmt::format_int text(value);
  out_.append(text.data(), text.size());
}

void JsonWriter::floating(double value) {
  // JSON has no notation for infinities or NaN, so they are written as null. This test must come
  // before before_value, because null() calls it itself and a second call would add another comma.
  if (!std::isfinite(value)) {
    null();
    return;
  }
  before_value();
  out_ += format_json_double(value);
}

// Walks the tree recursively through the public write methods, so separators and indentation
// follow the same rules as for hand-written calls.
void JsonWriter::value(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::boolean:
      boolean(value.get<bool>());
      return;
    case JsonValue::value_t::number_integer:
      signed_integer(value.get<std::int64_t>());
      return;
    case JsonValue::value_t::number_unsigned:
      unsigned_integer(value.get<std::uint64_t>());
      return;
    case JsonValue::value_t::number_float:
      floating(value.get<double>());
      return;
    case JsonValue::value_t::string:
      string(value.get_ref<const std::string&>());
      return;
    case JsonValue::value_t::array:
      begin_array();
      for (const JsonValue& element : value.get_ref<const JsonValue::array_t&>()) {
        // The parameter hides the method of the same name, so the recursive call needs this->.
        this->value(element);
      }
      end_array();
      return;
    case JsonValue::value_t::object:
      begin_object();
      for (const auto& [member_key, member] : value.get_ref<const JsonValue::object_t&>()) {
        key(member_key);
        this->value(member);
      }
      end_object();
      return;
    case JsonValue::value_t::null:
    case JsonValue::value_t::binary:
    case JsonValue::value_t::discarded:
      break;
  }
  null();
}

}  // namespace zelkon::model

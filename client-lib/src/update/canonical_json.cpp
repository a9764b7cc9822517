// The canonical JSON writer: member order by UTF-16 code units and ECMAScript numbers.
#include "update/canonical_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/json_writer.h"

namespace zelkon::update {
namespace {

// Integers beyond this magnitude may not survive a trip through an ECMAScript number.
constexpr std::uint64_t kExactIntegerLimit = std::uint64_t{1} << 53;

// The UTF-16 code units of a UTF-8 text; a malformed byte counts as U+FFFD. The reader hands
// over valid UTF-8, so that case only keeps the sort total.
std::u16string utf16_units(std::string_view text) {
  std::u16string out;
  // Enough for any input: one to three bytes give one unit, four bytes give two.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Stays in place for a byte that cannot begin a sequence, such as a lone continuation byte.
    std::uint32_t cp = 0xFFFD;
    std::size_t length = 1;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
    }
    if (length > 1) {
      if (i + length > text.size()) {
        // The text ends inside the sequence: cp is still U+FFFD and only the lead byte is
        // consumed.
        length = 1;
      } else {
        // Keeps the lead byte's payload bits: mask 0x1F for length 2, 0x0F for 3, 0x07 for 4. For
        // E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
        cp = lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
          const auto next = static_cast<unsigned char>(text[i + k]);
          if ((next & 0xC0) != 0x80) {
            cp = 0xFFFD;
            // Only the lead byte is skipped, so the byte that broke the sequence is read again as
            // a possible lead.
            length = 1;
            break;
          }
          cp = (cp << 6) | (next & 0x3F);
        }
      }
    }
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and
      // whose lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return out;
}

// Declared early because objects and arrays call back into it for their members, one level of
// recursion per level of nesting.
bool write_value(const model::JsonValue& value, std::string& out, std::string& error);

// True when no name holds a byte of U+0080 or above. The value's members are kept in byte
// order, which for such names is already the order of their UTF-16 code units.
bool all_names_ascii(const model::JsonValue& value) {
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (const char c : it.key()) {
      // Where char is signed, a byte such as 0xC3 is negative and would pass as ASCII without the
      // cast.
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
  }
  return true;
}

void write_member(const std::string& name, std::string& out, bool first) {
  if (!first) out += ',';
  model::append_json_string(out, name);
  out += ':';
}

// On failure `out` is left with the part written so far; canonical_json then returns only the
// error.
bool write_object(const model::JsonValue& value, std::string& out, std::string& error) {
  out += '{';
  if (all_names_ascii(value)) {
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      write_member(it.key(), out, first);
      first = false;
      if (!write_value(it.value(), out, error)) return false;
    }
    out += '}';
    return true;
  }
  // Byte order and UTF-16 order part where a name holds a character beyond U+FFFF, whose
  // surrogates sort before U+E000..U+FFFF.
  struct Member {
    std::u16string order;
    // Points into the object being written, as does `value`, so nothing is copied but the sort
    // key.
    const std::string* name;
    const model::JsonValue* value;
  };
  std::vector<Member> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    members.push_back({utf16_units(it.key()), &it.key(), &it.value()});
  }
  // Example: U+FF5E (EF BD 9E) comes before U+1F600 (F0 9F 98 80) by bytes, but after it here,
  // since D83D is less than FF5E.
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.order < b.order; });
  bool first = true;
  for (const auto& member : members) {
    write_member(*member.name, out, first);
    first = false;
    if (!write_value(*member.value, out, error)) return false;
  }
  out += '}';
  return true;
}

template <class Integer>
void append_integer(std::string& out, Integer n) {
  // The longest 64-bit integers take 20 characters, so to_chars cannot run out of room. It writes
  // no terminator, hence the append up to result.ptr.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, result.ptr);
}

bool write_value(const model::JsonValue& value, std::string& out, std::string& error) {
  using Type = model::JsonValue::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      return true;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Type::string:
      model::append_json_string(out, value.get_ref<const std::string&>());
      return true;
    case Type::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      // 2^53 itself is refused, because 2^53 + 1 rounds to the same double. The largest integer
      // accepted is 9007199254740991.
      if (n >= kExactIntegerLimit) {
        error = fmt::format("integer {} has a magnitude of 2^53 or more", n);
        return false;
      }
      append_integer(out, n);
      return true;
    }
    case Type::number_integer: {
      const auto n = value.get<std::int64_t>();
      // Negated as unsigned, since the lowest int64 has no positive counterpart and negating it as
      // signed would overflow.
      const std::uint64_t magnitude =
          n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
      if (magnitude >= kExactIntegerLimit) {
        error = fmt::format("integer {} has a magnitude of 2^53 or more", n);
        return false;
      }
      append_integer(out, n);
      return true;
    }
    case Type::number_float: {
      // The 2^53 limit does not apply to values stored as floating point. A float 1.0 comes out as
      // "1", just like the integer.
      auto text = ecmascript_number(value.get<double>());
      if (!text) {
        error = std::move(text.error());
        return false;
      }
      out += *text;
      return true;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (!write_value(element, out, error)) return false;
      }
      out += ']';
      return true;
    }
    case Type::object:
    case Type::binary:
      // Two cases share this line: for a binary value the comma expression sets the error and
      // yields false.
      return value.is_object() ? write_object(value, out, error)
                               : (error = "binary values have no JSON form", false);
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> ecmascript_number(double value) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(value)) return std::unexpected(std::string("non-finite number"));
  if (value == 0) return std::string("0");  // -0 included
  // The shortest digits that read back to the same double, as d[.ddd]e±x.
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_at = sci.find('e');
  std::string digits;
  // Drops the point, so 1.25e+02 gives the digits 125.
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = sci.substr(e_at + 1);
  // from_chars accepts a minus sign but not a plus; "+02" must become "02" to be read as 2.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // In ECMAScript's terms: k digits, and the value is digits x 10^(n-k).
  const int k = static_cast<int>(digits.size());
  // For 1.25e+02, k is 3 and n is 3, so the value is 125 x 10^0. In general n is the position of
  // the decimal point counted from the first digit.
  const int n = exponent + 1;
  // A whole number, padded with zeros: 1e+20 has k = 1 and n = 21 and gets 20 zeros. 1e+21 has n =
  // 22 and falls through to the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 1.25e+01 has n = 2 and gives 12.5.
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small fractions: 1.25e-03 has n = -2 and gives 0.00125. The smallest power of ten written
    // this way is 1e-06, as 0.000001.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // Everything else keeps an exponent, with its sign but no leading zeros: 1e-07 gives 1e-7 and
    // 1.5e+21 gives 1.5e+21. A single digit gets no point.
    out += digits.front();
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}{}", n - 1 < 0 ? '-' : '+', std::abs(n - 1));
  }
  return out;
}

std::expected<std::string, std::string> canonical_json(const model::JsonValue& value) {
  std::string out;
  std::string error;
  if (!write_value(value, out, error)) return std::unexpected(std::move(error));
  return out;
}

}  // namespace zelkon::update

// Reads records, lists, maps, enumerations and scalars from JSON text, straight into the
// target: strings are decoded into their member, and no value tree is built except for
// JsonValue members.
//
// A record takes the object form (members by key, in any order; unknown keys skipped;
// repeated and missing members fail) or the array form (members by position; a short array
// fails unless the missing members have defaults; extra elements fail with "trailing
// characters"). The target must be freshly value-initialised: absent members keep that value.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "model/date_time.h"
#include "model/json_reader.h"
#include "model/record.h"

namespace zelkon::model::json_detail {

// Declared ahead of its definition because the list, map and record readers below call it for
// their elements, while its definition calls them in turn. That mutual recursion is what lets
// types nest.
template <class T>
bool read_value(JsonReader& r, T& out);

// Takes an int because peek() can also return kEnd, which must not pass for a digit. It only
// decides whether a number is attempted: a lone "-" passes here and is left to read_number.
inline bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// Never narrows silently: the number is compared with the limits of T before the cast, and `out`
// is written only when it fits. Something that is not an integer fails as "invalid type", an
// integer outside the range as "invalid value". For example, 256 for a std::uint8_t exceeds 255,
// leaves the switch and reaches the last return.
template <Integer T>
bool read_integer(JsonReader& r, T& out) {
  if (!starts_number(r.peek())) return r.fail_invalid_type(expecting<T>());
  JsonNumber number;
  if (!r.read_number(number)) return false;
  using Limits = std::numeric_limits<T>;
  switch (number.kind) {
    case JsonNumber::Kind::kUnsigned:
      // Compared as 64-bit unsigned, which holds the maximum of each integer width, so the
      // comparison itself cannot overflow.
      if (number.u <= static_cast<std::uint64_t>(Limits::max())) {
        out = static_cast<T>(number.u);
        return true;
      }
      break;
    case JsonNumber::Kind::kSigned:
      // For an unsigned T this branch is compiled out, so a kSigned number such as -1 falls
      // through to "invalid value".
      if constexpr (std::is_signed_v<T>) {
        // Only the lower bound is tested. This relies on positive integers arriving as kUnsigned,
        // where the upper bound is checked.
        if (number.i >= static_cast<std::int64_t>(Limits::min())) {
          out = static_cast<T>(number.i);
          return true;
        }
      }
      break;
    // The notation decides, not the value: 1e2 is refused although it is whole.
    case JsonNumber::Kind::kFloat:
      return r.fail_data(
          fmt::format("invalid type: {}, expected {}", describe_number(number), expecting<T>()));
  }
  return r.fail_data(
      fmt::format("invalid value: {}, expected {}", describe_number(number), expecting<T>()));
}

// Runs once the name has been consumed, so an unknown spelling is reported at its closing quote.
// `out` changes only on a match.
template <SpelledEnum E>
bool read_variant_name(JsonReader& r, std::string_view name, E& out) {
  if (const auto variant = from_spelling<E>(name)) {
    out = *variant;
    return true;
  }
  return r.fail_data(fmt::format("unknown variant `{}`, expected {}", name, variant_list<E>()));
}

// A string holding a spelling, or the one-member object {"spelling": null}. Numbers,
// booleans, null and arrays are syntax failures ("expected value"), not type failures.
template <SpelledEnum E>
bool read_enum(JsonReader& r, E& out) {
  const int c = r.peek();
  if (c == '"') {
    std::string_view name;
    return r.read_string(name) && read_variant_name(r, name, out);
  }
  if (c != '{') {
    return r.fail_peeked(c == JsonReader::kEnd ? JsonSyntax::kEofWhileParsingValue
                                               : JsonSyntax::kExpectedValue);
  }
  if (!r.enter()) return false;
  // With `{}` the peeked byte starts no value at all, and the reader then reports "expected value"
  // instead of a type failure.
  if (r.peek() != '"') return r.fail_invalid_type("variant identifier");
  std::string_view name;
  if (!r.read_key(name) || !read_variant_name(r, name, out) || !r.expect_colon()) return false;
  // The step is popped only after the value was read. On failure it stays, so the reader still
  // holds the steps that lead to the offending value.
  r.push_key(name);
  if (r.peek() != 'n') return r.fail_invalid_type("unit");
  if (!r.read_literal("null")) return false;
  r.pop_step();
  // Only the closing brace may follow; the failure covers the bytes before the offender.
  const int end = r.peek();
  // The brace is checked by hand because next_key would accept a comma and a second member, and an
  // enumeration object holds exactly one.
  if (end == '}') {
    r.bump();
    r.leave();
    return true;
  }
  return r.fail_consumed(end == JsonReader::kEnd ? JsonSyntax::kEofWhileParsingObject
                                                 : JsonSyntax::kExpectedValue);
}

// Looks up each key among the members and reads the value directly into the matching one. `seen`,
// indexed in declaration order, serves both the duplicate check and the search for missing members
// at the end.
template <Record R>
bool read_record_object(JsonReader& r, R& out) {
  if (!r.enter()) return false;
  std::array<bool, member_count<R>()> seen{};
  bool first = true;
  for (;;) {
    bool more = false;
    std::string_view key;
    // False means failure; the end of the object is a success with `more` false. By then next_key
    // has consumed the "}", which is why leave() follows the loop without a bump().
    if (!r.next_key(first, more, key)) return false;
    if (!more) break;
    bool known = false;
    bool ok = true;
    // The callback's result only says whether to go on to the next member, so success or failure
    // travels out through `ok`.
    for_each_member<R>([&](const auto& member, std::size_t index) {
      if (member.key != key) return true;
      known = true;
      // Checked before the colon and the value, so the failure points at the repeated key and the
      // first value is not overwritten.
      if (seen[index]) {
        ok = r.fail_data(fmt::format("duplicate field `{}`", key));
        return false;
      }
      seen[index] = true;
      ok = r.expect_colon();
      if (ok) {
        r.push_key(key);
        ok = read_value(r, out.*(member.field));
        if (ok) r.pop_step();
      }
      return false;
    });
    if (!ok) return false;
    // Repeated unknown keys pass unnoticed, since `seen` has flags for members only.
    if (!known) {
      if (!r.expect_colon()) return false;
      r.push_key(key);
      if (!r.skip_value()) return false;
      r.pop_step();
    }
  }
  r.leave();
  // The first absent required member in declaration order; the failure covers the "}".
  bool ok = true;
  for_each_member<R>([&](const auto& member, std::size_t index) {
    if (member.presence != Presence::kRequired || seen[index]) return true;
    ok = r.fail_data(fmt::format("missing field `{}`", member.key));
    return false;
  });
  return ok;
}

// Walks the members in declaration order and takes one element for each. After the "]" is seen,
// the walk continues only to find a member that may not be left out.
template <Record R>
bool read_record_array(JsonReader& r, R& out) {
  if (!r.enter()) return false;
  bool first = true;
  bool ended = false;
  bool ok = true;
  std::size_t short_at = 0;
  bool is_short = false;
  for_each_member<R>([&](const auto& member, std::size_t index) {
    // Once the array has ended, next_element must not be called again: the reader is still
    // standing on the "]".
    if (!ended) {
      bool more = false;
      if (!r.next_element(first, more)) {
        ok = false;
        return false;
      }
      ended = !more;
    }
    if (ended) {
      // Only kDefault members may be left out; an optional member without a default needs an
      // explicit null.
      if (member.presence == Presence::kDefault) return true;
      is_short = true;
      // This is the position of the first member that cannot be left out, not the number of
      // elements read. With three members of which the second has a default, a one-element array
      // reports length 2.
      short_at = index;
      return false;
    }
    r.push_index(index);
    ok = read_value(r, out.*(member.field));
    if (ok) r.pop_step();
    return ok;
  });
  // A short array stops at its "]", which end_record_array consumes, so that the failure
  // covers it.
  if (!ok || !r.end_record_array()) return false;
  r.leave();
  // Reported only after the closing bracket was accepted, so a syntax failure there takes
  // precedence.
  if (is_short) {
    return r.fail_data(
        fmt::format("invalid length {}, expected {}", short_at, array_form_expecting<R>()));
  }
  return true;
}

template <class T>
bool read_list(JsonReader& r, std::vector<T>& out) {
  if (r.peek() != '[') return r.fail_invalid_type("a sequence");
  if (!r.enter()) return false;
  out.clear();
  bool first = true;
  for (std::size_t index = 0;; ++index) {
    bool more = false;
    if (!r.next_element(first, more)) return false;
    if (!more) break;
    r.push_index(index);
    // The element is created first and read in place, so a failure leaves a partly filled list
    // behind.
    if (!read_value(r, out.emplace_back())) return false;
    r.pop_step();
  }
  // Unlike next_key, next_element leaves its closing bracket unread, so it has to be consumed
  // here.
  r.bump();
  r.leave();
  return true;
}

template <class T>
bool read_map(JsonReader& r, std::map<std::string, T>& out) {
  if (r.peek() != '{') return r.fail_invalid_type("a map");
  if (!r.enter()) return false;
  out.clear();
  bool first = true;
  for (;;) {
    bool more = false;
    std::string_view key;
    if (!r.next_key(first, more, key)) return false;
    if (!more) break;
    if (!r.expect_colon()) return false;
    r.push_key(key);
    // A new value on each pass, so a repeated key replaces the earlier value as a whole and
    // nothing of the two is merged.
    T value{};
    if (!read_value(r, value)) return false;
    r.pop_step();
    // Repeated keys are allowed here, unlike in records, and the last one wins.
    out.insert_or_assign(std::string(key), std::move(value));
  }
  r.leave();
  return true;
}

// Picks the reader at compile time from the type of the target. Most branches peek at the first
// byte before consuming anything, so that a wrong JSON type is reported as such and not as broken
// syntax.
template <class T>
bool read_value(JsonReader& r, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (r.peek() != '"') return r.fail_invalid_type("a string");
    return r.read_string_to(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    const int c = r.peek();
    if (c != 't' && c != 'f') return r.fail_invalid_type("a boolean");
    out = c == 't';
    return r.read_literal(out ? "true" : "false");
  } else if constexpr (Integer<T>) {
    return read_integer(r, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!starts_number(r.peek())) return r.fail_invalid_type(expecting<T>());
    JsonNumber number;
    if (!r.read_number(number)) return false;
    // Integers are accepted for floating-point targets; large ones may be rounded in the
    // conversion.
    out = number.kind == JsonNumber::Kind::kFloat      ? number.d
          : number.kind == JsonNumber::Kind::kUnsigned ? static_cast<T>(number.u)
                                                       : static_cast<T>(number.i);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    // Only null empties the optional. Otherwise the inner type reads the value, and its failures
    // are worded as if the member were not optional.
    if (r.peek() == 'n') {
      out.reset();
      return r.read_literal("null");
    }
    return read_value(r, out.emplace());
  } else if constexpr (IsVector<T>::value) {
    return read_list(r, out);
  } else if constexpr (IsTextMap<T>::value) {
    return read_map(r, out);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    if (r.peek() != '"') return r.fail_invalid_type(expecting<T>());
    std::string_view text;
    if (!r.read_string(text)) return false;
    auto parsed = parse_rfc3339(text);
    // The text was a valid JSON string, so the parser's own message becomes a data failure located
    // at the closing quote.
    if (!parsed) return r.fail_data(std::move(parsed.error()));
    out = *parsed;
    return true;
  } else if constexpr (SpelledEnum<T>) {
    return read_enum(r, out);
  } else if constexpr (Record<T>) {
    const int c = r.peek();
    if (c == '{') return read_record_object(r, out);
    if (c == '[') return read_record_array(r, out);
    return r.fail_invalid_type(expecting<T>());
  } else {
    // Any type without a branch above stops the build here.
    static_assert(std::is_same_v<T, JsonValue>, "not a readable type");
    return r.read_any(out);
  }
}

// Reads one whole document: the value, then nothing but whitespace.
template <class T>
std::expected<T, JsonFailure> read_json_text(std::string_view text) {
  JsonReader reader(text);
  // Constructing in place value-initialises T, which the record readers depend on for members
  // absent from the text.
  std::expected<T, JsonFailure> result(std::in_place);
  if (!read_value(reader, *result) || !reader.finish()) {
    return std::unexpected(reader.take_failure());
  }
  return result;
}

}  // namespace zelkon::model::json_detail

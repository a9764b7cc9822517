// Converts between records and JsonValue trees (used around JSON merge patches).
//
// Reading from a tree follows the rules of reading JSON text, with three differences: a
// failure has no position and no path; an object's members are visited in the tree's sorted
// key order; and a record's array form with too many elements fails with "invalid length N,
// expected fewer elements in array" instead of "trailing characters".
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "model/date_time.h"
#include "model/json_reader.h"
#include "model/record.h"

namespace zelkon::model {

// The value as failure messages describe it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_json_value(const JsonValue& value);

namespace json_detail {

// Declared ahead of its definition because value_to and value_to_record call each other for nested
// records.
template <class T>
bool value_to(const JsonValue& v, T& out, std::string& error);

// Returns false in every case, so a caller can set the message and fail in a single return
// statement.
inline bool invalid_type(const JsonValue& v, std::string_view expected, std::string& error) {
  error = fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
  return false;
}

// Separates two failures: a number of integer kind outside T's range is an "invalid value", while
// anything else, 100.0 included, is an "invalid type". out is written only on success.
template <Integer T>
bool value_to_integer(const JsonValue& v, T& out, std::string& error) {
  using Limits = std::numeric_limits<T>;
  // The unsigned test comes first because is_number_integer is also true for unsigned numbers, and
  // reading one above the int64 maximum as signed would make it look negative. The second half
  // takes signed values that are not negative, such as an int64 5 put into the tree by code.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(Limits::max())) {
      out = static_cast<T>(u);
      return true;
    }
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // Only negative numbers get here. For an unsigned T the first condition is false, so -1 for a
    // u8 falls through to the "invalid value" message below.
    if (std::is_signed_v<T> && i >= static_cast<std::int64_t>(Limits::min())) {
      out = static_cast<T>(i);
      return true;
    }
  } else {
    return invalid_type(v, expecting<T>(), error);
  }
  error = fmt::format("invalid value: {}, expected {}", describe_json_value(v), expecting<T>());
  return false;
}

template <SpelledEnum E>
bool value_to_variant(std::string_view name, E& out, std::string& error) {
  if (const auto variant = from_spelling<E>(name)) {
    out = *variant;
    return true;
  }
  error = fmt::format("unknown variant `{}`, expected {}", name, variant_list<E>());
  return false;
}

// A variant is written either as its name, "none", or as an object with that name as its only key
// and null as its value, {"none":null}.
template <SpelledEnum E>
bool value_to_enum(const JsonValue& v, E& out, std::string& error) {
  if (v.is_string()) return value_to_variant(v.get_ref<const std::string&>(), out, error);
  if (!v.is_object()) return invalid_type(v, "string or map", error);
  // This check must stay ahead of the begin() below, which may not be dereferenced on an empty
  // object.
  if (v.size() != 1) {
    error = "invalid value: map, expected map with a single key";
    return false;
  }
  const auto& [name, unit] = *v.get_ref<const JsonValue::object_t&>().begin();
  if (!value_to_variant(name, out, error)) return false;
  // The name has been stored in out by now, so a payload other than null fails with out already
  // changed.
  return unit.is_null() || invalid_type(unit, "unit", error);
}

// Reads the object form by key or the array form by position. Members are written straight into
// out, so after a failure out may hold some of the new values and must not be used as a whole
// record.
template <Record R>
bool value_to_record(const JsonValue& v, R& out, std::string& error) {
  if (v.is_object()) {
    // One flag per member, by its position in members(). It records that the key was present,
    // whatever its value, for the missing-field pass below.
    std::array<bool, member_count<R>()> seen{};
    for (const auto& [key, member_value] : v.get_ref<const JsonValue::object_t&>()) {
      bool ok = true;
      // The callback returns true to go on to the next member and false to stop. When no member
      // has this key, ok stays true and the key is ignored.
      for_each_member<R>([&](const auto& member, std::size_t index) {
        if (member.key != key) return true;
        seen[index] = true;
        ok = value_to(member_value, out.*(member.field), error);
        return false;
      });
      if (!ok) return false;
    }
    bool ok = true;
    // Runs in declared order, so the first required member without a key is the one named. Members
    // that are not required keep the value out already had.
    for_each_member<R>([&](const auto& member, std::size_t index) {
      if (member.presence != Presence::kRequired || seen[index]) return true;
      error = fmt::format("missing field `{}`", member.key);
      ok = false;
      return false;
    });
    return ok;
  }
  if (!v.is_array()) return invalid_type(v, expecting<R>(), error);
  const auto& elements = v.get_ref<const JsonValue::array_t&>();
  bool ok = true;
  for_each_member<R>([&](const auto& member, std::size_t index) {
    if (index < elements.size()) {
      ok = value_to(elements[index], out.*(member.field), error);
      return ok;
    }
    // Only kDefault members may be missing from the end of an array. For a record of file, size
    // and sha256 where size has a default, ["f"] passes over index 1 and fails at index 2 with
    // "invalid length 2".
    if (member.presence == Presence::kDefault) return true;
    error = fmt::format("invalid length {}, expected {}", index, array_form_expecting<R>());
    ok = false;
    return false;
  });
  if (!ok) return false;
  // Checked after the members, so a bad element is reported in preference to the excess length.
  // Four elements for three members give "invalid length 4".
  if (elements.size() > member_count<R>()) {
    error = fmt::format("invalid length {}, expected fewer elements in array", elements.size());
    return false;
  }
  return true;
}

template <class T>
bool value_to(const JsonValue& v, T& out, std::string& error) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return invalid_type(v, "a string", error);
    out = v.get_ref<const std::string&>();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean", error);
    out = v.get<bool>();
    return true;
  } else if constexpr (Integer<T>) {
    return value_to_integer(v, out, error);
  } else if constexpr (std::is_floating_point_v<T>) {
    // Integers are accepted here too, so 1 reads into a double, although value_to_integer refuses
    // 1.0 for an integer.
    if (!v.is_number()) return invalid_type(v, expecting<T>(), error);
    out = v.get<T>();
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    // emplace creates the value before it is read, so a failure leaves the optional filled with a
    // default or partly read value.
    return value_to(v, out.emplace(), error);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return invalid_type(v, "a sequence", error);
    out.clear();
    for (const JsonValue& element : v.get_ref<const JsonValue::array_t&>()) {
      if (!value_to(element, out.emplace_back(), error)) return false;
    }
    return true;
  } else if constexpr (IsTextMap<T>::value) {
    if (!v.is_object()) return invalid_type(v, "a map", error);
    out.clear();
    for (const auto& [key, element] : v.get_ref<const JsonValue::object_t&>()) {
      typename T::mapped_type value{};
      if (!value_to(element, value, error)) return false;
      out.emplace(key, std::move(value));
    }
    return true;
  } else if constexpr (std::is_same_v<T, DateTime>) {
    if (!v.is_string()) return invalid_type(v, expecting<T>(), error);
    auto parsed = parse_rfc3339(v.get_ref<const std::string&>());
    if (!parsed) {
      // The parser's own message is passed on without the "invalid type" wording, since the value
      // did have the right type.
      error = std::move(parsed.error());
      return false;
    }
    out = *parsed;
    return true;
  } else if constexpr (SpelledEnum<T>) {
    return value_to_enum(v, out, error);
  } else if constexpr (Record<T>) {
    return value_to_record(v, out, error);
  } else {
    // Reaching this branch with any type but JsonValue stops compilation, so an unsupported member
    // type cannot go unnoticed.
    static_assert(std::is_same_v<T, JsonValue>, "not a readable type");
    out = v;
    return true;
  }
}

// The reverse of value_to. It has no failure path, and records are written in object form, never
// as arrays.
template <class T>
JsonValue to_value(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || Integer<T>) {
    return JsonValue(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return JsonValue(static_cast<double>(value));
  } else if constexpr (IsOptional<T>::value) {
    return value.has_value() ? to_value(*value) : JsonValue(nullptr);
  } else if constexpr (IsVector<T>::value) {
    JsonValue out = JsonValue::array();
    for (const auto& element : value) {
      // Naming the element type makes a vector<bool>, whose iterators may yield a proxy object,
      // still select the bool branch.
      out.push_back(to_value(static_cast<const typename T::value_type&>(element)));
    }
    return out;
  } else if constexpr (IsTextMap<T>::value) {
    JsonValue out = JsonValue::object();
    for (const auto& [key, element] : value) out[key] = to_value(element);
    return out;
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return JsonValue(format_rfc3339(value));
  } else if constexpr (SpelledEnum<T>) {
    return JsonValue(std::string(spelling(value)));
  } else if constexpr (Record<T>) {
    JsonValue out = JsonValue::object();
    for_each_member<T>([&](const auto& member, std::size_t) {
      const auto& field = value.*(member.field);
      if constexpr (IsOptional<std::remove_cvref_t<decltype(field)>>::value) {
        // Only members marked omit_when_empty disappear; other empty optionals are written as
        // null. The enclosing if constexpr is needed because has_value does not exist on other
        // field types.
        if (member.omit_when_empty && !field.has_value()) return;
      }
      out[std::string(member.key)] = to_value(field);
    });
    return out;
  } else {
    static_assert(std::is_same_v<T, JsonValue>, "not a writable type");
    return value;
  }
}

}  // namespace json_detail
}  // namespace zelkon::model

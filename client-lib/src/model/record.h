// How a record describes its members to the JSON and YAML readers and writers.
//
// A record is a plain struct that names itself and lists its members in declaration order:
//
//   struct DismissRequest {
//     std::string path;
//     static constexpr std::string_view kRecordName = "DismissRequest";
//     static constexpr auto members() { return std::tuple{required("path", &DismissRequest::path)}; }
//   };
//
// Declaration order is the order of the array form and the order in which members are
// written. Defaults are the struct's own member initialisers: a `defaulted` member that is
// absent keeps the value a value-initialised record has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/date_time.h"

namespace zelkon::model {

// The free JSON value: object members are kept sorted by key, numbers as u64, i64 or double.
using JsonValue = nlohmann::json;

enum class Presence {
  kRequired,  // absent: "missing field"; array form too short: "invalid length"
  kOptional,  // a std::optional; absent or null: empty; array form too short: "invalid length"
  kDefault,   // absent or array form too short: keeps the record's default value
};

template <class R, class T>
struct Member {
  using RecordType = R;
  using ValueType = T;
  std::string_view key;
  T R::*field;
  Presence presence;
  // Written only when it holds a value (the key is left out too when empty).
  bool omit_when_empty = false;
};

template <class R, class T>
constexpr Member<R, T> required(std::string_view key, T R::*field) {
  return {key, field, Presence::kRequired};
}

template <class R, class T>
constexpr Member<R, std::optional<T>> optional(std::string_view key, std::optional<T> R::*field) {
  return {key, field, Presence::kOptional};
}

template <class R, class T>
constexpr Member<R, T> defaulted(std::string_view key, T R::*field) {
  return {key, field, Presence::kDefault};
}

// An optional member with a default (absent from a short array form too) that is left out
// of written JSON when empty.
template <class R, class T>
constexpr Member<R, std::optional<T>> omitted_when_empty(std::string_view key,
                                                         std::optional<T> R::*field) {
  return {key, field, Presence::kDefault, true};
}

template <class T>
concept Record = requires {
  { T::kRecordName } -> std::convertible_to<std::string_view>;
  T::members();
};

// Enumerations of unit variants specialise this with their spellings in declaration order;
// the enumerators must be 0, 1, 2... in the same order.
//   template <> struct EnumSpellings<AuthType> {
//     static constexpr std::array<std::string_view, 2> names{"api_key", "none"};
//   };
template <class E>
struct EnumSpellings;

template <class E>
concept SpelledEnum = std::is_enum_v<E> && requires { EnumSpellings<E>::names; };

template <SpelledEnum E>
constexpr std::string_view spelling(E value) {
  return EnumSpellings<E>::names[static_cast<std::size_t>(value)];
}

template <SpelledEnum E>
constexpr std::optional<E> from_spelling(std::string_view text) {
  const auto& names = EnumSpellings<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <Record R>
constexpr std::size_t member_count() {
  return std::tuple_size_v<decltype(R::members())>;
}

// Calls f(member, index) for every member in declaration order; stops early when f returns
// false (f may also return void).
template <Record R, class F>
constexpr bool for_each_member(F&& f) {
  constexpr auto members = R::members();
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool go_on = true;
    auto step = [&](const auto& member, std::size_t index) {
      if (!go_on) return;
      if constexpr (std::is_void_v<decltype(f(member, index))>) {
        f(member, index);
      } else {
        go_on = f(member, index);
      }
    };
    (step(std::get<I>(members), I), ...);
    return go_on;
  }(std::make_index_sequence<std::tuple_size_v<decltype(members)>>{});
}

// The name of a member type in "invalid type" messages ("a string", "u64", "struct X").
template <class T>
std::string expecting();

// "struct X with N elements" / "struct X with 1 element", the expectation of an array form.
template <Record R>
std::string array_form_expecting() {
  constexpr std::size_t n = member_count<R>();
  return "struct " + std::string(R::kRecordName) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the allowed variants after "expected".
std::string variant_list(const std::string_view* names, std::size_t count);

template <SpelledEnum E>
std::string variant_list() {
  const auto& names = EnumSpellings<E>::names;
  return variant_list(names.data(), names.size());
}

template <class T>
std::string expecting() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (Integer<T>) {
    return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "f64";
  } else if constexpr (IsOptional<T>::value) {
    return expecting<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "a sequence";
  } else if constexpr (IsTextMap<T>::value) {
    return "a map";
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return "an RFC 3339 formatted date and time string";
  } else if constexpr (SpelledEnum<T>) {
    return variant_list<T>();
  } else if constexpr (Record<T>) {
    return "struct " + std::string(T::kRecordName);
  } else {
    static_assert(std::is_same_v<T, JsonValue>, "not a member type of a record");
    return "any valid JSON value";
  }
}

}  // namespace zelkon::model

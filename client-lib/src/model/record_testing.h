// Small helpers shared by the record tests: reading failures as plain message texts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "model/json.h"
#include "model/yaml.h"

namespace zelkon::model::testing {

// The message without its " at line L column C" suffix, for the YAML reader, whose way of
// counting positions is its own.
inline std::string without_position(const std::string& message) {
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string::npos) return message;
  const std::string_view tail = std::string_view(message).substr(at + 9);
  const std::size_t column = tail.find(" column ");
  if (column == std::string_view::npos) return message;
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(tail.substr(0, column)) || !digits(tail.substr(column + 8))) return message;
  return message.substr(0, at);
}

// The failure message of reading `text` as T, or "ok" when it reads.
template <class T>
std::string json_failure(std::string_view text) {
  auto read = from_json_bytes<T>(text);
  return read ? std::string("ok") : read.error().message;
}

template <class T>
std::string json_value_failure(std::string_view text) {
  auto value = json_value_from_bytes(text);
  if (!value) return "bad test input: " + value.error().message;
  auto read = from_json_value<T>(*value);
  return read ? std::string("ok") : read.error().message;
}

template <class T>
std::string yaml_failure(std::string_view text) {
  auto read = from_yaml<T>(text);
  return read ? std::string("ok") : without_position(read.error().message);
}

// Writes `value` in the compact, indented and value forms and reads each back.
template <class T>
void expect_json_round_trip(const T& value) {
  const std::string compact = to_json_compact(value);
  EXPECT_EQ(from_json_bytes<T>(compact), value) << compact;
  EXPECT_EQ(from_json_bytes<T>(to_json_pretty(value)), value) << compact;
  EXPECT_EQ(from_json_value<T>(to_json_value(value)), value) << compact;
}

}  // namespace zelkon::model::testing

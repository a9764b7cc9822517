// The JSON readers and writers of the data model: records, lists of records and free values.
//
//   from_json_bytes<T>      JSON text -> T (record, list of records, JsonValue); failures carry
//                           " at line L column C" and no member path
//   json_value_from_bytes   JSON text -> JsonValue
//   from_json_value<T>      JsonValue -> T; failures carry no position
//   to_json_value           T -> JsonValue (object keys then sorted)
//   to_json_compact         T -> text without whitespace (answers, events, remote bodies)
//   to_json_pretty          T -> text indented by two spaces (stored documents)
//
// The request-body reader with member paths is json_body.h.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "model/json_reader.h"
#include "model/json_record_reader.h"
#include "model/json_value_codec.h"
#include "model/json_writer.h"
#include "model/record.h"

namespace zelkon::model {

struct JsonError {
  std::string message;  // the full text, " at line L column C" included when known
};

template <class T>
std::expected<T, JsonError> from_json_bytes(std::string_view bytes) {
  auto result = json_detail::read_json_text<T>(bytes);
  if (!result) return std::unexpected(JsonError{result.error().message()});
  return std::move(*result);
}

inline std::expected<JsonValue, JsonError> json_value_from_bytes(std::string_view bytes) {
  return from_json_bytes<JsonValue>(bytes);
}

template <class T>
std::expected<T, JsonError> from_json_value(const JsonValue& v) {
  std::expected<T, JsonError> result(std::in_place);
  std::string error;
  if (!json_detail::value_to(v, *result, error))
    return std::unexpected(JsonError{std::move(error)});
  return result;
}

template <class T>
JsonValue to_json_value(const T& value) {
  return json_detail::to_value(value);
}

template <class T>
std::string to_json_compact(const T& value) {
  return json_detail::write_json(value, JsonWriter::Layout::kCompact);
}

template <class T>
std::string to_json_pretty(const T& value) {
  return json_detail::write_json(value, JsonWriter::Layout::kIndented);
}

}  // namespace zelkon::model

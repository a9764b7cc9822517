// Reading a local API request body: content type, size limit, the record, and the
// rejection (status and plain-text answer) when any of it fails.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/json_reader.h"
#include "model/json_record_reader.h"
#include "model/record.h"

namespace zelkon::model {

// Bodies are collected whole; a longer one is refused before it is read.
inline constexpr std::size_t kMaxJsonBodyBytes = 2'097'152;

// Why a request body was refused. The HTTP server answers it with status() and body_text()
// as `text/plain; charset=utf-8`; the route itself does not run.
struct BodyRejection {
  enum class Kind {
    kWrongContentType,  // 415: no JSON content type; the body was not looked at
    kBodyTooLarge,      // 413: more than kMaxJsonBodyBytes
    kBodyUnreadable,    // 400: the transport failed while the body was received
    kMalformedJson,     // 400: a syntax or end-of-input failure, "trailing characters" included
    kRecordMismatch,    // 422: well-formed JSON that does not fit the record
  };

  Kind kind = Kind::kMalformedJson;
  // What follows the fixed text and ": " in the answer: the failure message with its member
  // path and position, "length limit exceeded", or the transport's error; empty for 415.
  std::string detail;
  MemberPath path;  // where a JSON failure lies; empty above the record's members

  static BodyRejection unreadable(std::string transport_error);

  int status() const;
  std::string body_text() const;
};

// `application/json`, or any `application/...+json`, in any case, parameters ignored.
bool is_json_content_type(std::string_view content_type);

BodyRejection rejection_from(JsonFailure failure);

// Content type and size checks that come before reading; empty when both pass.
std::optional<BodyRejection> check_json_body(std::string_view content_type, std::string_view body);

// Reads a request body as T (a record, or JsonValue for free-form bodies). `content_type` is
// the Content-Type header's value, empty when the request has none.
template <class T>
std::expected<T, BodyRejection> read_json_body(std::string_view content_type,
                                               std::string_view body) {
  if (auto rejection = check_json_body(content_type, body)) return std::unexpected(*rejection);
  auto result = json_detail::read_json_text<T>(body);
  if (!result) return std::unexpected(rejection_from(std::move(result.error())));
  return std::move(*result);
}

inline std::expected<JsonValue, BodyRejection> read_json_body_value(std::string_view content_type,
                                                                    std::string_view body) {
  return read_json_body<JsonValue>(content_type, body);
}

}  // namespace zelkon::model

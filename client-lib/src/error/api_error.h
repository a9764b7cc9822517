// ApiError: the error value of the client library and of the local API, with its HTTP answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace zelkon {

// The local API's answer for an error: status, content type and the JSON body.
struct ApiErrorResponse {
  std::uint16_t status = 500;
  std::string content_type;
  std::string body;
};

class ApiError {
 public:
  // The variants, in their fixed order (the order is the tag). What the caller does:
  enum class Kind : std::uint8_t {
    kServer,               // a failure inside the client or a remote answer it could not use
    kConfiguration,        // config.yaml or preferences.yaml could not be read or written
    kNotFound,             // the named object does not exist; fix the request
    kBadRequest,           // the request itself is wrong; fix it
    kForbidden,            // the caller may not do this
    kBadGateway,           // a remote operation failed; its text says how
    kUpstreamUnreachable,  // no answer from the remote server; try again later
    kUpstreamServer,       // the remote server failed (carries its status)
    kUpstreamProtocol,     // the request to the remote server was malformed
    kUpstreamRejected,     // the remote server refused the request (carries its status)
    kIo,                   // an operating-system I/O error
    kSerialization,        // a JSON reader or writer error
  };

  static ApiError server(std::string message) { return {Kind::kServer, std::move(message)}; }
  static ApiError configuration(std::string message) {
    return {Kind::kConfiguration, std::move(message)};
  }
  static ApiError not_found(std::string message) { return {Kind::kNotFound, std::move(message)}; }
  static ApiError bad_request(std::string message) {
    return {Kind::kBadRequest, std::move(message)};
  }
  static ApiError forbidden(std::string message) { return {Kind::kForbidden, std::move(message)}; }
  static ApiError bad_gateway(std::string message) {
    return {Kind::kBadGateway, std::move(message)};
  }
  static ApiError upstream_unreachable(std::string message) {
    return {Kind::kUpstreamUnreachable, std::move(message)};
  }
  static ApiError upstream_server(std::uint16_t status, std::string message) {
    return {Kind::kUpstreamServer, std::move(message), status};
  }
  static ApiError upstream_protocol(std::string message) {
    return {Kind::kUpstreamProtocol, std::move(message)};
  }
  static ApiError upstream_rejected(std::uint16_t status, std::string message) {
    return {Kind::kUpstreamRejected, std::move(message), status};
  }
  // An operating-system error, shown by its own text.
  static ApiError io(std::error_code code) { return {Kind::kIo, code.message()}; }
  // An I/O error of kind "other" that carries only a text.
  static ApiError io(std::string message) { return {Kind::kIo, std::move(message)}; }
  static ApiError serialization(std::string message) {
    return {Kind::kSerialization, std::move(message)};
  }

  Kind kind() const { return kind_; }
  // The message without the variant's prefix.
  const std::string& message() const { return message_; }
  // The remote server's status; meaningful for kUpstreamServer and kUpstreamRejected only.
  std::uint16_t remote_status() const { return remote_status_; }

  std::uint16_t http_status() const;
  std::string_view category() const;
  // The display text: the variant's prefix and the message, e.g. "not found: ...".
  std::string text() const;
  // The HTTP answer: {"category": ..., "error": display text}, compact, application/json.
  ApiErrorResponse into_response() const;

  bool operator==(const ApiError&) const = default;

 private:
  ApiError(Kind kind, std::string message, std::uint16_t remote_status = 0)
      : kind_(kind), message_(std::move(message)), remote_status_(remote_status) {}

  Kind kind_;
  std::string message_;
  std::uint16_t remote_status_;
};

}  // namespace zelkon

template <>
struct fmt::formatter<zelkon::ApiError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const zelkon::ApiError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.text(), ctx);
  }
};

// RemoteClient: authorised requests to one connection's remote server, with the bearer token
// obtained by token exchange and cached per connection, and one resend after a 401.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/api_error.h"
#include "model/config.h"
#include "model/record.h"
#include "remote/http_client.h"
#include "remote/jwt_cache.h"

namespace zelkon::remote {

inline constexpr std::string_view kRemoteLogTarget = "zelkon_client_lib::remote";

// Built per operation (one pass, one route call); only the token slot outlives it.
class RemoteClient {
 public:
  // Keeps the API key only when the connection's auth_type is api_key and it has one (an
  // empty key counts). `token_slot` is the connection's slot from JwtCache::get, or a fresh
  // one for callers that must not share tokens.
  RemoteClient(const model::RemoteConnection& connection, std::shared_ptr<const HttpClient> http,
               TokenSlot token_slot);

  // The connection's url after normalize_base_url; request URLs are this plus "/...".
  const std::string& base_url() const { return base_url_; }
  const HttpClient& http() const { return *http_; }

  // The Authorization value: "Bearer <cached or new token>", or "Bearer <API key>" when the
  // exchange fails (logged as a warning); none without an API key. Never fails.
  std::optional<std::string> exchange_token() const;

  // The bare token exchange: POST {base}/auth/token. Neither reads nor writes the slot.
  std::expected<std::string, ApiError> request_token(std::string_view api_key) const;

  // Sends the request with the Authorization header when there is a value. The answer is
  // returned whatever its status.
  std::expected<HttpResponse, HttpError> send_authorized(const HttpRequest& request) const;

  // send_authorized, and once more with a fresh Authorization value when the answer is 401.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

  // Empties the token slot, so the next request exchanges again.
  void invalidate_jwt() const;

  // GET (or POST of `body`) through send; the 2xx answer's JSON, else ApiError::Server
  // "{label} send: ...", "{label} returned HTTP ...", "{label} parse: ...".
  std::expected<model::JsonValue, ApiError> request_json(std::string_view label,
                                                         std::string url) const;
  std::expected<model::JsonValue, ApiError> request_json(std::string_view label, std::string url,
                                                         const model::JsonValue& body) const;

  // A freshly issued token, never cached; NotFound without an API key.
  std::expected<std::string, ApiError> portal_token() const;

 private:
  std::expected<model::JsonValue, ApiError> json_answer(std::string_view label,
                                                        const HttpRequest& request) const;

  std::string base_url_;
  std::optional<std::string> api_key_;
  std::string fingerprint_;  // of base URL and key; ties cached tokens to both
  std::shared_ptr<const HttpClient> http_;
  TokenSlot slot_;
};

}  // namespace zelkon::remote

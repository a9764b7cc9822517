// The remote client's token exchange, authorised sends, the resend after 401 and JSON calls.
#include "remote/remote_client.h"

#include "config/text_rules.h"
#include "logging/log.h"
#include "model/json.h"
#include "model/json_writer.h"
#include "remote/http_status.h"

namespace zelkon::remote {
namespace {

// Both ends count, so 200 and 299 pass while 199 and 300 do not. An unfollowed 307 is therefore a
// failure.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

RemoteClient::RemoteClient(const model::RemoteConnection& connection,
                           std::shared_ptr<const HttpClient> http, TokenSlot token_slot)
    : base_url_(config::normalize_base_url(connection.url)),
      http_(std::move(http)),
      slot_(std::move(token_slot)) {
  // Without a kept key fingerprint_ stays empty, which does no harm because exchange_token returns
  // before reading it.
  if (connection.auth_type == model::AuthType::kApiKey && connection.api_key) {
    api_key_ = connection.api_key;
    // Hashes the normalised URL, not connection.url, so spellings that normalise alike give the
    // same fingerprint and can share a token.
    fingerprint_ = token_fingerprint(base_url_, *api_key_);
  }
}

std::optional<std::string> RemoteClient::exchange_token() const {
  if (!api_key_) return std::nullopt;
  // A token stored under another fingerprint is not returned, so a changed URL or key leads to a
  // new exchange.
  if (auto cached = slot_->token_for(fingerprint_)) return "Bearer " + *cached;
  // The slot's lock is not held during the exchange: two requests that find it empty both
  // exchange, and the token stored last stays.
  auto token = request_token(*api_key_);
  if (!token) {
    logging::warn(kRemoteLogTarget, "JWT token exchange failed: {}", token.error());
    // The fallback is not stored, so the next call tries the exchange again instead of settling on
    // the raw key.
    return "Bearer " + *api_key_;
  }
  slot_->store(*token, fingerprint_);
  return "Bearer " + *token;
}

std::expected<std::string, ApiError> RemoteClient::request_token(std::string_view api_key) const {
  model::JsonWriter writer(model::JsonWriter::Layout::kCompact);
  writer.begin_object();
  writer.key("api_key");
  writer.string(api_key);
  writer.key("include_refresh");
  writer.boolean(false);
  writer.end_object();
  auto request = HttpRequest::json(HttpMethod::kPost, base_url_ + "/auth/token", writer.take());
  request.follow_redirects = false;  // the body holds the API key
  auto answer = http_->perform(request);
  if (!answer)
    return std::unexpected(
        ApiError::server(fmt::format("token exchange failed: {}", answer.error().message)));
  if (!is_success(answer->status))
    return std::unexpected(ApiError::server(
        fmt::format("token exchange returned HTTP {}", status_text(answer->status))));
  auto value = model::json_value_from_bytes(answer->body);
  if (!value)
    return std::unexpected(ApiError::server(
        fmt::format("token exchange response parse failed: {}", value.error().message)));
  // The checks run left to right and guard the get below: `[1,2]` stops at the first,
  // `{"jwt":"x"}` at the second, `{"token":5}` at the third. An empty string passes as a token.
  if (!value->is_object() || !value->contains("token") || !(*value)["token"].is_string())
    return std::unexpected(ApiError::server("token exchange response missing 'token' field"));
  return (*value)["token"].get<std::string>();
}

std::expected<HttpResponse, HttpError> RemoteClient::send_authorized(
    const HttpRequest& request) const {
  // Works on a copy so the caller's request never gains the header; otherwise the resend in send
  // would carry both the refused and the new Authorization value.
  HttpRequest authorized = request;
  if (auto value = exchange_token()) authorized.headers.push_back({"Authorization", *value});
  return http_->perform(authorized);
}

std::expected<HttpResponse, HttpError> RemoteClient::send(const HttpRequest& request) const {
  auto first = send_authorized(request);
  // A transport error returns at once and is not repeated. Testing `!first` first also keeps the
  // status from being read when there is no response.
  if (!first || first->status != 401) return first;
  logging::debug(kRemoteLogTarget,
                 "RemoteClient: 401 from engine, invalidating JWT and retrying once");
  // Must come before the resend, or exchange_token would find the refused token in the slot and
  // send it again.
  invalidate_jwt();
  // This second answer is final even when it is another 401, so one call makes at most two sends
  // and two exchanges.
  return send_authorized(request);
}

void RemoteClient::invalidate_jwt() const { slot_->clear(); }

std::expected<model::JsonValue, ApiError> RemoteClient::json_answer(
    std::string_view label, const HttpRequest& request) const {
  auto answer = send(request);
  if (!answer)
    return std::unexpected(
        ApiError::server(fmt::format("{} send: {}", label, answer.error().message)));
  if (!is_success(answer->status))
    return std::unexpected(
        ApiError::server(fmt::format("{} returned HTTP {}", label, status_text(answer->status))));
  auto value = model::json_value_from_bytes(answer->body);
  if (!value)
    return std::unexpected(
        ApiError::server(fmt::format("{} parse: {}", label, value.error().message)));
  return std::move(*value);
}

std::expected<model::JsonValue, ApiError> RemoteClient::request_json(std::string_view label,
                                                                     std::string url) const {
  // The method is left at HttpRequest's default, which gives the GET.
  HttpRequest request;
  request.url = std::move(url);
  return json_answer(label, request);
}

std::expected<model::JsonValue, ApiError> RemoteClient::request_json(
    std::string_view label, std::string url, const model::JsonValue& body) const {
  model::JsonWriter writer(model::JsonWriter::Layout::kCompact);
  writer.value(body);
  return json_answer(label, HttpRequest::json(HttpMethod::kPost, std::move(url), writer.take()));
}

std::expected<std::string, ApiError> RemoteClient::portal_token() const {
  if (!api_key_)
    return std::unexpected(
        ApiError::not_found("connection has no API key; cannot mint a portal token"));
  // Goes around the slot, so a cached token is neither used nor replaced. Unlike exchange_token, a
  // failed exchange reaches the caller as an error, with no fallback to the key.
  return request_token(*api_key_);
}

}  // namespace zelkon::remote

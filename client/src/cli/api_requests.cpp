// Requests of the command-line client to the local API: one new connection per request, the
// answer parsed as a free JSON value, failures turned into command errors.
#include "cli/api_requests.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ostream>

#include "cli/loopback_http.h"
#include "logging/log.h"
#include "model/json.h"
#include "remote/http_client.h"
#include "remote/http_status.h"

namespace zelkon::cli {
namespace {

using remote::HttpClient;
using remote::HttpError;
using remote::HttpMethod;
using remote::HttpRequest;
using remote::HttpResponse;

// "30 s", "500 ms": how a deadline is shown.
std::string deadline_text(std::chrono::milliseconds deadline) {
  // Only an exact multiple of 1000 is shown in seconds: 30000 becomes "30 s", while 1500 leaves a
  // remainder and stays "1500 ms", so rounding never misstates the wait.
  if (deadline.count() % 1000 == 0) return fmt::format("{} s", deadline.count() / 1000);
  return fmt::format("{} ms", deadline.count());
}

// What went wrong, worded for the user; the HTTP client's own text becomes the cause.
std::string transport_message(const HttpError& error, const HttpRequest& request) {
  const HttpMethod method = request.method;
  const std::string_view url = request.url;
  switch (error.kind) {
    case HttpError::Kind::kBuild:
      return fmt::format("cannot send {} {}: the request could not be built", method_name(method),
                         url);
    case HttpError::Kind::kConnect:
      return fmt::format("cannot send {} {}: no connection to the instance", method_name(method),
                         url);
    case HttpError::Kind::kTimeout:
      // The wait named is the request's own timeout, so a request with kPassDeadline reports
      // "86400 s". request_deadline() only stands in when the request carries no timeout.
      return fmt::format(
          "no answer to {} {} within {}: the instance is not responding (it may be stopped, "
          "suspended or overloaded)",
          method_name(method), url, deadline_text(request.timeout.value_or(request_deadline())));
    case HttpError::Kind::kRedirect:
      return fmt::format("{} {} was redirected too often", method_name(method), url);
    case HttpError::Kind::kBody:
      return fmt::format("the answer to {} {} could not be read", method_name(method), url);
    case HttpError::Kind::kCancelled:
      return fmt::format("{} {} was cancelled", method_name(method), url);
    // Shares the general wording after the switch. With no default label, a compiler that checks
    // enum switches can point out a newly added kind.
    case HttpError::Kind::kRequest:
      break;
  }
  return fmt::format("{} {} failed before an answer arrived", method_name(method), url);
}

// The HTTP client prefixes its messages with "<METHOD> <url>: "; the cause keeps the rest.
std::string transport_cause(const HttpError& error, HttpMethod method, std::string_view url) {
  const std::string prefix = fmt::format("{} {}: ", method_name(method), url);
  if (error.message.starts_with(prefix)) return error.message.substr(prefix.size());
  return error.message;
}

// Success here means that an answer arrived, whatever its status: a 404 comes back as a response,
// and the callers must test it with is_success. A transport failure becomes a user-facing message
// with the client's own text as its single cause.
std::expected<HttpResponse, CommandError> send(const HttpRequest& request) {
  // A request to the instance on this machine goes through the command line's own loopback
  // client, so that a command does not load libcurl; any other host through the general client.
  std::expected<HttpResponse, HttpError> response;
  // The URL alone decides the route; an empty result from the parser selects the general client
  // below.
  if (auto where = parse_loopback_url(request.url)) {
    response = perform_loopback(*where, request);
  } else {
    auto client = HttpClient::create(remote::HttpClientOptions{});
    // No request was made yet, so there is no HttpError to reword: the creation error is itself
    // the message, without causes.
    if (!client) return std::unexpected(CommandError{client.error(), {}});
    response = (*client)->perform(request);
  }
  if (!response)
    return std::unexpected(
        CommandError{transport_message(response.error(), request),
                     {transport_cause(response.error(), request.method, request.url)}});
  // `*response` is an lvalue, so without the move the whole body would be copied.
  return std::move(*response);
}

// The text of a plain-text refusal (the server's own 400, 403, 413, 503 answers), trimmed
// and cut to its first line; empty when the answer is not one.
std::string plain_text_reason(const HttpResponse& response) {
  auto type = response.header("Content-Type");
  // A prefix test, so a type with parameters such as "text/plain; charset=utf-8" matches too.
  if (!type || !type->starts_with("text/plain")) return {};
  std::string_view text = response.body;
  // Without a line break find_first_of gives npos and the whole text stays. A body that begins
  // with a break yields an empty reason, and status_error then tries JSON.
  text = text.substr(0, text.find_first_of("\r\n"));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The limit counts bytes, not characters.
  constexpr std::size_t kLongest = 300;
  return std::string(text.substr(0, kLongest));
}

// Tries the plain-text reason first, then a string member "error" of a JSON object. For example, a
// 404 with {"error":"no such id"} ends in "no such id" after the status and its phrase. The two
// forms differ in their separator, a colon or a dash.
CommandError status_error(const HttpResponse& response) {
  if (std::string reason = plain_text_reason(response); !reason.empty()) {
    return CommandError{
        fmt::format("HTTP {} {}: {}", response.status, reason_phrase(response.status), reason), {}};
  }
  // Stays in place when the body is not JSON, is not an object, or has no "error" member of type
  // string.
  std::string text = "unknown error";
  if (auto body = model::json_value_from_bytes(response.body)) {
    if (body->is_object()) {
      auto it = body->find("error");
      // The is_string() test must come first, because get<std::string>() throws on a value of
      // another type.
      if (it != body->end() && it->is_string()) text = it->get<std::string>();
    }
  }
  return CommandError{
      fmt::format("HTTP {} {} \u2014 {}", response.status, reason_phrase(response.status), text),
      {}};
}

// Only the 2xx range passes: 204 does, 304 does not, so a redirect answer that reaches this point
// is reported as an error.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The steps go from transport to status to parsing. The status must be tested before the body is
// parsed, or a JSON error body would be returned as if it were the result.
std::expected<JsonValue, CommandError> exchange_json(const HttpRequest& request) {
  auto response = send(request);
  if (!response) return std::unexpected(std::move(response.error()));
  if (!is_success(response->status)) return std::unexpected(status_error(*response));
  auto value = model::json_value_from_bytes(response->body);
  if (!value)
    return std::unexpected(CommandError{
        fmt::format("the answer to {} {} is not JSON", method_name(request.method), request.url),
        {value.error().message}});
  return std::move(*value);
}

}  // namespace

std::chrono::milliseconds request_deadline() {
  if (const char* text = std::getenv("ZELKON_CLI_DEADLINE_MS"); text != nullptr) {
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // The first test rejects text without a leading number, the second rejects trailing characters
    // such as "500ms", the third rejects zero and negatives. "500" gives 500 ms; a rejected value
    // silently falls back to the default.
    if (end != text && *end == '\0' && value > 0) return std::chrono::milliseconds(value);
  }
  return kDefaultRequestDeadline;
}

std::expected<JsonValue, CommandError> api_get(std::string_view host, std::string_view path) {
  HttpRequest request;
  request.method = HttpMethod::kGet;
  request.url = fmt::format("{}{}", host, path);
  request.timeout = request_deadline();
  return exchange_json(request);
}

std::expected<JsonValue, CommandError> api_post(std::string_view host, std::string_view path,
                                                const JsonValue& body,
                                                std::optional<std::chrono::milliseconds> deadline) {
  HttpRequest request = HttpRequest::json(HttpMethod::kPost, fmt::format("{}{}", host, path),
                                          model::to_json_compact(body));
  // A deadline passed by the caller wins over the environment variable, which request_deadline()
  // consults only when none is given.
  request.timeout = deadline.value_or(request_deadline());
  return exchange_json(request);
}

std::expected<void, CommandError> api_delete(std::string_view host, std::string_view path) {
  HttpRequest request;
  request.method = HttpMethod::kDelete;
  request.url = fmt::format("{}{}", host, path);
  request.timeout = request_deadline();
  // Calls send directly instead of exchange_json, because a successful deletion may have no body
  // and parsing one would turn it into an error.
  auto response = send(request);
  if (!response) return std::unexpected(std::move(response.error()));
  if (!is_success(response->status)) return std::unexpected(status_error(*response));
  return {};
}

std::string_view reason_phrase(std::uint16_t status) {
  std::string_view phrase = remote::reason_phrase(status);
  // Both results are views, and the literal has static storage, so returning it without a copy is
  // valid.
  return phrase.empty() ? std::string_view("<unknown status code>") : phrase;
}

void report_command_error(const CommandError& error, std::ostream& err) {
  // Messages carry names and texts of the server's answers.
  err << "Error: " << printable(error.message) << "\n";
  if (error.causes.empty()) return;
  err << "\nCaused by:\n";
  if (error.causes.size() == 1) {
    err << "    " << printable(error.causes.front()) << "\n";
    return;
  }
  for (std::size_t i = 0; i < error.causes.size(); ++i)
    err << fmt::format("{:>5}: {}\n", i, printable(error.causes[i]));
}

void print_json(const JsonValue& answer, std::ostream& out) {
  out << model::to_json_pretty(answer) << "\n";
}

namespace {
// Returns a pointer into `answer`, valid only while that value lives unchanged. Null covers both a
// value that is not an object and a missing name, so the readers below need a single test.
const JsonValue* member(const JsonValue& answer, std::string_view name) {
  if (!answer.is_object()) return nullptr;
  const auto& object = answer.get_ref<const JsonValue::object_t&>();
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &it->second;
}
}  // namespace

std::string printable(std::string_view text) { return logging::escape_controls(text); }

std::string text_member(const JsonValue& answer, std::string_view name, std::string_view fallback) {
  // A member of the wrong type also gets the fallback, whereas an empty string is returned as
  // empty. The fallback is not escaped, unlike the member's text.
  const JsonValue* m = member(answer, name);
  if (m == nullptr || !m->is_string()) return std::string(fallback);
  return printable(m->get_ref<const std::string&>());
}

std::uint64_t count_member(const JsonValue& answer, std::string_view name) {
  const JsonValue* m = member(answer, name);
  // The reader keeps non-negative integers as unsigned; signed values and doubles count 0.
  if (m == nullptr || !m->is_number_unsigned()) return 0;
  return m->get<std::uint64_t>();
}

bool flag_member(const JsonValue& answer, std::string_view name) {
  const JsonValue* m = member(answer, name);
  // Strictly a JSON true: the number 1 and the text "true" both read as false.
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

const JsonValue::array_t& list_member(const JsonValue& answer, std::string_view name) {
  // The function returns a reference, so the absent case needs a list that outlives the call. A
  // list that is found belongs to `answer`, which the caller must keep alive while using it.
  static const JsonValue::array_t kEmpty;
  const JsonValue* m = member(answer, name);
  if (m == nullptr || !m->is_array()) return kEmpty;
  return m->get_ref<const JsonValue::array_t&>();
}

std::string column(std::string_view text, std::size_t width) {
  std::size_t characters = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "né" is 3 bytes but 2
  // characters and gets 3 spaces in a column of 5.
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  std::string out(text);
  // The comparison also guards the unsigned subtraction, which would wrap to a huge count for a
  // text longer than the column.
  if (characters < width) out.append(width - characters, ' ');
  return out;
}

}  // namespace zelkon::cli

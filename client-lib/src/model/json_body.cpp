// Content-type check, size limit and the plain-text rejections of request bodies.
#include "model/json_body.h"

#include <fmt/format.h>

namespace zelkon::model {
namespace {

// Decides whether a request body may be read, and turns each kind of failure into an HTTP status
// and a plain-text answer. check_json_body runs first: it parses the content type with
// MediaTypeParser, then compares the size. If the JSON reader fails later, rejection_from sorts
// its failure into malformed text or a record mismatch and puts the member path in front of the
// message. A BodyRejection keeps just the kind and the detail; status() and body_text() derive the
// answer from them.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Changes ASCII letters alone and does not depend on the locale, unlike std::tolower, which is
// also undefined for negative char values.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A media type: type "/" subtype, then any number of `; name=value` parameters, the value
// a token or a quoted string.
class MediaTypeParser {
 public:
  explicit MediaTypeParser(std::string_view text) : text_(text) {}

  // On success type and subtype are views into the parsed text, so they live no longer than it
  // does. On failure they may already be set and must not be used. Parameters are checked for form
  // and then dropped.
  bool parse(std::string_view& type, std::string_view& subtype) {
    skip_spaces();
    // No spaces are skipped around the slash: in "application /json" the token stops at the space,
    // and consume finds no '/'.
    if (!token(type) || !consume('/') || !token(subtype)) return false;
    for (;;) {
      skip_spaces();
      if (at_end()) return true;
      if (!consume(';')) return false;
      skip_spaces();
      // A semicolon with nothing after it is accepted, as in "application/json;".
      if (at_end()) return true;
      std::string_view name, value;
      if (!token(name) || !consume('=')) return false;
      // The quote is tested first because it is not a token character, so token() would refuse a
      // quoted value as empty.
      if (!at_end() && text_[pos_] == '"') {
        if (!quoted_string()) return false;
      } else if (!token(value)) {
        return false;
      }
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  void skip_spaces() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  bool consume(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool token(std::string_view& out) {
    const std::size_t start = pos_;
    while (!at_end() && is_token_char(text_[pos_])) ++pos_;
    out = text_.substr(start, pos_ - start);
    return !out.empty();
  }
  // Expects pos_ at the opening quote and leaves it just past the closing one; text that ends
  // before that quote is refused.
  bool quoted_string() {
    ++pos_;
    while (!at_end()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      // Stepping over the escaped character keeps \" from closing the string.
      if (c == '\\') {
        if (at_end()) return false;
        ++pos_;  // the escaped character
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  for (const char c : content_type) {
    // Bytes above 0x7E fail whether char is signed or not: they are either negative or greater
    // than '~'. The check is needed because quoted_string() takes any byte.
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  std::string_view type, subtype;
  if (!MediaTypeParser(content_type).parse(type, subtype)) return false;
  if (!equals_ignoring_case(type, "application")) return false;
  constexpr std::string_view kSuffix = "+json";
  return equals_ignoring_case(subtype, "json") ||
         (subtype.size() >= kSuffix.size() &&
          equals_ignoring_case(subtype.substr(subtype.size() - kSuffix.size()), kSuffix));
}

std::optional<BodyRejection> check_json_body(std::string_view content_type, std::string_view body) {
  // The type is judged before the size, so an oversized body of the wrong type answers 415, not
  // 413.
  if (!is_json_content_type(content_type)) {
    return BodyRejection{BodyRejection::Kind::kWrongContentType, {}, {}};
  }
  if (body.size() > kMaxJsonBodyBytes) {
    return BodyRejection{BodyRejection::Kind::kBodyTooLarge, "length limit exceeded", {}};
  }
  return std::nullopt;
}

BodyRejection rejection_from(JsonFailure failure) {
  BodyRejection rejection;
  rejection.kind = failure.kind == JsonFailureKind::kSyntax ? BodyRejection::Kind::kMalformedJson
                                                            : BodyRejection::Kind::kRecordMismatch;
  rejection.detail = failure.message();
  if (!failure.path.empty()) {
    rejection.detail = fmt::format("{}: {}", failure.path.to_string(), rejection.detail);
  }
  // Moved last, because the lines above still read the path.
  rejection.path = std::move(failure.path);
  return rejection;
}

BodyRejection BodyRejection::unreadable(std::string transport_error) {
  return {Kind::kBodyUnreadable, std::move(transport_error), {}};
}

int BodyRejection::status() const {
  switch (kind) {
    case Kind::kWrongContentType:
      return 415;
    case Kind::kBodyTooLarge:
      return 413;
    case Kind::kBodyUnreadable:
    case Kind::kMalformedJson:
      return 400;
    case Kind::kRecordMismatch:
      return 422;
  }
  // Reached only if kind holds a value outside the enumeration; each enumerator returns above.
  return 400;
}

std::string BodyRejection::body_text() const {
  switch (kind) {
    case Kind::kWrongContentType:
      return "Expected request with `Content-Type: application/json`";
    // Both kinds share this opening text but not the status: 413 for the size, 400 for the
    // transport.
    case Kind::kBodyTooLarge:
    case Kind::kBodyUnreadable:
      return "Failed to buffer the request body: " + detail;
    case Kind::kMalformedJson:
      return "Failed to parse the request body as JSON: " + detail;
    case Kind::kRecordMismatch:
      return "Failed to deserialize the JSON body into the target type: " + detail;
  }
  return detail;
}

}  // namespace zelkon::model

// Content coding of whole answers: gzip where the client allows it and it pays.
#include "api/http/answer_encoding.h"

#include <algorithm>
#include <optional>
#include <string>

#include "api/http/accept_encoding.h"
#include "api/http/ascii_case.h"
#include "api/http/gzip_text.h"

namespace zelkon::api {
namespace {

bool is_json(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  const std::string_view type = content_type->substr(0, content_type->find(';'));
  return ascii_iequals(type, "application/json");
}

// A field sent on several lines is one list: its lines joined with ",".
std::optional<std::string> accept_encoding(const Request& request) {
  std::optional<std::string> field;
  for (const auto& [name, value] : request.headers) {
    if (!ascii_iequals(name, "Accept-Encoding")) continue;
    if (field)
      field->push_back(',');
    else
      field.emplace();
    field->append(value);
  }
  return field;
}

void add_vary(Response& response) {
  if (auto vary = response.header("Vary"))
    response.set_header("Vary", std::string(*vary) + ", Accept-Encoding");
  else
    response.headers.emplace_back("Vary", "Accept-Encoding");
}

}  // namespace

void encode_answer(const Request& request, Response& response, Link link) {
  if (response.stream || response.deferred) return;
  if (response.header("Content-Encoding") || response.header("Content-Range")) return;
  if (!is_json(response.header("Content-Type"))) return;
  if (response.body_text().size() < kGzipMinBytes) return;
  const bool kept = response.kept != nullptr;
  if (!kept && link == Link::kLoopback) return;
  add_vary(response);
  const auto field = accept_encoding(request);
  if (choose_coding(field) != ContentCoding::kGzip) return;
  if (kept) {
    // Points at the kept gzip form and shares ownership of the whole kept answer.
    response.shared_body =
        std::shared_ptr<const std::string>(response.kept, &response.kept->gzip());
  } else {
    response.body = gzip_text(response.body, kPerRequestGzipLevel);
  }
  response.headers.emplace_back("Content-Encoding", "gzip");
}

}  // namespace zelkon::api

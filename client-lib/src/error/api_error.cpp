// The status, category, display text and JSON answer of each ApiError variant.
#include "error/api_error.h"

#include <array>

#include "model/json_writer.h"

namespace zelkon {
namespace {

// Maps an error's kind to its HTTP status, category and text prefix through one constant table,
// and builds the JSON answer from the same accessors. The two kinds that carry a remote status get
// their text, and a rejected request also its status, from code instead of the table.
struct VariantInfo {
  std::uint16_t status;
  std::string_view category;
  std::string_view prefix;  // the text before the message
};

// Indexed by the enum's value, so the rows must keep the order of ApiError::Kind: kNotFound is 2
// and finds the 404 row. The empty prefixes belong to kinds whose text() needs the remote status.
constexpr std::array<VariantInfo, 12> kVariants{{
    {500, "server", "server error: "},
    {400, "configuration", "configuration error: "},
    {404, "not_found", "not found: "},
    {400, "bad_request", "bad request: "},
    {403, "forbidden", "forbidden: "},
    {502, "bad_gateway", "bad gateway: "},
    {502, "upstream_unreachable", "upstream unreachable: "},
    {502, "upstream_server", ""},
    {502, "upstream_protocol", "upstream protocol error: "},
    {502, "upstream_rejected", ""},
    {500, "io", "io error: "},
    {500, "serialization", "serialization error: "},
}};

const VariantInfo& info(ApiError::Kind kind) { return kVariants[static_cast<std::size_t>(kind)]; }

}  // namespace

std::uint16_t ApiError::http_status() const {
  // A refusal passes the remote status on if it has three digits: 403 stays 403, while 99 and 1000
  // become 502.
  if (kind_ == Kind::kUpstreamRejected)
    return remote_status_ >= 100 && remote_status_ <= 999 ? remote_status_ : 502;
  return info(kind_).status;
}

std::string_view ApiError::category() const { return info(kind_).category; }

std::string ApiError::text() const {
  switch (kind_) {
    case Kind::kUpstreamServer:
      return fmt::format("upstream server error (HTTP {}): {}", remote_status_, message_);
    case Kind::kUpstreamRejected:
      return fmt::format("upstream rejected (HTTP {}): {}", remote_status_, message_);
    default:
      return fmt::format("{}{}", info(kind_).prefix, message_);
  }
}

ApiErrorResponse ApiError::into_response() const {
  model::JsonWriter writer(model::JsonWriter::Layout::kCompact);
  writer.begin_object();
  writer.key("category");
  writer.string(category());
  writer.key("error");
  writer.string(text());
  writer.end_object();
  return ApiErrorResponse{http_status(), "application/json", writer.take()};
}

}  // namespace zelkon

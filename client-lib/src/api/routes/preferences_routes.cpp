// The preferences routes.
#include "api/routes/preferences_routes.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "model/json.h"

namespace zelkon::api {
namespace {

constexpr std::string_view kMergePatchType = "application/merge-patch+json";

// The content type as text, or empty when absent or not visible ASCII (tab allowed).
std::string content_type_text(const Request& request) {
  auto value = request.header("content-type");
  if (!value) return {};
  const bool visible = std::all_of(value->begin(), value->end(),
                                   [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
  return visible ? std::string(*value) : std::string();
}

Handler get_preferences(std::shared_ptr<ClientState> state) {
  return [state = std::move(state)](const Request&) {
    return Response::json(200, model::to_json_compact(state->preferences->read_preferences()));
  };
}

Handler patch_preferences(std::shared_ptr<ClientState> state) {
  return [state = std::move(state)](const Request& request) {
    const std::string type = content_type_text(request);
    if (!type.starts_with(kMergePatchType)) {
      return Response::from_error(ApiError::bad_request(fmt::format(
          "PATCH /preferences requires Content-Type: application/merge-patch+json (got {})",
          type)));
    }
    // No patch at all: nothing is written.
    if (request.body.empty()) {
      return Response::json(200, model::to_json_compact(state->preferences->read_preferences()));
    }
    auto patch = model::json_value_from_bytes(request.body);
    if (!patch) {
      return Response::from_error(ApiError::bad_request(
          fmt::format("preferences patch is not valid JSON: {}", patch.error().message)));
    }
    auto changed = state->preferences->apply_merge_patch(std::move(*patch));
    if (!changed) return Response::from_error(changed.error());
    return Response::json(200, model::to_json_compact(*changed));
  };
}

}  // namespace

void add_preferences_routes(Router& routes, const std::shared_ptr<ClientState>& state) {
  routes.add("GET", "/preferences", get_preferences(state));
  routes.add("PATCH", "/preferences", patch_preferences(state));
}

}  // namespace zelkon::api

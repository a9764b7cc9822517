// Existence checks, free names and the 409 answer of the routes that write onto a name.
#include "api/routes/destination_guard.h"

#include <fmt/format.h>

#include "api/routes/files_foundation.h"
#include "model/json.h"
#include "remote/http_status.h"
#include "remote/remote_errors.h"

namespace zelkon::api {
namespace {

// Enough for any folder a person fills by hand; past it the page is told rather than the
// server being asked forever.
constexpr int kMostNumberedNames = 100;

std::pair<std::string_view, std::string_view> folder_and_leaf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

std::expected<OnConflict, ApiError> on_conflict_of(const std::optional<std::string>& text) {
  if (!text || *text == "refuse") return OnConflict::kRefuse;
  if (*text == "replace") return OnConflict::kReplace;
  if (*text == "keep_both") return OnConflict::kKeepBoth;
  return std::unexpected(ApiError::bad_request(
      fmt::format("on_conflict must be \"refuse\", \"replace\" or \"keep_both\", not \"{}\"",
                  remote::first_chars(*text, 40))));
}

std::expected<bool, ApiError> remote_path_exists(const remote::RemoteClient& client,
                                                 std::string_view remote_path) {
  remote::HttpRequest probe;
  probe.method = remote::HttpMethod::kGet;
  probe.url = remote_files_url(client, remote_path);
  probe.stop_after_head = true;
  auto answer = client.send(probe);
  if (!answer)
    return std::unexpected(ApiError::bad_gateway(
        fmt::format("failed to look up {}: {}", remote_path, answer.error().message)));
  if (answer->status == 404) return false;
  if (answer->status >= 200 && answer->status <= 299) return true;
  return std::unexpected(ApiError::bad_gateway(fmt::format(
      "remote returned HTTP {} for {}", remote::status_text(answer->status), remote_path)));
}

std::string numbered_name(std::string_view name, int number) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  return fmt::format("{} ({}){}", name.substr(0, dot), number, name.substr(dot));
}

std::expected<std::string, ApiError> free_remote_path(const remote::RemoteClient& client,
                                                      std::string_view remote_path) {
  const auto [folder, leaf] = folder_and_leaf(remote_path);
  for (int number = 2; number <= kMostNumberedNames; ++number) {
    std::string candidate = fmt::format("{}/{}", folder, numbered_name(leaf, number));
    auto exists = remote_path_exists(client, candidate);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return candidate;
  }
  return std::unexpected(ApiError::bad_gateway(fmt::format(
      "no free name beside {}: {} numbered copies exist", remote_path, kMostNumberedNames - 1)));
}

Response conflict_answer(const std::vector<std::string>& paths) {
  model::JsonValue body = model::JsonValue::object();
  body["category"] = "conflict";
  std::string text = fmt::format("destination exists: {}", paths.empty() ? "" : paths.front());
  if (paths.size() > 1) text += fmt::format(" and {} more", paths.size() - 1);
  body["error"] = std::move(text);
  model::JsonValue list = model::JsonValue::array();
  for (const auto& path : paths) list.push_back(path);
  body["conflicts"] = std::move(list);
  return Response::json(409, model::to_json_compact(body));
}

std::string remote_reason(const remote::HttpResponse& answer) {
  if (auto parsed = model::json_value_from_bytes(answer.body); parsed && parsed->is_object()) {
    for (const char* member : {"error", "message"}) {
      auto found = parsed->find(member);
      if (found != parsed->end() && found->is_string() && !found->get<std::string>().empty())
        return remote::first_chars(found->get<std::string>(), 200);
    }
  }
  std::string_view text = answer.body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  return remote::first_chars(text, 200);
}

std::string with_remote_reason(std::string what, const remote::HttpResponse& answer) {
  const std::string reason = remote_reason(answer);
  if (reason.empty()) return what;
  return fmt::format("{}: {}", what, reason);
}

}  // namespace zelkon::api

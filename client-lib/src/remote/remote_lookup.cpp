// Finding one entry in the listing of its remote folder.
#include "remote/remote_lookup.h"

#include <functional>
#include <string>

#include <fmt/format.h>

#include "model/json.h"
#include "remote/http_status.h"
#include "remote/remote_errors.h"

namespace zelkon::remote {
namespace {

// Entries asked for per listing request; most folders fit in one page.
constexpr std::uint64_t kPageSize = 1000;

// Reads the folder's listing page by page, handing each entry to `visit` until it returns true.
// True when `visit` did; false when the listing (or the folder) ended first.
std::expected<bool, ApiError> visit_folder(const RemoteClient& client, std::string_view folder,
                                           std::string_view what, const CancelToken* cancel,
                                           const std::function<bool(model::RemoteEntry&)>& visit) {
  const std::string folder_url =
      client.base_url() + "/files" + encode_remote_path(folder.empty() ? "/" : folder);
  for (std::uint64_t offset = 0;;) {
    HttpRequest request;
    request.url = fmt::format("{}?limit={}&offset={}", folder_url, kPageSize, offset);
    if (cancel != nullptr) request.cancel = *cancel;
    auto answer = client.send(request);
    if (!answer) {
      return std::unexpected(
          ApiError::server(fmt::format("failed to look up {}: {}", what, answer.error().message)));
    }
    if (answer->status == 404) return false;  // no folder, so no entry either
    if (answer->status < 200 || answer->status > 299) {
      return std::unexpected(ApiError::server(fmt::format(
          "remote returned HTTP {} for the listing of {}", status_text(answer->status), folder)));
    }
    auto page = model::from_json_bytes<model::DirectoryListingResponse>(answer->body);
    if (!page) {
      return std::unexpected(ApiError::server(
          fmt::format("failed to parse the listing of {}: {}", folder, page.error().message)));
    }
    for (auto& item : page->items) {
      if (visit(item)) return true;
    }
    offset += page->items.size();
    const bool last = page->items.size() < kPageSize || (page->total && offset >= *page->total);
    if (last) return false;
  }
}

}  // namespace

std::expected<std::optional<model::RemoteEntry>, ApiError> lookup_remote_entry(
    const RemoteClient& client, std::string_view remote_path, const CancelToken* cancel) {
  const auto slash = remote_path.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : remote_path.substr(0, slash);
  const std::string_view name =
      slash == std::string_view::npos ? remote_path : remote_path.substr(slash + 1);
  std::optional<model::RemoteEntry> found;
  auto visited = visit_folder(client, folder, remote_path, cancel, [&](model::RemoteEntry& item) {
    if (item.name != name) return false;
    found = std::move(item);
    return true;
  });
  if (!visited) return std::unexpected(visited.error());
  return found;
}

std::expected<void, ApiError> visit_remote_folder(
    const RemoteClient& client, std::string_view folder, const CancelToken* cancel,
    const std::function<void(model::RemoteEntry&&)>& visit) {
  auto visited = visit_folder(client, folder, folder, cancel, [&](model::RemoteEntry& item) {
    visit(std::move(item));
    return false;
  });
  if (!visited) return std::unexpected(visited.error());
  return {};
}

std::expected<bool, ApiError> visit_remote_folder_until(
    const RemoteClient& client, std::string_view folder, const CancelToken* cancel,
    const std::function<bool(model::RemoteEntry&&)>& visit) {
  return visit_folder(client, folder, folder, cancel,
                      [&](model::RemoteEntry& item) { return visit(std::move(item)); });
}

std::expected<std::vector<model::RemoteEntry>, ApiError> list_remote_folder(
    const RemoteClient& client, std::string_view folder, const CancelToken* cancel) {
  std::vector<model::RemoteEntry> entries;
  auto visited = visit_remote_folder(client, folder, cancel, [&](model::RemoteEntry&& item) {
    entries.push_back(std::move(item));
  });
  if (!visited) return std::unexpected(visited.error());
  return entries;
}

std::expected<bool, ApiError> remote_folder_holds_anything(const RemoteClient& client,
                                                           std::string_view folder,
                                                           const CancelToken* cancel) {
  return visit_folder(client, folder, folder, cancel, [](model::RemoteEntry&) { return true; });
}

}  // namespace zelkon::remote

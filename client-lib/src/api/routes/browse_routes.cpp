// GET /browse/{relationship_id}[/{*path}]: one page of a remote folder with each entry's local
// copy and sync state.
#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "api/routes/file_routes.h"
#include "api/routes/local_files.h"
#include "logging/log.h"
#include "model/answers.h"
#include "model/json.h"
#include "model/remote_listing.h"
#include "remote/remote_download.h"
#include "remote/remote_errors.h"
#include "state/sync_records.h"

namespace zelkon::api {
namespace {

struct PageQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

// The framework's query rule: known members must parse, unknown ones are ignored.
std::expected<PageQuery, Response> page_query(std::string_view query) {
  PageQuery page;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    auto pair = query.substr(start, amp - start);
    start = amp + 1;
    auto eq = pair.find('=');
    auto name = pair.substr(0, eq);
    if (name != "limit" && name != "offset") continue;
    auto text = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
      return std::unexpected(Response::text(
          400, fmt::format("Failed to deserialize query string: {}: invalid digit found in string",
                           name)));
    (name == "limit" ? page.limit : page.offset) = value;
  }
  return page;
}

std::string listing_url(const remote::RemoteClient& client, std::string_view remote_path,
                        const PageQuery& page) {
  std::string url = remote_files_url(client, remote_path);
  std::vector<std::string> params;
  if (page.limit) params.push_back(fmt::format("limit={}", *page.limit));
  if (page.offset) params.push_back(fmt::format("offset={}", *page.offset));
  for (std::size_t i = 0; i < params.size(); ++i) url += (i == 0 ? "?" : "&") + params[i];
  return url;
}

// A page of a listing whose malformed entries are left out, each with a warning, rather than
// failing the whole folder; the page itself must still be an object with an "items" array.
std::expected<model::DirectoryListingResponse, model::JsonError> read_listing(
    std::string_view body, std::string_view remote_path) {
  auto value = model::json_value_from_bytes(body);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object() || !value->contains("items") || !(*value)["items"].is_array())
    return model::from_json_value<model::DirectoryListingResponse>(*value);  // its own error
  model::JsonValue items = std::move((*value)["items"]);
  (*value)["items"] = model::JsonValue::array();
  auto page = model::from_json_value<model::DirectoryListingResponse>(*value);
  if (!page) return page;
  std::size_t index = 0;
  for (const auto& item : items) {
    auto entry = model::from_json_value<model::RemoteEntry>(item);
    if (entry) {
      page->items.push_back(std::move(*entry));
    } else {
      logging::warn(kFilesLogTarget, "skipping entry {} of the listing of {}: {}", index,
                    remote_path, entry.error().message);
    }
    ++index;
  }
  return page;
}

bool is_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// A folder's status: the worst of the records below it, or by its local copy when there is none.
std::string folder_status(const state::StateStore& store, std::string_view id,
                          std::string_view folder_path, bool has_local) {
  auto worst = state::worst_status_below(store, id, folder_path);
  if (worst && *worst) return std::string(model::spelling(**worst));
  return has_local ? "synced" : std::string(model::kNotSynced);
}

// A file's dot, judged against its record rather than by the mere presence of a local copy:
// a side that changed since the record waits to be carried to the other, a file on one side
// only shows that side, and a change the relationship's direction never carries says so.
std::string file_status(const std::optional<model::FileSyncMeta>& record,
                        const model::RemoteEntry& item, const std::optional<LocalEntryTimes>& local,
                        model::SyncDirection direction) {
  if (!record) return local ? std::string(model::kNotSynced) : "remote_only";
  if (record->sync_status == model::FileSyncStatus::kError) return "error";
  // A link's record holds the server's description of it, not the times of a local file.
  const bool link = item.entry_type == model::kEntryTypeSymlink;
  const bool remote_changed =
      item.hash ? *item.hash != record->content_hash : !link && item.size != record->size;
  const bool local_changed =
      !local ||
      (!link && (local->size != record->size || local->modified_ms != record->modified_at));
  if (remote_changed && direction == model::SyncDirection::kPushOnly) return "remote_changed";
  if (remote_changed) return "pending_pull";
  if (local_changed && direction == model::SyncDirection::kPullOnly) return "local_changed";
  if (local_changed) return "pending_push";
  return std::string(model::spelling(record->sync_status));
}

Response browse_files(const ClientState& state, const Request& request) {
  auto page = page_query(request.query);
  if (!page) return std::move(page.error());
  const std::string_view id = request.param("relationship_id");
  auto resolved = resolve_relationship_remote(state, id);
  if (!resolved) return Response::from_error(resolved.error());
  const std::string_view path = request.param("path");
  if (auto refused = refuse_traversal(path); !refused) return Response::from_error(refused.error());
  const auto& relationship = resolved->relationship;
  const std::string remote_path = join_remote_path(relationship.remote_path, path);
  const std::string local_path = join_remote_path(relationship.local_path, path);
  logging::info(kFilesLogTarget, "browsing {} (remote: {})", id, remote_path);

  remote::HttpRequest listing;
  listing.url = listing_url(resolved->client, remote_path, *page);
  auto answer = resolved->client.send(listing);
  if (!answer)
    return Response::from_error(remote::upstream_transport_error(answer.error(), remote_path));
  if (answer->status < 200 || answer->status > 299)
    return Response::from_error(
        remote::upstream_status_error(answer->status, remote::response_text(*answer), remote_path));
  auto parsed = read_listing(answer->body, remote_path);
  if (!parsed)
    return Response::from_error(ApiError::upstream_protocol(fmt::format(
        "failed to parse directory listing for {}: {}", remote_path, parsed.error().message)));

  model::BrowseListing result;
  result.relationship_id = std::string(id);
  result.relationship_name = relationship.name;
  result.remote_path = remote_path;
  result.local_path = local_path;
  result.total = parsed->total;
  result.limit = parsed->limit;
  result.offset = parsed->offset;

  auto folder = open_local_folder(relationship.local_path, path);
  const OwnedFd no_folder;
  const OwnedFd& local_folder = folder ? *folder : no_folder;
  std::string folder_prefix = remote_path;
  while (!folder_prefix.empty() && folder_prefix.back() == '/') folder_prefix.pop_back();
  result.entries.reserve(parsed->items.size());
  for (const auto& item : parsed->items) {
    model::BrowseEntry entry;
    entry.name = item.name;
    entry.entry_type = item.entry_type;
    entry.size = item.size;
    entry.content_type = item.content_type;
    entry.created_at = item.created_at;
    entry.updated_at = item.updated_at;
    entry.effective_permissions = item.effective_permissions;
    // A name that is no single entry of this folder ("..", "a/b") is passed on for the page to
    // leave out, and never looked up on disk or in the records, where it would name another path.
    if (!is_single_name(item.name)) {
      entry.sync_status = std::string(model::kNotSynced);
      result.entries.push_back(std::move(entry));
      continue;
    }
    const std::string item_path = folder_prefix + "/" + item.name;
    if (item.entry_type == model::kEntryTypeDirectory) {
      entry.has_local = local_entry_exists(local_folder, item.name);
      entry.sync_status = folder_status(state.state_store, id, item_path, entry.has_local);
    } else {
      const auto local = local_entry_times(local_folder, item.name);
      entry.has_local = local.has_value();
      auto record = state::get_file_sync_meta(state.state_store, id, item_path);
      if (record && *record && (*record)->sync_status != model::FileSyncStatus::kSynced &&
          (*record)->sync_status != model::FileSyncStatus::kError) {
        // A pass has marked it already.
        entry.sync_status = std::string(model::spelling((*record)->sync_status));
      } else {
        const std::optional<model::FileSyncMeta> known =
            record && *record ? std::optional<model::FileSyncMeta>(**record) : std::nullopt;
        entry.sync_status = file_status(known, item, local, relationship.direction);
      }
    }
    result.entries.push_back(std::move(entry));
  }
  return Response::json(200, model::to_json_compact(result));
}

}  // namespace

void add_browse_routes(Router& routes, std::shared_ptr<ClientState> state) {
  auto handler = [state](const Request& request) { return browse_files(*state, request); };
  routes.add("GET", "/browse/{relationship_id}", handler);
  routes.add("GET", "/browse/{relationship_id}/{*path}", handler);
}

}  // namespace zelkon::api

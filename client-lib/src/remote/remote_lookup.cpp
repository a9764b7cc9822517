// Finding one entry in the listing of its remote folder.
#include "remote/remote_lookup.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "model/json.h"
#include "remote/http_status.h"
#include "remote/remote_errors.h"

namespace zelkon::remote {
namespace {

// Entries asked for per listing request; most folders fit in one page.
constexpr std::uint64_t kPageSize = 1000;

// One page of a folder's listing; `missing` when the folder does not exist.
struct Page {
  std::vector<model::RemoteEntry> items;
  std::optional<std::uint64_t> total;
  bool missing = false;
};

std::expected<Page, ApiError> read_page(const RemoteClient& client, const std::string& folder_url,
                                        std::string_view folder, std::string_view what,
                                        std::uint64_t offset, const CancelToken* cancel) {
  HttpRequest request;
  request.url = fmt::format("{}?limit={}&offset={}", folder_url, kPageSize, offset);
  if (cancel != nullptr) request.cancel = *cancel;
  auto answer = client.send(request);
  if (!answer) {
    return std::unexpected(
        ApiError::server(fmt::format("failed to look up {}: {}", what, answer.error().message)));
  }
  if (answer->status == 404) {
    Page missing;
    missing.missing = true;
    return missing;
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(ApiError::server(fmt::format(
        "remote returned HTTP {} for the listing of {}", status_text(answer->status), folder)));
  }
  auto page = model::from_json_bytes<model::DirectoryListingResponse>(answer->body);
  if (!page) {
    return std::unexpected(ApiError::server(
        fmt::format("failed to parse the listing of {}: {}", folder, page.error().message)));
  }
  return Page{.items = std::move(page->items), .total = page->total};
}

std::string folder_url_of(const RemoteClient& client, std::string_view folder) {
  return client.base_url() + "/files" + encode_remote_path(folder.empty() ? "/" : folder);
}

// The server pages a listing by offset, so an entry removed ahead of the reader moves the
// next page's first entry back into a page already read, and no page shows it. A page that
// announces fewer entries than one before it reveals such a removal; entries added only move
// others forward, which shows some twice and loses none.
struct Shrinkage {
  std::optional<std::uint64_t> largest;
  bool seen = false;
  std::size_t pages = 0;  // pages read (one page is one answer, true at one moment)

  void note(const Page& page) {
    pages += 1;
    if (!page.total) return;
    if (largest && *page.total < *largest) seen = true;
    largest = std::max(largest.value_or(0), *page.total);
  }
};

// Times a listing is read again while its folder loses entries under it.
constexpr int kListingAttempts = 3;

// A rename between two pages keeps the count, so the shrinkage check misses it, and the
// renamed entry is in no page: it sorted into a page already read under its new name, or left
// one not read yet under its old one. A listing of several pages is therefore trusted to say
// what is absent only when a second reading agrees with it (the same names, kinds and digests).
using Signature = std::vector<std::tuple<std::string, std::uint8_t, std::string>>;

Signature signature_of(const std::vector<model::RemoteEntry>& entries) {
  Signature out;
  out.reserve(entries.size());
  for (const auto& entry : entries)
    out.emplace_back(entry.name, entry.entry_type, entry.hash.value_or(std::string()));
  std::sort(out.begin(), out.end());
  return out;
}

ApiError changed_while_listed(std::string_view folder) {
  return ApiError::server(
      fmt::format("the listing of {} changed while it was read; it is read again later", folder));
}

ApiError lost_entries_while_listed(std::string_view folder) {
  return ApiError::server(fmt::format(
      "the listing of {} lost entries while it was read; it is read again later", folder));
}

// Whether the page read at `offset` ends the listing: a short page, or one that reaches the
// size the server announced.
bool ends_listing(const Page& page, std::uint64_t offset) {
  return page.items.size() < kPageSize || (page.total && offset + page.items.size() >= *page.total);
}

using Visitor = std::function<bool(model::RemoteEntry&)>;

// Hands a page's entries to `visit`, then tells `page_done` (when given) that the page is whole.
// True when `visit` asked for no more.
bool visit_page(Page& page, const Visitor& visit, const std::function<void()>& page_done) {
  for (auto& item : page.items) {
    if (visit(item)) return true;
  }
  if (page_done) page_done();
  return false;
}

// Reads the folder's listing page by page from `offset`, handing each entry to `visit` until it
// returns true. True when `visit` did; false when the listing (or the folder) ended first.
// `shrinkage` learns of every page read.
std::expected<bool, ApiError> visit_folder(const RemoteClient& client, std::string_view folder,
                                           std::string_view what, const CancelToken* cancel,
                                           const Visitor& visit, Shrinkage& shrinkage,
                                           std::uint64_t offset = 0,
                                           const std::function<void()>& page_done = {}) {
  const std::string folder_url = folder_url_of(client, folder);
  while (true) {
    auto page = read_page(client, folder_url, folder, what, offset, cancel);
    if (!page) return std::unexpected(page.error());
    if (page->missing) return false;  // no folder, so no entry either
    shrinkage.note(*page);
    if (visit_page(*page, visit, page_done)) return true;
    if (ends_listing(*page, offset)) return false;
    offset += page->items.size();
  }
}

// The same with the pages after the first, whose size the first announced, read up to
// `in_flight` at a time. `visit` sees one page at a time, pages in the order they arrive.
std::expected<bool, ApiError> visit_folder_in_parallel(
    const RemoteClient& client, std::string_view folder, const CancelToken* cancel,
    std::size_t in_flight, const Visitor& visit, Shrinkage& shrinkage,
    const std::function<void()>& page_done = {}) {
  const std::string folder_url = folder_url_of(client, folder);
  auto first = read_page(client, folder_url, folder, folder, 0, cancel);
  if (!first) return std::unexpected(first.error());
  if (first->missing) return false;
  shrinkage.note(*first);
  if (visit_page(*first, visit, page_done)) return true;
  if (ends_listing(*first, 0)) return false;
  if (!first->total || in_flight < 2) {
    return visit_folder(client, folder, folder, cancel, visit, shrinkage, first->items.size(),
                        page_done);
  }
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t offset = kPageSize; offset < *first->total; offset += kPageSize)
    offsets.push_back(offset);

  // Guards what follows; never held across a request.
  std::mutex mu;
  std::size_t next = 0;
  bool stop = false;     // an error, or `visit` asked for no more
  bool visited = false;  // `visit` returned true
  bool ended = false;    // a page was short or the folder went: the listing ends there
  std::uint64_t total = *first->total;
  std::optional<ApiError> error;
  // One page's entries at a time, so that `visit` needs no lock of its own.
  std::mutex visit_mu;
  auto read_pages = [&] {
    while (true) {
      std::uint64_t offset = 0;
      {
        std::lock_guard lock(mu);
        if (stop || next == offsets.size()) return;
        offset = offsets[next++];
      }
      auto page = read_page(client, folder_url, folder, folder, offset, cancel);
      std::lock_guard visiting(visit_mu);
      {
        std::lock_guard lock(mu);
        if (stop) return;
        if (!page) {
          error = page.error();
          stop = true;
          return;
        }
        if (page->missing || page->items.size() < kPageSize) ended = true;
        if (page->total) total = std::max(total, *page->total);
        if (!page->missing) shrinkage.note(*page);
      }
      if (visit_page(*page, visit, page_done)) {
        std::lock_guard lock(mu);
        visited = stop = true;
        return;
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < std::min(in_flight, offsets.size()); ++i)
      helpers.emplace_back(read_pages);
    read_pages();
  }
  if (error) return std::unexpected(std::move(*error));
  if (visited) return true;
  // Entries added since the first page was read lie beyond the pages asked for.
  const std::uint64_t after = offsets.back() + kPageSize;
  if (ended || after >= total) return false;
  return visit_folder(client, folder, folder, cancel, visit, shrinkage, after, page_done);
}

// Runs `read` (a listing that starts over from nothing each time) again while the folder lost
// entries under it, so that what it does not name is truly absent. A listing that stopped
// early on what it looked for stands: what it found was there.
std::expected<bool, ApiError> read_settled(
    std::string_view folder, const std::function<std::expected<bool, ApiError>(Shrinkage&)>& read) {
  for (int attempt = 1;; ++attempt) {
    Shrinkage shrinkage;
    auto result = read(shrinkage);
    if (!result || *result || !shrinkage.seen) return result;
    if (attempt == kListingAttempts) return std::unexpected(lost_entries_while_listed(folder));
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
  // A name found was there. One that a listing of several pages lacks is absent only when a
  // second reading lacks it too.
  for (int reading = 1;; ++reading) {
    std::optional<model::RemoteEntry> found;
    std::size_t pages = 0;
    auto visited = read_settled(folder, [&](Shrinkage& shrinkage) {
      auto read = visit_folder(
          client, folder, remote_path, cancel,
          [&](model::RemoteEntry& item) {
            if (item.name != name) return false;
            found = std::move(item);
            return true;
          },
          shrinkage);
      pages = shrinkage.pages;
      return read;
    });
    if (!visited) return std::unexpected(visited.error());
    if (found || pages <= 1 || reading == 2) return found;
  }
}

std::expected<void, ApiError> visit_remote_folder(
    const RemoteClient& client, std::string_view folder, const CancelToken* cancel,
    const std::function<void(model::RemoteEntry&&)>& visit) {
  // What `visit` was handed cannot be taken back: a listing that may have skipped an entry
  // fails instead of starting over.
  Shrinkage shrinkage;
  auto visited = visit_folder(
      client, folder, folder, cancel,
      [&](model::RemoteEntry& item) {
        visit(std::move(item));
        return false;
      },
      shrinkage);
  if (!visited) return std::unexpected(visited.error());
  if (shrinkage.seen) return std::unexpected(lost_entries_while_listed(folder));
  return {};
}

std::expected<bool, ApiError> visit_remote_folder_until(
    const RemoteClient& client, std::string_view folder, const CancelToken* cancel,
    const std::function<bool(model::RemoteEntry&&)>& visit, std::size_t pages_in_flight,
    const std::function<void()>& page_done) {
  Shrinkage shrinkage;
  auto visited = visit_folder_in_parallel(
      client, folder, cancel, pages_in_flight,
      [&](model::RemoteEntry& item) { return visit(std::move(item)); }, shrinkage, page_done);
  if (visited && !*visited && shrinkage.seen)
    return std::unexpected(lost_entries_while_listed(folder));
  return visited;
}

std::expected<std::vector<model::RemoteEntry>, ApiError> list_remote_folder(
    const RemoteClient& client, std::string_view folder, const CancelToken* cancel) {
  std::optional<Signature> before;
  for (int reading = 1; reading <= kListingAttempts; ++reading) {
    std::vector<model::RemoteEntry> entries;
    std::size_t pages = 0;
    auto visited = read_settled(folder, [&](Shrinkage& shrinkage) {
      entries.clear();
      auto read = visit_folder(
          client, folder, folder, cancel,
          [&](model::RemoteEntry& item) {
            entries.push_back(std::move(item));
            return false;
          },
          shrinkage);
      pages = shrinkage.pages;
      return read;
    });
    if (!visited) return std::unexpected(visited.error());
    if (pages <= 1) return entries;
    Signature now = signature_of(entries);
    if (before && *before == now) return entries;
    before = std::move(now);
  }
  return std::unexpected(changed_while_listed(folder));
}

std::expected<bool, ApiError> remote_folder_holds_anything(const RemoteClient& client,
                                                           std::string_view folder,
                                                           const CancelToken* cancel) {
  Shrinkage one_page;  // it stops at the first entry: nothing to skip
  return visit_folder(
      client, folder, folder, cancel, [](model::RemoteEntry&) { return true; }, one_page);
}

}  // namespace zelkon::remote

// What the remote server holds at one path right now, read from the listing of its folder.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "error/api_error.h"
#include "model/remote_listing.h"
#include "remote/http_client.h"
#include "remote/remote_client.h"

namespace zelkon::remote {

// The remote API has no conditional upload; a writer that must not replace someone else's
// newer content asks for the entry right before it writes.
//
// Lists the folder of `remote_path` (GET {base}/files{folder}, page by page) and returns its
// entry named like the path's last component; none when the folder or the entry does not
// exist. Failures (ApiError::server): "failed to look up {path}: {transport error}",
// "remote returned HTTP {status} for the listing of {folder}", "failed to parse the listing of
// {folder}: {reader error}". A listing of several pages during which the folder lost entries
// (so that the offsets moved under it) is read again, up to three times, before it fails with
// "the listing of {folder} lost entries while it was read; it is read again later". An entry
// renamed between two pages keeps the count and is in no page: a listing of several pages
// that lacks the name is read a second time, and the entry is absent only when that one lacks
// it too.
std::expected<std::optional<model::RemoteEntry>, ApiError> lookup_remote_entry(
    const RemoteClient& client, std::string_view remote_path, const CancelToken* cancel);

// Every entry of the remote folder (all pages); empty when the folder does not exist. Failures
// as lookup_remote_entry's, naming the folder. A listing of several pages is read again until
// two readings in a row agree (names, kinds and digests), so that a caller may conclude from it
// that a name is absent; after three readings that do not, it fails with "the listing of
// {folder} changed while it was read; it is read again later".
std::expected<std::vector<model::RemoteEntry>, ApiError> list_remote_folder(
    const RemoteClient& client, std::string_view folder, const CancelToken* cancel);

// Hands every entry of the remote folder (all pages) to `visit`, as each page arrives, so that a
// caller that keeps a little of each entry never holds the whole listing; nothing when the
// folder does not exist. Failures as list_remote_folder's, but a listing during which the
// folder lost entries fails at once: what `visit` was handed cannot be handed again.
std::expected<void, ApiError> visit_remote_folder(
    const RemoteClient& client, std::string_view folder, const CancelToken* cancel,
    const std::function<void(model::RemoteEntry&&)>& visit);

// The same until `visit` returns true, after which no page more is asked for: true when it did,
// false when the listing (or the folder) ended first. Once the first page announced the
// folder's size, the pages after it are asked for up to `pages_in_flight` at a time (each on a
// connection of its own), so that a big folder's listing takes a few round trips instead of one
// per page; `visit` then sees one page at a time, in the order the pages arrive. `page_done`
// (when given) runs after `visit` has seen each whole page, before the next page's first entry,
// so that a caller can hand on what one page brought while the rest is on its way. A listing
// that ends while the folder lost entries during it fails as visit_remote_folder's.
std::expected<bool, ApiError> visit_remote_folder_until(
    const RemoteClient& client, std::string_view folder, const CancelToken* cancel,
    const std::function<bool(model::RemoteEntry&&)>& visit, std::size_t pages_in_flight = 1,
    const std::function<void()>& page_done = {});

// True when the remote folder exists and lists at least one entry; reads one page at most.
// Failures as list_remote_folder's.
std::expected<bool, ApiError> remote_folder_holds_anything(const RemoteClient& client,
                                                           std::string_view folder,
                                                           const CancelToken* cancel);

}  // namespace zelkon::remote

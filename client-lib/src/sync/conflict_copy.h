// Local content a pull would destroy: how it is recognised and the copy it is kept as.
//
// A pull replaces or removes a local item only when the item is what the last sync left there
// (or already holds the incoming content). Anything else is renamed beside it to
// "<stem> (local conflict YYYY-MM-DD HHMMSS)<ext>" (UTC); the copy has no sync record, so the
// push pass uploads it like any new file and both versions end up on both sides.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "model/state_documents.h"
#include "sync/local_write.h"

namespace zelkon::sync {

// "<stem> (local conflict YYYY-MM-DD HHMMSS)<ext>" for the time `utc_ms` (ms since the epoch).
// The extension is the text from the last "." of the name, unless that "." is its first
// character (".profile" has none); `attempt` > 1 adds " <attempt>" after the time, for a
// name that is already taken.
std::string conflict_copy_name(std::string_view name, std::int64_t utc_ms, int attempt = 1);

// True when the item at the entry holds content that the last sync did not leave there and
// that would be lost by replacing or removing it:
// - nothing there: false;
// Only a record whose sync_status is "synced" counts; any other (an upload the remote refused)
// is treated as no record.
// - a regular file: false when its BLAKE3 equals the record's content_hash or `incoming` (the
//   digest of the content about to be written); true otherwise, also without a record. Its
//   size and time are not trusted: an edit can keep both;
// - a symbolic link: false when a record exists for the entry or its target equals
//   `incoming` (the target about to be written); true otherwise;
// - a directory or another kind: false (the caller never replaces those).
std::expected<bool, std::error_code> holds_unsynced_content(
    const EntryDir& dir, const EntryStat& stat, const std::optional<model::FileSyncMeta>& record,
    std::optional<std::string_view> incoming = std::nullopt);

// Renames the entry to its conflict-copy name in the same directory, never replacing anything
// already there (a taken name moves on to the next attempt). Returns the new name.
std::expected<std::string, std::error_code> move_aside_as_conflict(const EntryDir& dir,
                                                                   std::int64_t utc_ms);

}  // namespace zelkon::sync

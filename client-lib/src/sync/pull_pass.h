// The pull pass: brings one relationship's local folder up to date with its remote server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/api_error.h"
#include "model/config.h"
#include "remote/http_client.h"
#include "remote/jwt_cache.h"
#include "state/state_store.h"

namespace zelkon::sync {

class RootGuardMemo;  // root_guard.h

inline constexpr std::string_view kPullLogTarget = "zelkon_client_lib::sync::pull";

// The counts of one successful pull pass. Their names are the keys of the manual sync answer.
struct PullStats {
  std::uint64_t files_pulled = 0;     // written and flushed, also when the record store failed
  std::uint64_t files_skipped = 0;    // names the relationship's filter rejects
  std::uint64_t files_failed = 0;     // files and links whose handling failed, one per entry
  std::uint64_t files_deleted = 0;    // deleted entries handled (removed or already absent)
  std::uint64_t symlinks_pulled = 0;  // links created, also when the record store failed
  std::uint64_t total_bytes = 0;      // body bytes of the files counted in files_pulled
  std::uint64_t duration_ms = 0;      // monotonic, from the start to the checkpoint store
  // Files and links the server reports deleted that stay here because deletions are not carried
  // to this side: nothing changed here, yet what the server lists did.
  std::uint64_t remote_deletes_kept = 0;
  std::vector<std::string> errors;  // every warning of the pass, in order

  // Nothing written, deleted or failed here: what such a pass read is what the next reads.
  bool changed_nothing() const {
    return files_pulled == 0 && files_deleted == 0 && files_failed == 0 && symlinks_pulled == 0;
  }
  bool operator==(const PullStats&) const = default;
};

// Limits of the file downloads, which replace the shared client's whole-request limit so that
// a large file is not cut while it is still moving.
struct PullOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds stall_limit{30'000};
  // A download slower than this on average over the window ends and is retried by a later
  // pass, so that a dripping server cannot hold the pass (and the loop behind it) forever.
  remote::HttpRequest::LowSpeed low_speed{1024, std::chrono::seconds(60)};
  // The diff is kept in a temporary file, not in memory: this bounds what a broken or hostile
  // server can make us write there, with room for about a million entries.
  std::size_t max_diff_bytes = 256 * 1024 * 1024;
  // What the relationship's last check of its folder left (see RootGuardMemo); none: the
  // check starts from nothing.
  RootGuardMemo* root_guard = nullptr;
};

// Runs one pull pass. Blocking; once `cancel` is set it ends promptly (between entries, and a
// transfer in flight within the client's poll interval) with ApiError::server("pull
// cancelled"), storing no checkpoint, so that the next pass asks again from the old one.
//
// Fails, changing nothing, when the local root folder is missing (it is never recreated), and
// fails when the diff request fails or the checkpoint cannot be stored. Entries that fail do
// not end the pass. Entries outside the relationship's remote path are left alone (the diff is
// of the whole remote tree); unsafe ones (a "..", ".", empty segment, or a local link on the
// way) are refused and counted as failed. Downloads replace a file only once complete; local
// content changed since the last sync is first kept as a conflict copy (conflict_copy.h).
// The checkpoint moves once the rest of the diff is applied: an entry that failed in a way a
// later pass can mend (network, 5xx, 408, 429, a body of the wrong length or digest, local I/O)
// waits in the relationship's retry list, stored in the same commit, and is tried by later
// passes after a growing pause (pull_retries.h); a refusal (another 4xx) is tried by a few
// passes and then failed for good; a path that cannot be written here at all (a name too
// long) fails at once. A name that is a file on one side and a folder on the other keeps both:
// the file becomes a conflict copy beside the folder, on whichever side it was.
std::expected<PullStats, ApiError> pull_pass(const state::StateStore& store,
                                             const model::RemoteConnection& connection,
                                             const model::SyncRelationship& relationship,
                                             const std::shared_ptr<const remote::HttpClient>& http,
                                             const remote::JwtCache& jwt_cache,
                                             const remote::CancelToken& cancel,
                                             const PullOptions& options = {});

// The local path of a remote entry: the entry path less the relationship's remote path
// (trailing "/" removed; the entry kept whole when that is not a text prefix), leading "/"
// removed, joined to the local root. Pure and unchecked: the pass confines every entry
// (path_confinement.h) before it places it.
std::filesystem::path local_path_for(std::string_view entry_path, std::string_view remote_path,
                                     const std::filesystem::path& local_root);

}  // namespace zelkon::sync

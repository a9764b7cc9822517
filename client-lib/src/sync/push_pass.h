// The push pass: brings a relationship's remote directory in line with its local folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/api_error.h"
#include "model/config.h"
#include "remote/http_client.h"
#include "remote/jwt_cache.h"
#include "state/state_store.h"
#include "sync/remote_change_log.h"

namespace zelkon::sync {

class RootGuardMemo;  // root_guard.h

inline constexpr std::string_view kPushLogTarget = "zelkon_client_lib::sync::push";

// The counts of one successful push pass. The member names are also the keys of the manual
// sync route's JSON answer.
struct PushStats {
  std::uint64_t files_pushed = 0;   // uploads, remote moves and symbolic links sent
  std::uint64_t files_skipped = 0;  // filtered out, unchanged by time, or unchanged by digest
  std::uint64_t files_failed = 0;   // failed entries and failed remote deletions
  std::uint64_t files_deleted = 0;  // remote deletions done (record removed too)
  std::uint64_t total_bytes = 0;    // bytes of the uploaded files
  std::uint64_t duration_ms = 0;    // monotonic, start of the pass to end of the deletions
  std::vector<std::string> errors;  // one text per files_failed, in order

  // Nothing sent, deleted or failed: what such a pass read is what the next reads.
  bool changed_nothing() const {
    return files_pushed == 0 && files_deleted == 0 && files_failed == 0;
  }
  bool operator==(const PushStats&) const = default;
};

// Limits of the file transfers of a pass. A file upload has no whole-request limit (a large
// file may take long); it ends when it cannot connect in time or when no byte moves for the
// stall limit.
// The check before an upload reads the remote folder's listing once per pass and keeps it; it
// is read again when `remote_changes` (kept by whoever listens to the server's events; none
// when nobody does) holds a change of the path announced since, so that a remote edit made
// meanwhile is not overwritten by an upload that trusts the old listing.
struct PushOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds stall_limit{30'000};
  const RemoteChangeLog* remote_changes = nullptr;
  // What the relationship's last check of its folder left (see RootGuardMemo); none: the
  // check starts from nothing.
  RootGuardMemo* root_guard = nullptr;
};

// Runs one pass. Blocking; returns promptly with the entries done so far kept when `cancel`
// is set (a transfer in flight ends within the cancel token's poll interval); a cancelled pass
// fails with ApiError::server("push cancelled").
std::expected<PushStats, ApiError> push_pass(const state::StateStore& store,
                                             const model::RemoteConnection& connection,
                                             const model::SyncRelationship& relationship,
                                             const std::shared_ptr<const remote::HttpClient>& http,
                                             const remote::JwtCache& jwt_cache,
                                             const remote::CancelToken& cancel,
                                             const PushOptions& options = {});

}  // namespace zelkon::sync

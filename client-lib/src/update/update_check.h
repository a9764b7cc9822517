// The update check: ask the update service for the newest build of this platform, prove the
// answer's signed manifest, and describe the outcome as a whole new status record.
#pragma once

#include <chrono>
#include <optional>

#include "model/update_records.h"
#include "remote/http_client.h"

namespace zelkon::update {

// The record before any check: this build's version and platform, nothing found.
model::UpdateStatus initial_update_status();

struct CheckOptions {
  // From the start of the request until the answer's body has been read.
  std::chrono::milliseconds timeout{10'000};
  std::optional<remote::CancelToken> cancel{};
};

// The answer body is held in memory to be read; a longer one is refused as unreadable.
inline constexpr std::size_t kVersionAnswerLimit = 16 * 1024 * 1024;

// GET {version_check_url}?os=linux&arch=x86_64 and its outcome:
//   no answer head         error "network: {}", no last_checked
//   404 or 503             no error, last_checked now (logged at debug)
//   other status           error "server returned {code reason}", no last_checked
//   200, unreadable        error "parse: {}", no last_checked
//   200, not proven        error "signature: {}", the answer's members, last_checked now
//   200, proven            available when newer than this build, the answer's members,
//                          last_checked now
// Never fails towards its caller; the answer's members appear only in the last two cases.
model::UpdateStatus check_for_update(const CheckOptions& options = {});

}  // namespace zelkon::update

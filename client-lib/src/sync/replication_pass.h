// The replication pass (pull then push, by direction) and the per-relationship pass locks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "error/api_error.h"
#include "model/config.h"
#include "remote/http_client.h"
#include "remote/jwt_cache.h"
#include "state/state_store.h"
#include "sync/pull_pass.h"
#include "sync/push_pass.h"
#include "sync/root_guard.h"

namespace zelkon::sync {

// The outcome of one replication pass: the parts that ran.
struct SyncOutcome {
  std::optional<PullStats> pull;  // present when the direction pulls
  std::optional<PushStats> push;  // present when the direction pushes
  bool operator==(const SyncOutcome&) const = default;
};

// What every pass is given.
struct PassContext {
  const state::StateStore& store;
  const model::RemoteConnection& connection;
  const model::SyncRelationship& relationship;
  const std::shared_ptr<const remote::HttpClient>& http;
  const remote::JwtCache& jwt_cache;
  const remote::CancelToken& cancel;
  // The changes the server announced, when the caller listens to its events.
  const RemoteChangeLog* remote_changes = nullptr;
  // The relationship's memo of its folder checks, kept from pass to pass by its loop, which
  // forgets its root record when another took the pass lock in between. Without one, each
  // replication keeps one of its own for its pull and push.
  RootGuardMemo* root_guard = nullptr;
};

// The two passes a loop runs. The real ones by default; tests substitute recorders.
struct SyncPasses {
  std::function<std::expected<PullStats, ApiError>(const PassContext&)> pull;
  std::function<std::expected<PushStats, ApiError>(const PassContext&)> push;
};

// The real pull_pass and push_pass.
std::shared_ptr<const SyncPasses> real_sync_passes();

// Pull (unless push-only), then push (unless pull-only). A failed pull ends the pass before the
// push; a failed push drops the pull's counts. The caller holds the relationship's pass lock
// throughout, so that the push's check of the folder may take the root record as the pull's
// check left it.
std::expected<SyncOutcome, ApiError> run_replication(const SyncPasses& passes,
                                                     const PassContext& context);
std::expected<SyncOutcome, ApiError> run_replication(const PassContext& context);

// One lock per relationship id, so that the passes of a relationship never overlap: the
// loop's passes, a manual sync and the first pass of a loop restarted while the old one is
// still ending all take it. Locks of different relationships are independent.
class PassLocks {
  struct State;

 public:
  PassLocks();

  // Holds one relationship's lock until destroyed; it may outlive the PassLocks it came from.
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

    // How many times the relationship's lock has been taken, this time included: a holder
    // whose take follows its own last one knows that nobody held the lock in between.
    std::uint64_t take() const { return take_; }

   private:
    friend class PassLocks;
    Guard(std::shared_ptr<State> state, std::string id, std::uint64_t take)
        : state_(std::move(state)), id_(std::move(id)), take_(take) {}
    std::shared_ptr<State> state_;  // null once moved from
    std::string id_;
    std::uint64_t take_ = 0;
  };

  // Waits until the relationship's lock is free and takes it; none when `stop` was requested
  // first (a stopping loop must not hang on a pass of someone else).
  std::optional<Guard> acquire(std::string_view relationship_id, std::stop_token stop = {});

  // True while someone holds the relationship's lock.
  bool is_held(std::string_view relationship_id) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelkon::sync

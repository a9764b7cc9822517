// The replication pass and the per-relationship pass locks.
#include "sync/replication_pass.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "state/space_reclaimer.h"

namespace zelkon::sync {

std::shared_ptr<const SyncPasses> real_sync_passes() {
  static const auto passes = std::make_shared<const SyncPasses>(SyncPasses{
      .pull =
          [](const PassContext& c) {
            return pull_pass(c.store, c.connection, c.relationship, c.http, c.jwt_cache, c.cancel,
                             PullOptions{.root_guard = c.root_guard});
          },
      .push =
          [](const PassContext& c) {
            return push_pass(
                c.store, c.connection, c.relationship, c.http, c.jwt_cache, c.cancel,
                PushOptions{.remote_changes = c.remote_changes, .root_guard = c.root_guard});
          },
  });
  return passes;
}

std::expected<SyncOutcome, ApiError> run_replication(const SyncPasses& passes,
                                                     const PassContext& context) {
  RootGuardMemo own_memo;
  PassContext shared = context;
  if (shared.root_guard == nullptr) shared.root_guard = &own_memo;
  SyncOutcome outcome;
  // Across both passes: a compaction that came due in the first would start between them and
  // run beside the second's batches.
  const auto put_off = context.store.reclaimer().put_off();
  const auto direction = context.relationship.direction;
  if (direction != model::SyncDirection::kPushOnly) {
    auto pulled = passes.pull(shared);
    if (!pulled) return std::unexpected(std::move(pulled.error()));
    outcome.pull = std::move(*pulled);
  }
  if (direction != model::SyncDirection::kPullOnly) {
    auto pushed = passes.push(shared);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    outcome.push = std::move(*pushed);
  }
  return outcome;
}

std::expected<SyncOutcome, ApiError> run_replication(const PassContext& context) {
  return run_replication(*real_sync_passes(), context);
}

struct PassLocks::State {
  std::mutex mutex;                      // guards held; never held across a pass
  std::condition_variable_any released;  // signalled whenever an id leaves held
  std::set<std::string, std::less<>> held;
  // Per relationship id, how many times its lock was taken; never shrinks (one entry for each
  // relationship ever synced in this process).
  std::map<std::string, std::uint64_t, std::less<>> takes;
};

PassLocks::PassLocks() : state_(std::make_shared<State>()) {}

PassLocks::Guard::~Guard() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->held.erase(id_);
  }
  state_->released.notify_all();
}

std::optional<PassLocks::Guard> PassLocks::acquire(std::string_view relationship_id,
                                                   std::stop_token stop) {
  std::unique_lock lock(state_->mutex);
  const bool free =
      state_->released.wait(lock, stop, [&] { return !state_->held.contains(relationship_id); });
  if (!free) return std::nullopt;
  state_->held.emplace(relationship_id);
  auto counted = state_->takes.find(relationship_id);
  if (counted == state_->takes.end())
    counted = state_->takes.emplace(std::string(relationship_id), 0).first;
  return Guard(state_, std::string(relationship_id), ++counted->second);
}

bool PassLocks::is_held(std::string_view relationship_id) const {
  std::lock_guard lock(state_->mutex);
  return state_->held.contains(relationship_id);
}

}  // namespace zelkon::sync

// The sync runner registry: start, stop, stop-all, status and the start-up of enabled loops.
#include "sync/sync_runner.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "config/lookups.h"
#include "logging/log.h"
#include "model/json.h"
#include "state/sync_records.h"
#include "sync/replication_pass.h"
#include "sync/sync_loop.h"

namespace zelkon::sync {

// One running loop: its thread, the tokens that end it and the name it was started under.
struct SyncRunner::RunningLoop {
  std::string name;
  remote::CancelToken cancel;
  // Shared with the thread's lambda, which sets it as its last step, so reap_retired can tell
  // without blocking whether a join would be short.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  // Declared last so that it is destroyed first: the jthread destructor requests a stop and joins
  // while the other members still exist.
  std::jthread thread;
};

std::string write_runner_status_json(const RunnerStatus& status) {
  return model::to_json_compact(status);
}

// Starts no loop. The pass locks and the health board are created once here and shared with every
// loop, so a restarted loop uses the same ones as its predecessor.
SyncRunner::SyncRunner(state::StateStore store, std::shared_ptr<config::ConfigStore> config,
                       std::shared_ptr<const remote::HttpClient> http, events::EventSender events,
                       remote::JwtCache jwt_cache, SyncLoopOptions options)
    : store_(std::move(store)),
      config_(std::move(config)),
      http_(std::move(http)),
      events_(std::move(events)),
      jwt_cache_(std::move(jwt_cache)),
      options_(std::move(options)),
      pass_locks_(std::make_shared<PassLocks>()),
      health_(std::make_shared<LoopHealthBoard>()) {}

// Retires every loop first and joins afterwards, so that all of them wind down at the same time
// instead of one after the other.
SyncRunner::~SyncRunner() {
  {
    std::lock_guard lock(runners_mutex_);
    for (auto& [id, loop] : runners_) retire(std::move(loop));
    runners_.clear();
  }
  reap_retired(true);
}

std::expected<void, ApiError> SyncRunner::start_relationship_sync(
    std::string_view relationship_id) {
  reap_retired(false);
  std::lock_guard lock(runners_mutex_);
  // An entry in the map is what counts as running. The lock stays held until the emplace below, so
  // two concurrent starts of one id cannot both pass this check.
  if (runners_.contains(relationship_id)) {
    return std::unexpected(ApiError::configuration(
        fmt::format("sync already running for relationship {}", relationship_id)));
  }
  auto relationship = config::find_relationship(*config_, relationship_id);
  if (!relationship) {
    return std::unexpected(
        ApiError::configuration(fmt::format("sync relationship not found: {}", relationship_id)));
  }
  if (!relationship->enabled) {
    return std::unexpected(ApiError::configuration(
        fmt::format("sync relationship '{}' is disabled", relationship->name)));
  }
  auto connection = config::find_connection(*config_, relationship->remote_connection_id);
  if (!connection) {
    return std::unexpected(ApiError::configuration(
        fmt::format("connection not found: {}", relationship->remote_connection_id)));
  }
  const std::uint64_t configured = config_->read_config().settings.sync_interval_seconds;
  // Raises a too small setting to the minimum: with a minimum of 10, a configured 3 gives 10 and
  // the warning below, while a configured 30 stays 30 and logs nothing.
  const std::uint64_t interval = std::max(configured, options_.minimum_interval);
  if (interval != configured) {
    logging::warn(
        kRunnerLogTarget,
        "sync_interval_seconds {} is below the minimum of {}; '{}' syncs every {} seconds",
        configured, options_.minimum_interval, relationship->name, interval);
  }
  logging::info(kRunnerLogTarget, "starting sync for '{}' ({})", relationship->name,
                direction_name(relationship->direction));

  auto loop = std::make_unique<RunningLoop>();
  loop->name = relationship->name;
  SyncLoopInputs inputs{
      .relationship = *relationship,
      .connection = std::move(*connection),
      .store = store_,
      .config = config_,
      .http = http_,
      .events = events_,
      .jwt_cache = jwt_cache_,
      .interval_seconds = interval,
      .options = options_,
      .pass_locks = pass_locks_,
      .cancel = loop->cancel,
      .health = health_,
  };
  // The lambda captures no `this`: the thread works only with the inputs it owns and its own
  // reference to the flag. It is mutable so that the inputs can be moved on into the loop, and
  // jthread passes in the stop token that retire later triggers.
  loop->thread = std::jthread(
      [inputs = std::move(inputs), finished = loop->finished](std::stop_token stop) mutable {
        run_sync_loop(std::move(inputs), std::move(stop));
        finished->store(true);
      });
  runners_.emplace(std::string(relationship_id), std::move(loop));
  // Makes the key of the cached status JSON stale, as every change of the map or of paused_ must.
  ++registry_changes_;
  return {};
}

std::expected<void, ApiError> SyncRunner::stop_relationship_sync(std::string_view relationship_id) {
  {
    std::lock_guard lock(runners_mutex_);
    auto entry = runners_.find(relationship_id);
    if (entry == runners_.end()) {
      return std::unexpected(ApiError::configuration(
          fmt::format("sync not running for relationship {}", relationship_id)));
    }
    // Taken out of the map before the erase, which would otherwise destroy the loop and join its
    // thread under the lock.
    auto loop = std::move(entry->second);
    runners_.erase(entry);
    ++registry_changes_;
    logging::info(kRunnerLogTarget, "stopping sync for '{}'", loop->name);
    retire(std::move(loop));
  }
  // The loop just stopped is usually still winding down and is then left for a later call; this
  // one joins those that have finished by now.
  reap_retired(false);
  return {};
}

void SyncRunner::restart_connection_loops(std::string_view connection_id) {
  for (const auto& relationship : config::list_relationships(*config_)) {
    if (relationship.remote_connection_id != connection_id) continue;
    // The stop doubles as the test for a running loop: its error means there was none, and a
    // relationship that was not running is not started here.
    if (!stop_relationship_sync(relationship.id)) continue;  // not running
    if (!relationship.enabled) continue;
    if (auto started = start_relationship_sync(relationship.id); !started) {
      logging::warn(kRunnerLogTarget, "failed to restart sync for '{}': {}", relationship.name,
                    started.error().text());
    }
  }
}

void SyncRunner::stop_all_runners() {
  {
    std::lock_guard lock(runners_mutex_);
    for (auto& [id, loop] : runners_) {
      logging::info(kRunnerLogTarget, "stopping sync for '{}' ({})", loop->name, id);
      // Leaves a null pointer in the map until the clear below; both happen under one lock, so no
      // other method sees it. The log line needs the name and has to come first.
      retire(std::move(loop));
    }
    runners_.clear();
    ++registry_changes_;
  }
  reap_retired(false);
}

void SyncRunner::pause_all() {
  {
    std::lock_guard lock(runners_mutex_);
    // Set before the loops stop, so that a status read in between shows an enabled relationship as
    // running or paused, but not as stopped.
    paused_ = true;
    ++registry_changes_;
  }
  // Takes runners_mutex_ itself, and that mutex is not recursive, so the block above has to end
  // first.
  stop_all_runners();
  tell_pause_change();
}

bool SyncRunner::paused() {
  std::lock_guard lock(runners_mutex_);
  return paused_;
}

void SyncRunner::on_pause_change(std::function<void(bool paused)> listener) {
  // Waits for a listener call under way, so a listener must not call this from within itself. The
  // new listener is not told the current state; it first hears of the next change.
  std::lock_guard lock(pause_listener_mutex_);
  pause_listener_ = std::move(listener);
}

void SyncRunner::tell_pause_change() {
  std::lock_guard lock(pause_listener_mutex_);
  // Read under the listener's lock: of two changes told at once, the later one is told last.
  if (pause_listener_) pause_listener_(paused());
}

void SyncRunner::resume_all() {
  {
    std::lock_guard lock(runners_mutex_);
    // Cleared before the starts, so a relationship that fails to start shows as stopped rather
    // than paused.
    paused_ = false;
    ++registry_changes_;
  }
  // A loop that still runs (enabled by hand during the pause) is left as it is.
  for (const auto& relationship : config::list_relationships(*config_)) {
    if (!relationship.enabled) continue;
    {
      // Released again before the start, which locks for itself. If another thread starts the same
      // relationship in between, the start reports it as already running and only a warning
      // follows.
      std::lock_guard lock(runners_mutex_);
      if (runners_.contains(relationship.id)) continue;
    }
    if (auto started = start_relationship_sync(relationship.id); !started) {
      logging::warn(kRunnerLogTarget, "failed to start sync for '{}': {}", relationship.name,
                    started.error().text());
    }
  }
  tell_pause_change();
}

void SyncRunner::start_enabled_runners() {
  for (const auto& relationship : config::list_relationships(*config_)) {
    if (!relationship.enabled) continue;
    if (auto started = start_relationship_sync(relationship.id); !started) {
      logging::warn(kRunnerLogTarget, "failed to start sync for '{}': {}", relationship.name,
                    started.error().text());
    }
  }
}

void SyncRunner::remove_state_of_deleted_relationships() {
  auto owners = state::relationships_with_state(store_);
  if (!owners) {
    logging::warn(kRunnerLogTarget, "failed to list stored sync state: {}", owners.error().text());
    // Without the list of owners nothing is deleted.
    return;
  }
  for (const auto& id : *owners) {
    // Being configured is enough to keep the state, so a disabled relationship keeps its own.
    if (config::find_relationship(*config_, id)) continue;
    if (auto removed = state::remove_relationship_state(store_, id); !removed) {
      logging::warn(kRunnerLogTarget,
                    "failed to remove the sync state of deleted relationship {}: {}", id,
                    removed.error().text());
      continue;
    }
    logging::info(kRunnerLogTarget, "removed the sync state of deleted relationship {}", id);
  }
}

std::vector<RunnerStatus> SyncRunner::runner_statuses() {
  std::lock_guard lock(runners_mutex_);
  return runner_statuses_locked();
}

// The caller must hold runners_mutex_. It is separate from runner_statuses so that
// runner_statuses_json can build the rows under the lock it already has.
std::vector<RunnerStatus> SyncRunner::runner_statuses_locked() const {
  std::vector<RunnerStatus> rows;
  for (auto& relationship : config::list_relationships(*config_)) {
    RunnerStatus row;
    // Checked before the enabled flag: a relationship disabled while its loop still has an entry
    // shows as running.
    row.running = runners_.contains(relationship.id);
    if (row.running) {
      row.state = "running";
    } else if (!relationship.enabled) {
      row.state = "disabled";
    } else {
      row.state = paused_ ? "paused" : "stopped";
    }
    auto health = health_->entry(relationship.id);
    row.last_pass_at = health.last_pass_at;
    row.last_error = std::move(health.last_error);
    // Moved out only now, because the lookups in runners_ and health_ above need the id.
    row.relationship_id = std::move(relationship.id);
    row.relationship_name = std::move(relationship.name);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::shared_ptr<const std::string> SyncRunner::runner_statuses_json() {
  std::lock_guard lock(runners_mutex_);
  // Read before the rows: a configuration saved meanwhile leaves rows newer than the key,
  // which the next request then rebuilds, never rows older than it.
  const std::tuple key{config_->generation(), registry_changes_, health_->generation()};
  // The key is empty before the first call and so differs from any tuple. Later, a stop that turns
  // {5, 2, 7} into {5, 3, 7} forces a rebuild, while an equal key returns the kept text.
  if (statuses_json_key_ != key) {
    // A new string replaces the old one instead of changing it, so a caller still holding the
    // earlier pointer keeps its text intact.
    statuses_json_ =
        std::make_shared<const std::string>(model::to_json_compact(runner_statuses_locked()));
    statuses_json_key_ = key;
  }
  return statuses_json_;
}

void SyncRunner::retire(std::unique_ptr<RunningLoop> loop) {
  // The stop request ends the loop's waits; the cancel token ends a transfer in flight.
  loop->thread.request_stop();
  loop->cancel.cancel();
  // Callers already hold runners_mutex_, so the order is runners_mutex_ before retired_mutex_;
  // taking them the other way round elsewhere could deadlock.
  std::lock_guard lock(retired_mutex_);
  retired_.push_back(std::move(loop));
}

void SyncRunner::reap_retired(bool wait) {
  std::vector<std::unique_ptr<RunningLoop>> done;
  {
    std::lock_guard lock(retired_mutex_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (wait || (*it)->finished->load()) {
        done.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroying the loops joins their threads. With `wait` set this blocks until the slowest has
  // ended, and a retire on another thread can still add to the list meanwhile.
  done.clear();  // joins, outside the lock
}

void start_sync_runners_at_startup(SyncRunner& runner) {
  // Runs before any loop is started here, since the removal neither takes runners_mutex_ nor looks
  // at which loops are running.
  runner.remove_state_of_deleted_relationships();
  runner.start_enabled_runners();
}

}  // namespace zelkon::sync

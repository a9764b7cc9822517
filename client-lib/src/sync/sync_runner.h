// The sync runner registry: the one place where the sync loops of relationships start and stop.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "config/config_store.h"
#include "error/api_error.h"
#include "events/event_bus.h"
#include "model/date_time.h"
#include "model/record.h"
#include "remote/http_client.h"
#include "remote/jwt_cache.h"
#include "state/state_store.h"
#include "sync/loop_health.h"

namespace zelkon::sync {

inline constexpr std::string_view kRunnerLogTarget = "zelkon_client_lib::sync::runner";

struct SyncPasses;   // replication_pass.h
class PassLocks;     // replication_pass.h
class TriggerInbox;  // sync_loop.h

// The durations of a loop and of the watcher and listener it starts. The defaults are the
// system's; tests shorten them.
struct SyncLoopOptions {
  // How long one unit of the configured sync_interval_seconds lasts.
  std::chrono::milliseconds interval_unit{1000};
  // The shortest interval a loop runs with, in the same units. The settings route refuses
  // less, but config.yaml can be edited by hand, and a tiny interval runs passes back to back.
  std::uint64_t minimum_interval = 10;
  // The debouncer: quiet period and longest wait of a pending path.
  std::chrono::milliseconds debounce_quiet{100};
  std::chrono::milliseconds debounce_longest_wait{500};
  // The remote event listener's reconnect back-off: first delay, doubled up to the longest.
  std::chrono::milliseconds reconnect_first_delay{1000};
  std::chrono::milliseconds reconnect_longest_delay{60'000};
  // The pull and push passes; none means the real ones. Tests substitute their own.
  std::shared_ptr<const SyncPasses> passes;
  // The queue of the loop's triggers; none gives each loop its own. A test of one loop hands
  // one in to queue triggers straight into it and to see what still waits there.
  std::shared_ptr<TriggerInbox> inbox;
};

// One row of the runner status list.
struct RunnerStatus {
  std::string relationship_id{};
  std::string relationship_name{};  // as configured now
  bool running = false;             // the registry holds an entry under the id
  // "running"; "paused" (Pause All stopped it, resume-all starts it again); "disabled" (the
  // relationship is); "stopped" (enabled, but no loop runs: stopped by hand or failed to start).
  std::string state{};
  std::optional<model::DateTime> last_pass_at{};  // when its loop last ended a pass
  std::optional<std::string> last_error{};        // that pass's failure; none when it was clean

  static constexpr std::string_view kRecordName = "RunnerStatus";
  static constexpr auto members() {
    using R = RunnerStatus;
    return std::tuple{model::required("relationship_id", &R::relationship_id),
                      model::required("relationship_name", &R::relationship_name),
                      model::required("running", &R::running),
                      model::required("state", &R::state),
                      model::optional("last_pass_at", &R::last_pass_at),
                      model::optional("last_error", &R::last_error)};
  }
  bool operator==(const RunnerStatus&) const = default;
};

// The compact JSON object of one row, members in declaration order.
std::string write_runner_status_json(const RunnerStatus& status);

// One registry per process. Every loop runs on a thread of its own; stopping a loop sets its
// stop and cancel tokens and returns without waiting, so a pass in flight ends promptly (a
// transfer within the cancel poll interval). Threads of stopped loops are joined by later
// calls or, at the latest, by the destructor: no loop outlives the registry.
class SyncRunner {
 public:
  SyncRunner(state::StateStore store, std::shared_ptr<config::ConfigStore> config,
             std::shared_ptr<const remote::HttpClient> http, events::EventSender events,
             remote::JwtCache jwt_cache, SyncLoopOptions options = {});
  ~SyncRunner();
  SyncRunner(const SyncRunner&) = delete;
  SyncRunner& operator=(const SyncRunner&) = delete;

  // Starts the relationship's loop. Errors (configuration category), checked in this order:
  // "sync already running for relationship {id}", "sync relationship not found: {id}",
  // "sync relationship '{name}' is disabled", "connection not found: {connection id}".
  std::expected<void, ApiError> start_relationship_sync(std::string_view relationship_id);

  // Stops the relationship's loop; error "sync not running for relationship {id}".
  std::expected<void, ApiError> stop_relationship_sync(std::string_view relationship_id);

  // Restarts the running loops of the relationships on the connection, so that none goes on
  // with a server, URL or key that was changed or deleted (a deleted connection leaves them
  // stopped, with the failed start logged as a warning).
  void restart_connection_loops(std::string_view connection_id);

  // Stops every loop; never fails, logs nothing when none runs.
  void stop_all_runners();
  // Pause All: stops every loop and shows the enabled relationships as paused until
  // resume_all.
  void pause_all();
  // Starts every enabled relationship that has no loop (what pause_all stopped among them) and
  // ends the paused state.
  void resume_all();
  // Between pause_all and resume_all.
  bool paused();
  // Told the paused state after each pause_all and resume_all, from whichever thread made it
  // (the local API's, for a pause or resume from the page or the command line), so that a
  // view of the state need not ask for it again and again. One listener; none clears it, and
  // once that call has returned the old listener is never called again. It must not call
  // pause_all or resume_all.
  void on_pause_change(std::function<void(bool paused)> listener);

  // Starts every enabled relationship; each failure is logged as a warning.
  void start_enabled_runners();

  // Deletes the stored sync state of every relationship that config.yaml no longer holds
  // (removed by hand while the client was not running), so that one put back later under
  // the same id starts afresh. Each failure is logged as a warning.
  void remove_state_of_deleted_relationships();

  // One row per configured relationship, in the order of list_relationships.
  std::vector<RunnerStatus> runner_statuses();
  // Those rows as one compact JSON array, kept until the configuration or the registry
  // changes, so that a status request copies no relationship record.
  std::shared_ptr<const std::string> runner_statuses_json();

  // The per-relationship pass locks that the loops take around every pass. The local API's
  // manual sync takes the relationship's lock around its passes, so that passes of one
  // relationship never overlap (loop, manual sync, a restarted loop).
  const std::shared_ptr<PassLocks>& pass_locks() const { return pass_locks_; }

 private:
  struct RunningLoop;

  std::vector<RunnerStatus> runner_statuses_locked() const;
  // Joins the threads of stopped loops that have finished; all of them when `wait` is set.
  void reap_retired(bool wait);
  // Ends the loop (stop and cancel tokens) and keeps its thread for joining later.
  void retire(std::unique_ptr<RunningLoop> loop);

  state::StateStore store_;
  std::shared_ptr<config::ConfigStore> config_;
  std::shared_ptr<const remote::HttpClient> http_;
  events::EventSender events_;
  remote::JwtCache jwt_cache_;
  SyncLoopOptions options_;
  std::shared_ptr<PassLocks> pass_locks_;
  // Written by the loops at the end of each pass; read for the status rows.
  std::shared_ptr<LoopHealthBoard> health_;

  // Guards runners_. Held through each whole start, stop, stop-all and status; loops never
  // take it and no pass runs under it.
  std::mutex runners_mutex_;
  std::map<std::string, std::unique_ptr<RunningLoop>, std::less<>> runners_;
  bool paused_ = false;  // between pause_all and resume_all
  // Raised with every change of runners_ and of paused_; with the configuration's and the
  // health board's generations it names the statuses_json_ it was built from.
  std::uint64_t registry_changes_ = 0;
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> statuses_json_key_;
  std::shared_ptr<const std::string> statuses_json_;

  // Calls the pause listener with the state as it is now.
  void tell_pause_change();
  // Guards pause_listener_ and is held through each call of it, so that clearing it waits
  // for a call under way. Never taken while runners_mutex_ is held.
  std::mutex pause_listener_mutex_;
  std::function<void(bool)> pause_listener_;

  // Guards retired_: loops that were told to stop and whose threads are not yet joined.
  std::mutex retired_mutex_;
  std::vector<std::unique_ptr<RunningLoop>> retired_;
};

// The start-up's first task: forgets the state of relationships no longer configured, then
// starts every enabled relationship in the order of list_relationships and logs each failed
// start as a warning.
void start_sync_runners_at_startup(SyncRunner& runner);

}  // namespace zelkon::sync

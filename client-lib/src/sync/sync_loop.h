// The sync loop of one relationship: an initial replication, then passes on local changes,
// remote events and quiet intervals, each outcome logged, stored and published.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <vector>

#include "config/config_store.h"
#include "events/event_bus.h"
#include "model/config.h"
#include "remote/http_client.h"
#include "remote/jwt_cache.h"
#include "state/state_store.h"
#include "sync/debouncer.h"
#include "sync/remote_event_listener.h"
#include "sync/replication_pass.h"
#include "sync/sync_runner.h"

namespace zelkon::sync {

inline constexpr std::size_t kTriggerQueueCapacity = 256;

// What ended one wait of the loop.
struct Trigger {
  enum class Kind { kLocalChange, kRemoteEvent, kInterval };
  Kind kind = Kind::kInterval;
  LocalChange local{};
  RemoteChange remote{};
};

// The loop's two incoming queues (local changes from the watcher, remote changes from the
// listener), each bounded; a producer waits while its queue is full. Safe for concurrent use.
class LoopHealthBoard;  // loop_health.h

class TriggerInbox {
 public:
  explicit TriggerInbox(std::size_t capacity = kTriggerQueueCapacity) : capacity_(capacity) {}

  // False when the inbox is closed (the loop has ended) or `stop` was requested while waiting
  // for room.
  bool push_local(LocalChange change, std::stop_token stop);
  bool push_remote(RemoteChange change, std::stop_token stop);
  // After this every push fails at once: the loop is gone.
  void close();

  // Waits until `deadline` at most. Of the candidates that are ready (a queued local change, a
  // queued remote change, the deadline reached) the first in a rotation that starts at a random
  // one is taken, so that no trigger starves the others. None when `stop` was requested.
  std::optional<Trigger> wait(std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                              std::mt19937& random);

  // Takes every queued change of one side at once: a pass covers all of them, so a burst of
  // events makes one pass instead of one each.
  std::vector<LocalChange> take_local();
  std::size_t take_remote();

  // Changes waiting on both sides.
  std::size_t queued() const;

 private:
  template <class T>
  bool push(std::deque<T>& queue, T item, std::stop_token stop);

  const std::size_t capacity_;
  mutable std::mutex mutex_;             // guards the queues and closed_
  std::condition_variable_any changed_;  // an item arrived, was taken, or the inbox closed
  std::deque<LocalChange> local_;
  std::deque<RemoteChange> remote_;
  bool closed_ = false;
};

// Everything a loop is given; it owns its copies until it ends.
struct SyncLoopInputs {
  model::SyncRelationship relationship;  // as when the loop was started
  model::RemoteConnection connection;    // its url normalised
  state::StateStore store;
  std::shared_ptr<config::ConfigStore> config;
  std::shared_ptr<const remote::HttpClient> http;
  events::EventSender events;
  remote::JwtCache jwt_cache;
  std::uint64_t interval_seconds = 60;  // read once at start
  SyncLoopOptions options;
  std::shared_ptr<PassLocks> pass_locks;
  // Set together with the stop request, so that a transfer in flight ends too.
  remote::CancelToken cancel;
  // Where the loop tells the end of each pass and its error; none in tests that need no board.
  std::shared_ptr<LoopHealthBoard> health;
};

// Runs the loop until the relationship is found deleted or disabled at a periodic check, or
// until `stop` is requested (then it ends promptly, reporting nothing of the pass it was in).
// Its watcher and listener end with it. Never reports an error.
void run_sync_loop(SyncLoopInputs inputs, std::stop_token stop);

// Whether a local change runs a push pass: its file name (the last component, empty when not
// valid UTF-8) passes the relationship's filter, and a removal only when local deletions are
// propagated. A rescan always does.
bool local_change_triggers_push(const LocalChange& change,
                                const model::SyncRelationship& relationship);

// "Bidirectional", "PullOnly", "PushOnly".
std::string_view direction_name(model::SyncDirection direction);

// The quiet interval of a loop: `seconds` units, saturated instead of overflowing.
std::chrono::milliseconds loop_interval(std::uint64_t seconds, std::chrono::milliseconds unit);

}  // namespace zelkon::sync

// The sync loop: trigger selection, the passes it runs and how each outcome is reported.
#include "sync/sync_loop.h"

#include <array>
#include <filesystem>
#include <iterator>
#include <limits>
#include <utility>

#include "config/lookups.h"
#include "config/name_filter.h"
#include "logging/log.h"
#include "sync/activity.h"
#include "sync/local_walk.h"
#include "sync/loop_health.h"
#include "sync/watcher.h"

namespace zelkon::sync {

std::string_view direction_name(model::SyncDirection direction) {
  switch (direction) {
    case model::SyncDirection::kBidirectional:
      return "Bidirectional";
    case model::SyncDirection::kPullOnly:
      return "PullOnly";
    case model::SyncDirection::kPushOnly:
      return "PushOnly";
  }
  return "Bidirectional";
}

std::chrono::milliseconds loop_interval(std::uint64_t seconds, std::chrono::milliseconds unit) {
  // A hand-edited config.yaml is not range-checked; a huge value means "practically never",
  // not an overflowed, negative wait.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 50;  // milliseconds, ~35,000 years
  const auto unit_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(unit.count(), 0));
  if (unit_ms != 0 && seconds > kLongest / unit_ms) return std::chrono::milliseconds(kLongest);
  return std::chrono::milliseconds(seconds * unit_ms);
}

template <class T>
bool TriggerInbox::push(std::deque<T>& queue, T item, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait(lock, stop, [&] { return closed_ || queue.size() < capacity_; })) {
    return false;
  }
  if (closed_) return false;
  queue.push_back(std::move(item));
  changed_.notify_all();
  return true;
}

bool TriggerInbox::push_local(LocalChange change, std::stop_token stop) {
  return push(local_, std::move(change), std::move(stop));
}

bool TriggerInbox::push_remote(RemoteChange change, std::stop_token stop) {
  return push(remote_, std::move(change), std::move(stop));
}

void TriggerInbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    local_.clear();
    remote_.clear();
  }
  changed_.notify_all();
}

std::vector<LocalChange> TriggerInbox::take_local() {
  std::vector<LocalChange> taken;
  {
    std::lock_guard lock(mutex_);
    taken.assign(std::make_move_iterator(local_.begin()), std::make_move_iterator(local_.end()));
    local_.clear();
  }
  changed_.notify_all();
  return taken;
}

std::size_t TriggerInbox::take_remote() {
  std::size_t taken = 0;
  {
    std::lock_guard lock(mutex_);
    taken = remote_.size();
    remote_.clear();
  }
  changed_.notify_all();
  return taken;
}

std::size_t TriggerInbox::queued() const {
  std::lock_guard lock(mutex_);
  return local_.size() + remote_.size();
}

std::optional<Trigger> TriggerInbox::wait(std::chrono::steady_clock::time_point deadline,
                                          std::stop_token stop, std::mt19937& random) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] {
    return !local_.empty() || !remote_.empty() || std::chrono::steady_clock::now() >= deadline;
  };
  changed_.wait_until(lock, stop, deadline, ready);
  if (stop.stop_requested()) return std::nullopt;
  const auto first = std::uniform_int_distribution<int>(0, 2)(random);
  for (int step = 0; step < 3; ++step) {
    switch ((first + step) % 3) {
      case 0:
        if (!local_.empty()) {
          Trigger trigger{Trigger::Kind::kLocalChange, std::move(local_.front()), {}};
          local_.pop_front();
          changed_.notify_all();
          return trigger;
        }
        break;
      case 1:
        if (!remote_.empty()) {
          Trigger trigger{Trigger::Kind::kRemoteEvent, {}, std::move(remote_.front())};
          remote_.pop_front();
          changed_.notify_all();
          return trigger;
        }
        break;
      default:
        if (std::chrono::steady_clock::now() >= deadline) return Trigger{};
        break;
    }
  }
  return Trigger{};  // woken at the deadline's edge: the interval is what ended the wait
}

namespace {

// Reports every outcome the same way: log line first, stored record second, published last.
class Reporter {
 public:
  explicit Reporter(const SyncLoopInputs& in) : in_(in) {}

  void replication(const SyncOutcome& outcome) const {
    std::optional<std::string> error;
    if (outcome.pull) error = first_error(outcome.pull->errors, outcome.pull->files_failed);
    if (!error && outcome.push)
      error = first_error(outcome.push->errors, outcome.push->files_failed);
    tell_health(std::move(error));
    log_pass_summaries(name(), outcome);
    // A pass that changed nothing, the periodic one's usual outcome, is held (see
    // hold_sync_activity): a commit and a disk sync of its own cost about a third of such a pass.
    auto stored =
        changed_nothing(outcome)
            ? hold_sync_activity(in_.store, full_sync_activity_record(id(), name(), outcome))
            : log_full_sync(in_.store, id(), name(), outcome);
    if (!stored) {
      logging::warn(kRunnerLogTarget, "failed to log sync activity for '{}': {}", name(),
                    stored.error().text());
    }
    sync_activity_event(in_.events, id(), name(), outcome);
  }

  void push(const PushStats& stats) const {
    tell_health(first_error(stats.errors, stats.files_failed));
    log_push_summary(name(), stats);
    if (auto stored = log_push(in_.store, id(), name(), stats); !stored) {
      logging::warn(kRunnerLogTarget, "failed to log push activity for '{}': {}", name(),
                    stored.error().text());
    }
    push_activity_event(in_.events, id(), name(), stats);
  }

  void pull(const PullStats& stats) const {
    tell_health(first_error(stats.errors, stats.files_failed));
    log_pull_summary(name(), stats);
    if (auto stored = log_pull(in_.store, id(), name(), stats); !stored) {
      logging::warn(kRunnerLogTarget, "failed to log pull activity for '{}': {}", name(),
                    stored.error().text());
    }
    pull_activity_event(in_.events, id(), name(), stats);
  }

  // `what` is the ERROR line's format: "initial sync failed for '{}': {}" and its kin.
  void failure(std::string_view what, const ApiError& error) const {
    const std::string text = error.text();
    tell_health(text);
    logging::error(kRunnerLogTarget, "{}", fmt::format(fmt::runtime(what), name(), text));
    if (auto stored = record_error_activity(in_.store, id(), name(), text); !stored) {
      logging::warn(kRunnerLogTarget, "failed to log error activity for '{}': {}", name(),
                    stored.error().text());
    }
    error_activity_event(in_.events, id(), name(), text);
  }

 private:
  // A pass whose files failed (every download refused by a full disk, say) did not sync: its
  // first failure is the loop's last error, as a failed pass's own is.
  static std::optional<std::string> first_error(const std::vector<std::string>& errors,
                                                std::uint64_t files_failed) {
    if (files_failed == 0) return std::nullopt;
    if (errors.empty()) return fmt::format("{} files failed", files_failed);
    return errors.front();
  }
  void tell_health(std::optional<std::string> error) const {
    if (in_.health) in_.health->pass_ended(id(), std::move(error));
  }
  const std::string& id() const { return in_.relationship.id; }
  const std::string& name() const { return in_.relationship.name; }
  const SyncLoopInputs& in_;
};

// The last component of the path when it is valid UTF-8, else the empty text.
std::string changed_file_name(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  if (state::replace_invalid_utf8(name) != name) return {};
  return name;
}

}  // namespace

bool local_change_triggers_push(const LocalChange& change,
                                const model::SyncRelationship& relationship) {
  // A rescan stands for lost events of any file: it is never filtered or skipped.
  if (change.rescan) return true;
  if (!config::path_matches_filter(changed_file_name(change.path), relationship.filter))
    return false;
  return change.kind != FsChangeKind::kRemoved || relationship.delete_propagation.local_to_remote;
}

namespace {

class Loop {
 public:
  Loop(SyncLoopInputs inputs, std::stop_token stop)
      : in_(std::move(inputs)),
        stop_(std::move(stop)),
        passes_(in_.options.passes ? in_.options.passes : real_sync_passes()),
        report_(in_),
        random_(std::random_device{}()) {}

  ~Loop() { inbox_->close(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void run();

 private:
  // Runs `pass` under the relationship's pass lock; none when the loop was stopped first.
  template <class Pass>
  auto locked(const model::RemoteConnection& connection,
              const model::SyncRelationship& relationship, Pass&& pass)
      -> std::optional<decltype(pass(std::declval<const PassContext&>()))> {
    auto guard = in_.pass_locks->acquire(relationship.id, stop_);
    if (!guard) return std::nullopt;
    // Whoever held the lock since this loop's last pass (a forced resync, a manual sync) may
    // have cleared or rewritten the root record.
    if (guard->take() != last_take_ + 1) root_guard_.forget_root();
    last_take_ = guard->take();
    const PassContext context{in_.store,     connection, relationship,          in_.http,
                              in_.jwt_cache, in_.cancel, remote_changes_.get(), &root_guard_};
    using Result = decltype(pass(context));
    Result result = [&]() -> Result {
      // A library exception escaping a pass would end the whole process from this thread; it
      // fails the pass instead.
      try {
        return pass(context);
      } catch (const std::exception& e) {
        return std::unexpected(ApiError::server(fmt::format("sync pass failed: {}", e.what())));
      }
    }();
    // An aborted pass is not reported: the loop is being torn down.
    if (stop_.stop_requested()) return std::nullopt;
    return result;
  }

  std::optional<std::expected<SyncOutcome, ApiError>> replication(
      const model::RemoteConnection& connection, const model::SyncRelationship& relationship) {
    return locked(connection, relationship,
                  [&](const PassContext& c) { return run_replication(*passes_, c); });
  }

  void start_watcher();
  void start_listener();
  void on_local_change(const LocalChange& change);
  void on_remote_event();
  // False when the loop ends.
  bool on_interval();

  SyncLoopInputs in_;
  std::stop_token stop_;
  std::shared_ptr<const SyncPasses> passes_;
  Reporter report_;
  std::mt19937 random_;
  std::shared_ptr<TriggerInbox> inbox_ =
      in_.options.inbox ? in_.options.inbox : std::make_shared<TriggerInbox>();
  // What the listener heard, for the push's check before an upload (see PushOptions).
  std::shared_ptr<RemoteChangeLog> remote_changes_ = std::make_shared<RemoteChangeLog>();
  // What each check of the folder leaves for the next pass's (see RootGuardMemo), and the take
  // of the pass lock it is known under.
  RootGuardMemo root_guard_;
  std::uint64_t last_take_ = 0;
  // Owned by the loop and ended with it, so that no inotify instance or stream outlives it.
  std::unique_ptr<FsWatcher> watcher_;
  std::unique_ptr<RemoteEventListener> listener_;
};

void Loop::start_watcher() {
  const auto& name = in_.relationship.name;
  DebounceTimes times{in_.options.debounce_quiet, in_.options.debounce_longest_wait};
  auto watcher = FsWatcher::start(in_.relationship.local_path, times,
                                  [inbox = inbox_](LocalChange change, std::stop_token stop) {
                                    return inbox->push_local(std::move(change), std::move(stop));
                                  });
  if (!watcher) {
    logging::error(kRunnerLogTarget, "failed to start watcher for '{}': {}", name, watcher.error());
    return;
  }
  watcher_ = std::move(*watcher);
  logging::info(kRunnerLogTarget, "filesystem watcher started for '{}'", name);
}

void Loop::start_listener() {
  ListenerBackoff backoff{in_.options.reconnect_first_delay, in_.options.reconnect_longest_delay};
  listener_ = std::make_unique<RemoteEventListener>(
      in_.connection, std::vector<std::string>{in_.relationship.remote_path}, backoff,
      [inbox = inbox_, changes = remote_changes_](RemoteChange change, std::stop_token stop) {
        changes->note(change.path);
        return inbox->push_remote(std::move(change), std::move(stop));
      });
  logging::info(kRunnerLogTarget, "SSE listener started for '{}'", in_.relationship.name);
}

void Loop::on_local_change(const LocalChange& change) {
  // The pass walks the whole folder: every change queued by now is covered by it. Changes
  // that come while it runs queue up and make one more pass after it.
  bool wanted = local_change_triggers_push(change, in_.relationship);
  for (const LocalChange& queued : inbox_->take_local())
    wanted = wanted || local_change_triggers_push(queued, in_.relationship);
  if (!wanted) return;
  auto pushed = locked(in_.connection, in_.relationship, passes_->push);
  if (!pushed) return;
  if (!*pushed) {
    report_.failure("push failed for '{}': {}", pushed->error());
    return;
  }
  report_.push(**pushed);
}

void Loop::on_remote_event() {
  // One diff lists every change made by now: the events queued so far need no pass of their
  // own.
  (void)inbox_->take_remote();
  auto pulled = locked(in_.connection, in_.relationship, passes_->pull);
  if (!pulled) return;
  if (!*pulled) {
    report_.failure("pull failed for '{}': {}", pulled->error());
    return;
  }
  report_.pull(**pulled);
}

bool Loop::on_interval() {
  const auto& name = in_.relationship.name;
  auto fresh = config::find_relationship(*in_.config, in_.relationship.id);
  if (!fresh || !fresh->enabled) {
    logging::info(kRunnerLogTarget, "relationship '{}' was deleted or disabled, exiting sync loop",
                  name);
    return false;
  }
  auto connection = config::find_connection(*in_.config, fresh->remote_connection_id);
  if (!connection) {
    logging::warn(kRunnerLogTarget, "connection for '{}' not found, skipping periodic sync", name);
    return true;
  }
  // The fresh records serve this pass only; the loop keeps the ones it started with.
  auto outcome = replication(*connection, *fresh);
  if (!outcome) return !stop_.stop_requested();
  if (!*outcome) {
    report_.failure("periodic sync failed for '{}': {}", outcome->error());
  } else {
    report_.replication(**outcome);
  }
  return true;
}

void Loop::run() {
  const auto& relationship = in_.relationship;
  logging::info(kRunnerLogTarget, "sync loop active for '{}' ({})", relationship.name,
                direction_name(relationship.direction));
  // Downloads cut by a crash or kill of an earlier run are never finished: their files go.
  if (auto removed = remove_stale_download_temps(relationship.local_path); removed > 0) {
    logging::info(kRunnerLogTarget, "removed {} unfinished download(s) from {}", removed,
                  relationship.local_path);
  }
  auto initial = replication(in_.connection, relationship);
  if (!initial) return;
  if (!*initial) {
    report_.failure("initial sync failed for '{}': {}", initial->error());
  } else {
    report_.replication(**initial);
  }
  if (stop_.stop_requested()) return;
  if (relationship.direction != model::SyncDirection::kPullOnly) start_watcher();
  if (relationship.direction != model::SyncDirection::kPushOnly) start_listener();

  const auto interval = loop_interval(in_.interval_seconds, in_.options.interval_unit);
  for (;;) {
    // Every cycle waits a full interval of its own, so any trigger postpones the periodic pass.
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = interval > std::chrono::steady_clock::time_point::max() - now
                              ? std::chrono::steady_clock::time_point::max()
                              : now + interval;
    auto trigger = inbox_->wait(deadline, stop_, random_);
    if (!trigger) break;
    switch (trigger->kind) {
      case Trigger::Kind::kLocalChange:
        on_local_change(trigger->local);
        break;
      case Trigger::Kind::kRemoteEvent:
        on_remote_event();
        break;
      case Trigger::Kind::kInterval:
        if (!on_interval()) return;
        break;
    }
    if (stop_.stop_requested()) break;
  }
}

}  // namespace

void run_sync_loop(SyncLoopInputs inputs, std::stop_token stop) {
  const state::StateStore store = inputs.store;
  const std::string name = inputs.relationship.name;
  {
    Loop loop(std::move(inputs), std::move(stop));
    loop.run();
    // The watcher and listener end here, with the loop.
  }
  // A stopped loop leaves no record only in memory.
  if (auto written = write_held_activity(store); !written) {
    logging::warn(kRunnerLogTarget, "failed to log sync activity for '{}': {}", name,
                  written.error().text());
  }
}

}  // namespace zelkon::sync

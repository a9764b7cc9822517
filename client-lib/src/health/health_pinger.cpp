// The pinger's schedule and its probing cycle.
#include "health/health_pinger.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "config/text_rules.h"

namespace zelkon::health {

// Runs health probes in cycles on a dedicated thread and hands each finished cycle to the health
// table. The pinger's thread waits for the next tick, lists the connections and takes the first
// probe itself, while the crew's helpers take the others. A cycle number, a probe count and a
// running count, guarded by one mutex, start the helpers and tell the caller when the last one is
// done. Stopping cancels the requests first and then ends the threads; a cancelled cycle leaves
// the table as it was.
ProbeCrew::ProbeCrew() {
  if (auto http = remote::HttpClient::create()) http_ = std::move(*http);
}

ProbeCrew::~ProbeCrew() {
  // Every helper is asked to stop before the first join, so they finish side by side and not one
  // after another.
  for (auto& helper : helpers_) helper.request_stop();
  // The jthreads join as helpers_ goes.
}

void ProbeCrew::serve(std::size_t index, std::stop_token stop) {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    // No time limit: an idle helper is not woken until a cycle needs it.
    if (!started_.wait(lock, stop, [&] { return cycle_ != seen && index + 1 < count_; })) return;
    seen = cycle_;
    const auto* probe = probe_;
    // The probe must run unlocked, or the helpers would take turns instead of running at once.
    lock.unlock();
    (*probe)(index + 1);
    lock.lock();
    if (--running_ == 0) ended_.notify_one();
  }
}

void ProbeCrew::run(std::size_t count, const std::function<void(std::size_t)>& probe) {
  if (count == 0) return;
  // Grown to the most connections seen, never shrunk: a helper waiting costs nothing.
  while (helpers_.size() + 1 < count) {
    const std::size_t index = helpers_.size();
    helpers_.emplace_back([this, index](std::stop_token stop) { serve(index, std::move(stop)); });
  }
  {
    std::lock_guard lock(mutex_);
    ++cycle_;
    // With a count of 3, the caller runs probe 0, helpers 0 and 1 run probes 1 and 2, and running_
    // starts at 2.
    count_ = count;
    running_ = count - 1;
    probe_ = &probe;
  }
  if (count > 1) started_.notify_all();
  probe(0);
  std::unique_lock lock(mutex_);
  // The wait keeps the caller's function, and what it refers to, alive until the last helper is
  // done with it. With a count of 1 it ends at once.
  ended_.wait(lock, [&] { return running_ == 0; });
  count_ = 0;
  probe_ = nullptr;
}

void run_health_cycle(const ConfigReader& read_config, const events::EventSender& events,
                      HealthTable& table, const HealthPingerOptions& options, const Clock& clock,
                      std::optional<remote::CancelToken> cancel, ProbeCrew* crew) {
  auto connections = read_config().connections;
  for (auto& connection : connections) connection.url = config::normalize_base_url(connection.url);
  std::stable_sort(connections.begin(), connections.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });

  std::vector<std::string> ids;
  ids.reserve(connections.size());
  // Only the ids go on to the probes. Each probe looks its connection up again, so one removed in
  // the meantime is recorded as down.
  for (const auto& connection : connections) ids.push_back(connection.id);

  // Every probe at once, without a limit on their number; results keep the list order.
  std::vector<std::optional<ProbeOutcome>> outcomes(ids.size());
  std::optional<ProbeCrew> own;
  if (crew == nullptr) crew = &own.emplace();
  crew->run(ids.size(), [&](std::size_t i) {
    // Each probe writes only its own slot, so the vector needs no lock; run returns after the last
    // write.
    outcomes[i] =
        probe_connection(read_config, ids[i], options.probe_timeout, cancel, crew->http());
  });
  if (cancel && cancel->cancelled()) return;  // stopping: the outcomes say nothing of health

  // Read once after the probes have ended, so the records of a cycle share one time.
  const std::int64_t checked_at = clock();
  std::vector<model::ConnectionHealth> records;
  records.reserve(ids.size());
  for (auto& outcome : outcomes) {
    model::ConnectionHealth record;
    record.connection_id = outcome->connection_id;
    record.checked_at = checked_at;
    if (!outcome->outcome) {
      record.status = model::HealthStatus::kDown;
      record.message = outcome->outcome.error().text();
    } else if (outcome->outcome->success) {
      record.status = model::HealthStatus::kUp;
      record.latency_ms = outcome->outcome->latency_ms;
    } else {
      record.status = model::HealthStatus::kDown;
      record.latency_ms = outcome->outcome->latency_ms;
      record.message = outcome->outcome->message;
    }
    records.push_back(std::move(record));
  }
  table.apply_cycle(ids, std::move(records), events);
}

HealthPinger::HealthPinger(ConfigReader read_config, events::EventSender events,
                           std::shared_ptr<HealthTable> table, HealthPingerOptions options)
    : thread_([read_config = std::move(read_config), events = std::move(events),
               table = std::move(table), options, cancel = cancel_](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        ProbeCrew crew;
        auto next = std::chrono::steady_clock::now();
        while (!stop.stop_requested()) {
          {
            std::unique_lock lock(mutex);
            // The predicate is constantly false, so the wait returns false both at the due time
            // and on a stop; the check after it tells the two apart.
            if (wake.wait_until(lock, stop, next, [] { return false; })) break;
            if (stop.stop_requested()) break;
          }
          run_health_cycle(read_config, events, *table, options, model::unix_millis_now, cancel,
                           &crew);
          // Counts from the planned start, not from now. With a 10 s interval, a first cycle of 25
          // s is followed at once by the ticks for 10 s and 20 s, then by a wait for 30 s.
          next += options.interval;
        }
      }) {}

HealthPinger::~HealthPinger() {
  // After detach the thread is no longer joinable, so destroying the handle neither cancels nor
  // stops it.
  if (thread_.joinable()) {
    cancel_.cancel();
    thread_.request_stop();
  }
}

void HealthPinger::detach() { thread_.detach(); }

std::unique_ptr<HealthPinger> spawn_health_pinger(ConfigReader read_config,
                                                  events::EventSender events,
                                                  std::shared_ptr<HealthTable> table,
                                                  HealthPingerOptions options) {
  return std::make_unique<HealthPinger>(std::move(read_config), std::move(events), std::move(table),
                                        options);
}

}  // namespace zelkon::health

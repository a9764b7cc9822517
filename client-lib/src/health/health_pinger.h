// The health pinger: probes every configured connection on a fixed schedule and keeps the
// health table and its "connection_health" events up to date. It writes no log lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "events/event_bus.h"
#include "health/connection_probe.h"
#include "health/health_table.h"
#include "model/date_time.h"

namespace zelkon::health {

struct HealthPingerOptions {
  std::chrono::milliseconds interval{10'000};  // between the starts of two cycles
  std::chrono::milliseconds probe_timeout{kProbeTimeout};
};

// Unix milliseconds (UTC); a parameter so that tests can fix the cycle's time.
using Clock = std::function<std::int64_t()>;

// What the probes keep from one cycle to the next, so that a cycle every 10 seconds starts no
// thread and sets up no HTTP client: the threads that run them all at once (the first on the
// calling thread, each other on one of the crew's own, which waits for the next cycle once its
// probe has ended; with one connection the crew has none at all) and the HTTP client of their
// own that they share. Destroying the crew ends its threads; one cycle at a time.
class ProbeCrew {
 public:
  ProbeCrew();
  ~ProbeCrew();
  ProbeCrew(const ProbeCrew&) = delete;
  ProbeCrew& operator=(const ProbeCrew&) = delete;

  // Calls probe(i) for every i below `count`, each on its own thread, and returns once all
  // have returned.
  void run(std::size_t count, const std::function<void(std::size_t)>& probe);
  // None when it could not be made: each probe then makes its own.
  const remote::HttpClient* http() const { return http_.get(); }

 private:
  void serve(std::size_t index, std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any started_;  // a cycle began, or the crew ends
  std::condition_variable ended_;        // the last probe of a cycle returned
  std::uint64_t cycle_ = 0;
  std::size_t count_ = 0;
  std::size_t running_ = 0;
  const std::function<void(std::size_t)>* probe_ = nullptr;
  std::vector<std::jthread> helpers_;  // helpers_[k] runs probe k + 1
  std::shared_ptr<remote::HttpClient> http_;
};

// One probing cycle: lists the connections (URLs normalised, sorted by name, bytes compared,
// stable), probes them all at once, then applies the results to the table in list order with
// one checked_at for the whole cycle. `cancel` ends the cycle's probes early. Without a crew
// the cycle makes one of its own.
void run_health_cycle(const ConfigReader& read_config, const events::EventSender& events,
                      HealthTable& table, const HealthPingerOptions& options,
                      const Clock& clock = model::unix_millis_now,
                      std::optional<remote::CancelToken> cancel = std::nullopt,
                      ProbeCrew* crew = nullptr);

// The running pinger. The first cycle starts at once; a cycle that overruns is followed at
// once by the ticks it missed, until the schedule is met again (the schedule never shifts).
// Cycles never overlap. Destroying the handle stops the task and waits for it (a probe in
// flight is cancelled); detach() lets it run until the process ends.
class HealthPinger {
 public:
  HealthPinger(ConfigReader read_config, events::EventSender events,
               std::shared_ptr<HealthTable> table, HealthPingerOptions options);
  ~HealthPinger();
  HealthPinger(const HealthPinger&) = delete;
  HealthPinger& operator=(const HealthPinger&) = delete;

  void detach();

 private:
  remote::CancelToken cancel_;
  std::jthread thread_;
};

// Starts the pinger (the start-up's second task).
std::unique_ptr<HealthPinger> spawn_health_pinger(ConfigReader read_config,
                                                  events::EventSender events,
                                                  std::shared_ptr<HealthTable> table,
                                                  HealthPingerOptions options = {});
inline std::unique_ptr<HealthPinger> spawn_health_pinger(
    std::shared_ptr<const config::ConfigStore> store, events::EventSender events,
    std::shared_ptr<HealthTable> table, HealthPingerOptions options = {}) {
  return spawn_health_pinger(config_reader(std::move(store)), std::move(events), std::move(table),
                             options);
}

}  // namespace zelkon::health

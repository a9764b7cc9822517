// The health pinger: probes every configured connection on a fixed schedule and keeps the
// health table and its "connection_health" events up to date. It writes no log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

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

// One probing cycle: lists the connections (URLs normalised, sorted by name, bytes compared,
// stable), probes them all at once, then applies the results to the table in list order with
// one checked_at for the whole cycle. `cancel` ends the cycle's probes early.
void run_health_cycle(const ConfigReader& read_config, const events::EventSender& events,
                      HealthTable& table, const HealthPingerOptions& options,
                      const Clock& clock = model::unix_millis_now,
                      std::optional<remote::CancelToken> cancel = std::nullopt);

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

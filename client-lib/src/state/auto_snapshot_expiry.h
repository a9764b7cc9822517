// Removing the automatic snapshots that the state database's deletes take, once they are old
// or too many.
//
// The engine takes a snapshot before a delete (at most one a minute, and always at the first
// delete after an open) and never removes it; each one keeps a whole old tree of records
// reachable, so a state database that sees deletes would grow without bound: reclamation keeps
// every snapshot's tree. The state store has no use for versions older than an hour, nor for
// more than a few of them: a client that restarts over and over (a crash loop) takes one at
// every run, hundreds within the hour. So it keeps only its newest few automatic snapshots,
// none past that age, and the next reclamation frees what the others pinned. Snapshots made
// any other way stay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zelkon::engine {
class StorageEngine;
}

namespace zelkon::state {

class AutoSnapshotExpiry {
 public:
  static constexpr std::chrono::milliseconds kDefaultMaxAge = std::chrono::hours(1);
  // The newest automatic snapshots kept: the tree before the last few runs' first deletes.
  static constexpr std::size_t kDefaultMaxCount = 3;
  // How often the snapshots are looked at: as often as a delete may take one.
  static constexpr std::chrono::milliseconds kDefaultInterval = std::chrono::minutes(1);

  explicit AutoSnapshotExpiry(std::chrono::milliseconds max_age = kDefaultMaxAge,
                              std::size_t max_count = kDefaultMaxCount,
                              std::chrono::milliseconds interval = kDefaultInterval)
      : max_age_ms_(max_age.count()), max_count_(max_count), interval_ms_(interval.count()) {}

  // Removes the automatic snapshots past the maximum age or count now, and starts the interval
  // anew. Returns how many it removed; failures are logged.
  std::size_t run(engine::StorageEngine& engine);
  // The same at most once per interval (the first call included).
  std::size_t run_if_due(engine::StorageEngine& engine);

  // Tests use short ages, small counts and long intervals; the next call runs.
  void set_limits(std::chrono::milliseconds max_age, std::size_t max_count,
                  std::chrono::milliseconds interval) {
    max_age_ms_.store(max_age.count());
    max_count_.store(max_count);
    interval_ms_.store(interval.count());
    last_run_ms_.store(0);
  }

 private:
  std::size_t expire(engine::StorageEngine& engine) const;

  std::atomic<std::int64_t> max_age_ms_;
  std::atomic<std::size_t> max_count_;
  std::atomic<std::int64_t> interval_ms_;
  // Steady-clock milliseconds of the last run; 0 before the first.
  std::atomic<std::int64_t> last_run_ms_{0};
};

// Removes the automatic snapshots of the engine's deletes (metadata "type" = "auto" and the
// name the delete gives them) created before `cutoff_ms` (ms since 1970-01-01 UTC), and all
// but the `keep` newest of the rest. Returns how many it removed; a listing or removal that
// fails is logged and ends the run.
std::size_t expire_auto_snapshots(engine::StorageEngine& engine, std::int64_t cutoff_ms,
                                  std::size_t keep);

}  // namespace zelkon::state

// The state database's reclamation, run on a thread of its own when the file has grown.
//
// Every record change appends to the database and leaves older copies, directory indexes and
// B-tree nodes behind; a sync of a large folder would fill the disk. The state store tells
// the reclaimer after each write; when the file has grown well past its size after the last
// reclamation, the reclaimer's thread compacts it (StorageEngine::reclaim_space), off the
// threads that serve requests and run passes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/reclaim.h"
#include "state/auto_snapshot_expiry.h"

namespace zelkon::engine {
class StorageEngine;
}

namespace zelkon::state {

class SpaceReclaimer : public std::enable_shared_from_this<SpaceReclaimer> {
 public:
  // A database below this size is never compacted: there is little to win.
  static constexpr std::uint64_t kDefaultMinimumBytes = 8ull << 20;
  // Compacts when the file reaches this many times its size after the last compaction, once
  // writes have paused for the quiet period...
  static constexpr double kDefaultGrowthFactor = 1.4;
  static constexpr std::chrono::milliseconds kDefaultQuietPeriod{500};
  // ...or at once, writes or not, when it reaches this many times that size. A compaction
  // copies every live entry and competes with the writers for the disk: while they are busy
  // it waits for more garbage, so that each copied byte frees about one byte.
  static constexpr double kDefaultBusyGrowthFactor = 2.0;
  // While a compaction is put off (see PutOff), it still runs once the file is this large and
  // this many times its size after the last compaction: the disk's room comes before the
  // memory. A first sync writes little garbage (a first push of 100,000 files left 187 MB,
  // which a compaction made no smaller), so it would run only for a folder of many hundred
  // thousand files, or after writes that replace most records several times over.
  static constexpr std::uint64_t kPutOffMinimumBytes = 1ull << 30;
  static constexpr double kPutOffGrowthFactor = 4.0;
  // A compaction run while writes go on copies what they write meanwhile, the directory trees
  // of every moment it catches up with included, and most of those trees are replaced before
  // it ends: a first store of 100,000 records left about 400 bytes per record of tree nodes
  // nothing reached, a third of the file. When the writes it caught up with come to this share
  // of the entries it kept, one more compaction runs once the writes pause (never at once, and
  // never twice in a row for this reason).
  static constexpr double kDefaultSettleShare = 0.25;
  // When the last put-off ends (a pass is over and its writes have stopped), a compaction runs
  // once the file has grown this many times its size after the last compaction and is at
  // least this large, well below the growths above: a user looks at the file between passes,
  // and a first push of 20,000 files left 1.9 times what a compaction kept (the directory
  // trees of every batch but the last), a round of edits of every file as much again. A
  // compaction that a pass in the middle of a run of passes asked for leaves what the later
  // ones write, up to this growth: at 1.1 a round of edits of 20,000 files settled at 1.11 to
  // 1.37 times SQLite's size for the same records. Each compaction copies the live file, at
  // most twenty times the bytes it frees. Checked only there, so an idle client never wakes
  // for it.
  static constexpr double kDefaultAfterPassGrowthFactor = 1.05;
  static constexpr std::uint64_t kDefaultAfterPassMinimumBytes = 1ull << 20;

  // Puts compactions off while it lives; a compaction that comes due meanwhile runs once the
  // last one ends. A compaction lists every live entry of the database, as much memory again
  // as a first sync of a large folder holds for its own batches: run beside them, the two
  // peaks added up. Movable; ending it twice is harmless.
  class PutOff {
   public:
    PutOff() = default;
    explicit PutOff(std::shared_ptr<SpaceReclaimer> reclaimer);
    ~PutOff() { end(); }
    PutOff(PutOff&& other) noexcept : reclaimer_(std::move(other.reclaimer_)) {}
    PutOff& operator=(PutOff&& other) noexcept;
    PutOff(const PutOff&) = delete;
    PutOff& operator=(const PutOff&) = delete;
    void end();

   private:
    std::shared_ptr<SpaceReclaimer> reclaimer_;
  };

  explicit SpaceReclaimer(std::shared_ptr<engine::StorageEngine> engine,
                          std::uint64_t minimum_bytes = kDefaultMinimumBytes,
                          double growth_factor = kDefaultGrowthFactor);
  // Stops the thread; a compaction under way is stopped at its next step, the database left
  // as it was before it.
  ~SpaceReclaimer();
  SpaceReclaimer(const SpaceReclaimer&) = delete;
  SpaceReclaimer& operator=(const SpaceReclaimer&) = delete;

  // Called after writes: removes old or surplus automatic snapshots (at most once a minute,
  // see auto_snapshot_expiry.h), then wakes the thread (starting it the first time) when a
  // compaction is due. Cheap when neither is.
  void note_writes();
  // Puts compactions off until the returned object ends. The reclaimer must be owned by a
  // shared_ptr (as the state store's is).
  PutOff put_off() { return PutOff(shared_from_this()); }
  // Waits until no compaction is due or running, or `limit` has passed; true when idle.
  bool wait_idle(std::chrono::milliseconds limit);
  // What the last compaction reported, if one ran.
  std::optional<engine::ReclaimStats> last() const;
  std::uint64_t runs() const;
  AutoSnapshotExpiry& snapshot_expiry() { return expiry_; }
  // Tests compact small databases.
  void set_limits(std::uint64_t minimum_bytes, double growth_factor) {
    minimum_bytes_.store(minimum_bytes);
    growth_factor_.store(growth_factor);
  }
  // Tests shorten the quiet period or move the growth that does not wait for it.
  void set_pacing(double busy_growth_factor, std::chrono::milliseconds quiet_period);
  // Tests move the size and growth at which a compaction runs although put off.
  void set_put_off_limits(std::uint64_t minimum_bytes, double growth_factor) {
    put_off_minimum_bytes_.store(minimum_bytes);
    put_off_growth_factor_.store(growth_factor);
  }
  // Tests ask for the compaction after a pause on a smaller share of caught-up writes.
  void set_settle_share(double share) { settle_share_.store(share); }
  // Tests move the growth and size at which the end of the last put-off compacts the file.
  void set_after_pass_limits(std::uint64_t minimum_bytes, double growth_factor) {
    after_pass_minimum_bytes_.store(minimum_bytes);
    after_pass_growth_factor_.store(growth_factor);
  }

 private:
  // Whether the thread may start a compaction now (lock_ held): one is due and not put off.
  bool may_start() const;

  void run();
  // Waits while writes go on and the file has not reached the busy growth; false when the
  // compaction is no longer due (or the reclaimer stops). `guard` holds lock_.
  bool wait_for_quiet(std::unique_lock<std::mutex>& guard);
  // The busy growth, never below the growth that waits for a pause.
  double busy_growth_factor() const;
  // The last put-off has ended: asks for a compaction when the file has grown past the
  // after-pass growth. `guard` holds lock_.
  void ask_after_pass(std::lock_guard<std::mutex>& guard);
  // Marks a compaction due and starts the thread that runs it, if not yet running. `guard`
  // holds lock_.
  void make_due(std::lock_guard<std::mutex>& guard);

  std::shared_ptr<engine::StorageEngine> engine_;
  std::atomic<std::uint64_t> minimum_bytes_;
  std::atomic<double> growth_factor_;
  std::atomic<double> busy_growth_factor_{kDefaultBusyGrowthFactor};
  std::atomic<std::int64_t> quiet_period_ns_{std::chrono::nanoseconds(kDefaultQuietPeriod).count()};
  // steady_clock time of the last note_writes(), in nanoseconds.
  std::atomic<std::int64_t> last_write_ns_{0};
  std::atomic<std::uint64_t> put_off_minimum_bytes_{kPutOffMinimumBytes};
  std::atomic<double> put_off_growth_factor_{kPutOffGrowthFactor};
  std::atomic<double> settle_share_{kDefaultSettleShare};
  std::atomic<std::uint64_t> after_pass_minimum_bytes_{kDefaultAfterPassMinimumBytes};
  std::atomic<double> after_pass_growth_factor_{kDefaultAfterPassGrowthFactor};
  AutoSnapshotExpiry expiry_;

  mutable std::mutex lock_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool due_ = false;
  // The compaction due waits for a pause whatever the file's growth: the one that follows a
  // compaction under writes, or the one the end of a pass asked for.
  bool settling_ = false;
  bool running_ = false;
  bool stopping_ = false;
  int put_offs_ = 0;  // PutOff objects alive
  std::uint64_t runs_ = 0;
  std::optional<engine::ReclaimStats> last_;
  // After a failed compaction the next waits this long, so that a failing disk is not asked
  // again after every write; one that growths of the index block stopped does not wait.
  std::chrono::steady_clock::time_point retry_after_{};
  std::thread thread_;  // started by the first note_writes() that finds a compaction due
};

}  // namespace zelkon::state

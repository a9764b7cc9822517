// SpaceReclaimer: the thread that compacts the state database when it has grown.
#include "state/space_reclaimer.h"

#include <malloc.h>

#include "engine/storage_engine.h"
#include "logging/log.h"
#include "state/state_store.h"

namespace zelkon::state {

SpaceReclaimer::SpaceReclaimer(std::shared_ptr<engine::StorageEngine> engine,
                               std::uint64_t minimum_bytes, double growth_factor)
    : engine_(std::move(engine)), minimum_bytes_(minimum_bytes), growth_factor_(growth_factor) {}

SpaceReclaimer::~SpaceReclaimer() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  // A compaction under way stops at its next step instead of holding the close up.
  if (engine_) engine_->stop_reclaiming();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

namespace {

constexpr std::chrono::seconds kRetryDelay{60};

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SpaceReclaimer::note_writes() {
  last_write_ns_.store(steady_now_ns());
  if (engine_) expiry_.run_if_due(*engine_);
  if (!engine_ || !engine_->reclaim_due(minimum_bytes_, growth_factor_)) return;
  {
    std::lock_guard guard(lock_);
    if (stopping_ || std::chrono::steady_clock::now() < retry_after_) return;
    // A thread already told waits for the writes to pause on its own: waking it after every
    // write would only cost the writer a wake-up call.
    if (due_ && !engine_->reclaim_due(minimum_bytes_, busy_growth_factor())) return;
    make_due(guard);
  }
  wake_.notify_one();
}

SpaceReclaimer::PutOff::PutOff(std::shared_ptr<SpaceReclaimer> reclaimer)
    : reclaimer_(std::move(reclaimer)) {
  if (!reclaimer_) return;
  std::lock_guard guard(reclaimer_->lock_);
  ++reclaimer_->put_offs_;
}

SpaceReclaimer::PutOff& SpaceReclaimer::PutOff::operator=(PutOff&& other) noexcept {
  if (this != &other) {
    end();
    reclaimer_ = std::move(other.reclaimer_);
  }
  return *this;
}

void SpaceReclaimer::PutOff::end() {
  if (!reclaimer_) return;
  {
    std::lock_guard guard(reclaimer_->lock_);
    if (--reclaimer_->put_offs_ == 0) reclaimer_->ask_after_pass(guard);
  }
  // A compaction that came due meanwhile starts now.
  reclaimer_->wake_.notify_all();
  reclaimer_.reset();
}

void SpaceReclaimer::ask_after_pass(std::lock_guard<std::mutex>& guard) {
  if (!engine_ || stopping_ || due_ || running_ ||
      std::chrono::steady_clock::now() < retry_after_ ||
      !engine_->reclaim_due(after_pass_minimum_bytes_.load(), after_pass_growth_factor_.load()))
    return;
  settling_ = true;
  make_due(guard);
}

void SpaceReclaimer::make_due(std::lock_guard<std::mutex>&) {
  due_ = true;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

bool SpaceReclaimer::may_start() const {
  if (stopping_) return true;
  if (!due_) return false;
  return put_offs_ == 0 ||
         engine_->reclaim_due(put_off_minimum_bytes_.load(), put_off_growth_factor_.load());
}

void SpaceReclaimer::set_pacing(double busy_growth_factor, std::chrono::milliseconds quiet_period) {
  {
    std::lock_guard guard(lock_);
    busy_growth_factor_.store(busy_growth_factor);
    quiet_period_ns_.store(std::chrono::nanoseconds(quiet_period).count());
  }
  // A thread waiting for a pause measures it anew.
  wake_.notify_all();
}

double SpaceReclaimer::busy_growth_factor() const {
  return std::max(busy_growth_factor_.load(), growth_factor_.load());
}

bool SpaceReclaimer::wait_for_quiet(std::unique_lock<std::mutex>& guard) {
  for (;;) {
    if (stopping_) return false;
    if (!settling_ && !engine_->reclaim_due(minimum_bytes_, growth_factor_)) return false;
    if (engine_->reclaim_due(minimum_bytes_, busy_growth_factor())) return true;
    const std::int64_t quiet_at = last_write_ns_.load() + quiet_period_ns_.load();
    const std::int64_t now = steady_now_ns();
    if (now >= quiet_at) return true;
    wake_.wait_for(guard, std::chrono::nanoseconds(quiet_at - now));
  }
}

bool SpaceReclaimer::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  return idle_.wait_for(guard, limit, [this] { return !due_ && !running_; });
}

std::optional<engine::ReclaimStats> SpaceReclaimer::last() const {
  std::lock_guard guard(lock_);
  return last_;
}

std::uint64_t SpaceReclaimer::runs() const {
  std::lock_guard guard(lock_);
  return runs_;
}

void SpaceReclaimer::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return may_start(); });
    if (stopping_) break;
    // Writes go on during a compaction and ask for the next one before its swap: whether one
    // is still due is known only now.
    const bool go = wait_for_quiet(guard);
    const bool settling = settling_;
    due_ = false;
    settling_ = false;
    if (stopping_) break;
    if (!go) {
      idle_.notify_all();
      continue;
    }
    running_ = true;
    guard.unlock();
    auto stats = engine_->reclaim_space();
    // A compaction holds an index of every live entry (over a hundred MiB for the records of a
    // hundred thousand files) and frees it at its end; the allocator would keep those pages for
    // reuse, and an idle client would go on holding them.
    ::malloc_trim(0);
    guard.lock();
    running_ = false;
    ++runs_;
    if (stats) {
      last_ = *stats;
      if (!settling && stats->caught_up_entries > 0 &&
          static_cast<double>(stats->caught_up_entries) >=
              settle_share_.load() * static_cast<double>(stats->entries_kept)) {
        due_ = true;
        settling_ = true;
      }
    } else if (stopping_) {
      logging::info(kLogTarget, "reclaiming space in the state database stopped: closing");
    } else if (engine_->reclaim_outgrown()) {
      // No fault: the next write that finds a compaction due starts it, going on with what
      // this one copied. A client that lives a few seconds would never see a retry a minute
      // away, and its file would grow on with every run.
      logging::info(kLogTarget, "reclaiming space in the state database stopped: {}",
                    stats.error().display());
    } else {
      retry_after_ = std::chrono::steady_clock::now() + kRetryDelay;
      logging::warn(kLogTarget, "reclaiming space in the state database failed: {}",
                    stats.error().display());
    }
    idle_.notify_all();
  }
  running_ = false;
  idle_.notify_all();
}

}  // namespace zelkon::state

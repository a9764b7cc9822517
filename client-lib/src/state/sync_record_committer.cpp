// SyncRecordCommitter: the batch behind one lock, and its commits beside on a thread of their own.
#include "state/sync_record_committer.h"

#include <utility>

#include "logging/log.h"

namespace zelkon::state {

// Puts one mutex around a SyncRecordBatch and lets a single worker thread store a set of its
// records while other threads go on using the batch. start() moves the waiting records into
// beside_ and wakes the worker, and work() stores them unlocked and marks them ended. The worker
// does not settle them: that falls to a later wait(), commit(), start() or due put(), and beside_
// stays filled until then.
SyncRecordCommitter::SyncRecordCommitter(const StateStore& store, std::string relationship_id,
                                         std::string_view log_target,
                                         std::chrono::milliseconds max_age, std::size_t max_records)
    : log_target_(log_target), batch_(store, std::move(relationship_id), max_age, max_records) {}

SyncRecordCommitter::~SyncRecordCommitter() {
  // Settled first, so that records of a failed store are waiting again when batch_'s destructor
  // makes the last commit.
  wait();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::expected<std::optional<model::FileSyncMeta>, ApiError> SyncRecordCommitter::get(
    std::string_view path) const {
  std::lock_guard lock(mu_);
  return batch_.get(path);
}

std::expected<void, ApiError> SyncRecordCommitter::put(model::FileSyncMeta meta) {
  std::unique_lock lock(mu_);
  // A put that only queues does not wait. With a limit of 2 and nothing waiting after a start, the
  // first put queues and the second waits.
  if (beside_ && batch_.due_on_put()) wait_locked(lock);
  return batch_.put(std::move(meta));
}

std::expected<void, ApiError> SyncRecordCommitter::remove(std::string_view path) {
  std::lock_guard lock(mu_);
  return batch_.remove(path);
}

std::size_t SyncRecordCommitter::waiting() const {
  std::lock_guard lock(mu_);
  return batch_.waiting();
}

std::expected<void, ApiError> SyncRecordCommitter::commit() {
  std::unique_lock lock(mu_);
  wait_locked(lock);
  // The batch's hooks run under mu_ here, so they must not call this object; for a commit beside
  // they run on the worker without it.
  return batch_.commit();
}

bool SyncRecordCommitter::start(BeforeCommit ready, Settled settled) {
  {
    std::lock_guard lock(mu_);
    if (beside_) {
      if (!beside_->ended) return false;
      // Ended but not settled: taken_ must be emptied before the next take, and records of a
      // failed store go along with this one.
      settle_locked();
    }
    // With no records waiting this still counts as a commit: `ready` is skipped, but `settled`
    // runs later.
    beside_.emplace(Beside{batch_.take_waiting(), std::move(ready), std::move(settled)});
    run_ = true;
    if (!worker_.joinable()) worker_ = std::jthread([this] { work(); });
  }
  work_.notify_all();
  return true;
}

void SyncRecordCommitter::wait() {
  std::unique_lock lock(mu_);
  wait_locked(lock);
}

void SyncRecordCommitter::set_before_commit(BeforeCommit before_commit) {
  std::lock_guard lock(mu_);
  batch_.set_before_commit(std::move(before_commit));
}

void SyncRecordCommitter::set_after_commit(AfterCommit after_commit) {
  std::lock_guard lock(mu_);
  batch_.set_after_commit(std::move(after_commit));
}

void SyncRecordCommitter::wait_locked(std::unique_lock<std::mutex>& lock) {
  if (!beside_) return;
  ended_.wait(lock, [&] { return beside_->ended; });
  settle_locked();
}

void SyncRecordCommitter::settle_locked() {
  if (auto settled = batch_.settle_taken(beside_->stored); !settled) {
    logging::warn(log_target_, "failed to store sync records of {}: {}", batch_.relationship_id(),
                  settled.error().text());
  }
  if (beside_->settled) beside_->settled();
  beside_.reset();
}

void SyncRecordCommitter::work() {
  std::unique_lock lock(mu_);
  while (true) {
    work_.wait(lock, [&] { return run_ || stopping_; });
    // run_ decides, not stopping_, so a commit already started is stored before the thread ends.
    if (!run_) return;
    run_ = false;
    // The reference holds without the lock because beside_ is reset only after `ended` is set
    // below.
    Beside& beside = *beside_;
    lock.unlock();
    // store_taken touches nothing of the batch but the store, so the lock stays free for the
    // pass's threads meanwhile.
    auto stored = batch_.store_taken(beside.taken, beside.ready ? &beside.ready : nullptr);
    if (!stored) {
      logging::warn(log_target_, "failed to store sync records of {}: {}", batch_.relationship_id(),
                    stored.error().text());
    }
    lock.lock();
    beside.stored = stored.has_value();
    beside.ended = true;
    ended_.notify_all();
  }
}

}  // namespace zelkon::state

// The sync records of a pass that transfers files, committed beside the transfers.
//
// A batch of records committed by a thread that transfers files held the transfers up for the
// whole commit (the folder syncs that make its files durable, then the database's), a pause
// every couple of thousand files. Here a commit is started on a thread of its own (start) while
// the pass goes on putting and reading records from any of its threads; the records it took
// stay readable until it settles.
//
// One rule keeps the records in order: a put that would commit the batch by itself waits first
// for the commit beside to settle. Stored before the taken records, a record would be
// overwritten by an older one of its path; and a commit beside that failed (a folder sync) must
// fail the put's commit too, which it can only once it has settled. commit() waits the same way,
// so a checkpoint stored after it never runs ahead of a record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "error/api_error.h"
#include "model/state_documents.h"
#include "state/state_store.h"
#include "state/sync_record_batch.h"

namespace zelkon::state {

class SyncRecordCommitter {
 public:
  using BeforeCommit = SyncRecordBatch::BeforeCommit;
  using AfterCommit = SyncRecordBatch::AfterCommit;
  // Runs once a commit beside has settled, on the thread that settled it.
  using Settled = std::function<void()>;

  // Failures of commits beside are logged under `log_target` (the pass's own).
  SyncRecordCommitter(const StateStore& store, std::string relationship_id,
                      std::string_view log_target,
                      std::chrono::milliseconds max_age = SyncRecordBatch::kDefaultMaxAge,
                      std::size_t max_records = SyncRecordBatch::kDefaultMaxRecords);
  // Waits for the commit beside and settles it; the batch then commits what still waits.
  ~SyncRecordCommitter();
  SyncRecordCommitter(const SyncRecordCommitter&) = delete;
  SyncRecordCommitter& operator=(const SyncRecordCommitter&) = delete;

  // The batch's own calls (see SyncRecordBatch), for any thread of the pass.
  std::expected<std::optional<model::FileSyncMeta>, ApiError> get(std::string_view path) const;
  // Waits for the commit beside first when this put commits the batch (the rule above).
  std::expected<void, ApiError> put(model::FileSyncMeta meta);
  std::expected<void, ApiError> remove(std::string_view path);
  std::size_t waiting() const;
  // Settles the commit beside, then commits every waiting record.
  std::expected<void, ApiError> commit();

  // Takes the waiting records and stores them on the committer's thread; returns at once.
  // While the last one has not ended, starts nothing and returns false (the records wait for
  // the next). `ready`, when given, runs on that thread before the store in place of the
  // batch's BeforeCommit; `settled` runs with this object's lock held, so it may not call it.
  bool start(BeforeCommit ready = {}, Settled settled = {});
  // Waits for the commit beside, if one was started, and settles it: its records are dropped,
  // or after a failure wait again behind any record of their paths put since.
  void wait();

  // Set before the first put, as the batch's.
  void set_before_commit(BeforeCommit before_commit);
  void set_after_commit(AfterCommit after_commit);

 private:
  struct Beside {
    SyncRecordBatch::Taken taken;
    BeforeCommit ready;
    Settled settled;
    bool ended = false;
    bool stored = false;
  };

  // Both with mu_ held.
  void wait_locked(std::unique_lock<std::mutex>& lock);
  void settle_locked();
  void work();

  const std::string log_target_;
  // mu_ guards batch_ and everything below; it is held for one call of the batch at a time and
  // never across the store of a commit beside.
  mutable std::mutex mu_;
  std::condition_variable work_;   // a commit beside was started, or the thread is to stop
  std::condition_variable ended_;  // the commit beside has ended
  SyncRecordBatch batch_;
  // From start until it settles. Its records are read by the committer's thread, unlocked,
  // until `ended` is set; nothing else changes them meanwhile.
  std::optional<Beside> beside_;
  bool run_ = false;  // beside_ waits for the committer's thread
  bool stopping_ = false;
  // One thread for every commit of the pass: with a thread started for each, a first pull of
  // 100,000 files held about 10 MiB more once it had ended. Started with the first commit;
  // declared last, so that it is stopped before the rest goes.
  std::jthread worker_;
};

}  // namespace zelkon::state

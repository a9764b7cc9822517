// Batches of entries, commits that move HEAD, and reading HEAD.
#include "engine/kv_stages.h"
#include "engine/log.h"
#include "engine/storage_engine.h"
#include "engine/storage_engine_internals.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kModule = "storage_engine";

// Batches below this size are left to the growth a refused entry starts after the store.
constexpr std::size_t kGrowAheadMinBatch = 1024;

// The innermost SyncLater of this thread, if any.
thread_local StorageEngine::SyncLater* t_sync_later = nullptr;

EngineError change_lost() {
  return EngineError::from_io(IoError::other(
      "the database file could not be synced; the change is lost and the database must be "
      "opened again"));
}

}  // namespace

StorageEngine::Published StorageEngine::published_locked() const {
  return Published{kv_->snapshot(), writer_.header().head_hash, sync_failures_on_this_thread(),
                   failed_syncs_.load()};
}

void StorageEngine::mark_write_failed() {
  failed_syncs_.fetch_add(1);
  if (!write_failed_.exchange(true)) {
    log(LogLevel::kError, kModule,
        "A sync of {} failed: no further change is accepted until the database is opened again",
        path_);
  }
}

Result<void> StorageEngine::stop_if_sync_failed(const Published& before) {
  // A growth's sync beside the change counts as the change's own when it failed before the
  // change's last sync ended; one that fails later is not waited for (see failed_syncs_).
  const bool own = sync_failures_on_this_thread() != before.sync_failures;
  if (!own && failed_syncs_.load() == before.failed_syncs) return {};
  if (own) mark_write_failed();
  // Readers no longer see the change: its entries and HEAD may never have reached the disk.
  if (before.index) snapshot_cell_->store(before.index);
  writer_.restore_head(before.head);
  return fail(change_lost());
}

Result<void> StorageEngine::sync_beside_changes(int fd) {
  auto synced = fdatasync_fd(fd);
  if (!synced) mark_write_failed();
  return synced;
}

Result<void> StorageEngine::refuse_after_failed_sync() const {
  if (!write_failed_.load()) return {};
  return fail(EngineError::from_io(IoError::other(
      "an earlier sync of the database file failed; no change is accepted until the database "
      "is opened again")));
}

void StorageEngine::grow_for_batch(std::size_t incoming) {
  if (incoming < kGrowAheadMinBatch) return;
  std::optional<std::uint8_t> target;
  {
    std::lock_guard kv_guard(kv_lock_);
    // Keys fall into pages unevenly: at half the capacity a full page is still rare, so the
    // block is grown to keep the batch's keys below that.
    const std::uint64_t expected = kv_->entry_count() + incoming;
    const std::uint8_t needed = stage_for_entry_count(2 * expected, kv_->digest_length());
    if (needed > kv_->stage()) target = needed;
  }
  expand_after_store(target, true);
}

Result<std::vector<std::uint64_t>> StorageEngine::write_batch_locked(const TypedEntryList& batch,
                                                                     const ByteSpan* commit_head,
                                                                     bool* committed) {
  // Pages are written only at checkpoints, which never name an uncommitted batch: a buffer
  // this batch would take past its bound is flushed before the batch is appended.
  if (!batch_open_ && !kv_->pages_frozen() && kv_->write_buffer_len() > 0 &&
      kv_->write_buffer_len() + batch.size() > kv_->flush_bound()) {
    if (auto r = checkpoint_locked(writer_.header().head_hash, true); !r) return fail(r.error());
  }
  if (!kv_->pages_frozen() &&
      kv_->write_buffer_len() + batch.size() >= DiskKVStore::kBatchFlushThreshold) {
    // The buffer will flush inside this batch, writing pages that name entries of a batch no
    // commit closed yet: until the commit's checkpoint, an open must rebuild the index.
    FileHeader unsure = writer_.header();
    unsure.hot_tail_offset = 0;
    if (auto r = writer_.update_header_synced(unsure); !r) return fail(r.error());
  }
  // A commit whose entries go into the buffer without a flush (which alone can fail after the
  // append) writes its commit entry with the batch: one write instead of a batch write, a read
  // of it back for the CRC and the commit entry's own write.
  const bool commit_inline =
      commit_head != nullptr && writer_.can_commit_unsynced() &&
      kv_->write_buffer_len() + batch.size() < DiskKVStore::kBatchFlushThreshold;
  if (committed != nullptr) *committed = false;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> placed;
  placed.reserve(batch.size());
  auto appended = commit_inline ? writer_.append_batch_and_commit(batch, placed, *commit_head)
                                : writer_.append_batch(batch, placed);
  if (appended && commit_inline) *committed = true;
  kv_->hot_tail_offset = std::max(kv_->hot_tail_offset, writer_.append_offset());
  if (!appended) {
    marks_for_commit_.clear();
    return fail(appended.error());
  }
  apply_marks_for_commit();
  std::vector<KvEntry> entries;
  entries.reserve(batch.size());
  std::vector<std::uint64_t> offsets;
  offsets.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& e = batch.entries[i];
    entries.push_back(KvEntry{e.key, placed[i].first, placed[i].second, e.type_code});
    snapshot_keys_.note(e.type_code, e.key);
    if (e.entry_type == static_cast<std::uint8_t>(EntryType::kDeletionRecord)) {
      note_deletion_record(e.value);
    }
    offsets.push_back(placed[i].first);
  }
  if (auto r = kv_->insert_batch(std::move(entries)); !r) return fail(r.error());
  return offsets;
}

Result<std::vector<std::uint64_t>> StorageEngine::store_entries_batch(TypedEntryList batch) {
  if (batch.empty()) return std::vector<std::uint64_t>{};
  grow_for_batch(batch.size());
  std::optional<std::uint8_t> target;
  std::vector<std::uint64_t> offsets;
  {
    std::unique_lock writer_guard(writer_lock_);
    std::lock_guard kv_guard(kv_lock_);
    if (auto r = refuse_after_failed_sync(); !r) return fail(r.error());
    const Published before = published_locked();
    auto written = write_batch_locked(batch);
    if (auto r = stop_if_sync_failed(before); !r) return fail(r.error());
    if (!written) return written;
    batch_open_ = true;
    offsets = std::move(*written);
    EngineCounters::set(counters_.load()->write_buffer_len, kv_->write_buffer_len());
    target = std::exchange(kv_->pending_target_stage, std::nullopt);
  }
  expand_after_store(target);
  return offsets;
}

Result<std::vector<std::uint64_t>> StorageEngine::commit_batch(TypedEntryList batch,
                                                               ByteSpan head) {
  if (batch.empty()) {
    if (auto r = set_head_hash(head); !r) return fail(r.error());
    return std::vector<std::uint64_t>{};
  }
  grow_for_batch(batch.size());
  std::optional<std::uint8_t> target;
  std::vector<std::uint64_t> offsets;
  {
    std::unique_lock writer_guard(writer_lock_);
    std::lock_guard kv_guard(kv_lock_);
    if (auto r = refuse_after_failed_sync(); !r) return fail(r.error());
    const Published before = published_locked();
    bool committed = false;
    SyncLater* later =
        t_sync_later != nullptr && &t_sync_later->engine_ == this ? t_sync_later : nullptr;
    bool sync_owed = false;
    auto written = write_batch_locked(batch, &head, &committed);
    auto done = written ? commit_locked(head, committed, later != nullptr ? &sync_owed : nullptr)
                        : Result<void>(fail(written.error()));
    if (auto r = stop_if_sync_failed(before); !r) return fail(r.error());
    if (!done) return fail(done.error());
    if (sync_owed) owe_sync_locked(*later, before);
    offsets = std::move(*written);
    EngineCounters::set(counters_.load()->write_buffer_len, kv_->write_buffer_len());
    target = std::exchange(kv_->pending_target_stage, std::nullopt);
  }
  expand_after_store(target);
  return offsets;
}

Result<void> StorageEngine::commit_locked(ByteSpan head, bool entry_written, bool* sync_owed) {
  // A commit entry closes the commit in the log, so that one sync makes it durable: no header
  // names it, and the next open finds it by rolling forward from the last checkpoint's log
  // end and replays its entries into the write buffer. The pages and the hot tail wait for a
  // checkpoint (when the buffer is full, or the chain of commit entries cannot be trusted).
  const bool unsynced = entry_written || writer_.can_commit_unsynced();
  batch_open_ = false;
  if (unsynced) {
    if (!entry_written) {
      if (auto r = writer_.append_commit_entry(head); !r) return r;
    }
    kv_->hot_tail_offset = writer_.append_offset();
    if (!checkpoint_due_locked(true)) {
      if (sync_owed != nullptr) {
        *sync_owed = true;
        return {};
      }
      if (auto r = writer_.sync(); !r) {
        writer_.note_sync_failed();
        return r;
      }
      return {};
    }
  }
  // The checkpoint syncs the log before its first page and header write.
  return checkpoint_locked(head, true);
}

StorageEngine::SyncLater::SyncLater(StorageEngine& engine)
    : engine_(engine), outer_(std::exchange(t_sync_later, this)) {}

StorageEngine::SyncLater::~SyncLater() {
  t_sync_later = outer_;
  if (owed_) (void)engine_.sync_owed(*this);
}

Result<void> StorageEngine::SyncLater::wait() {
  if (!owed_) return {};
  return engine_.sync_owed(*this);
}

void StorageEngine::owe_sync_locked(SyncLater& scope, const Published& before) {
  const std::uint64_t end = writer_.append_offset();
  auto file = writer_.synced_end();
  if (!scope.owed_) {
    scope.owed_ = true;
    scope.failed_before_ = before.failed_syncs;
  }
  scope.end_ = end;
  scope.file_ = file;
  std::lock_guard sync_guard(sync_lock_);
  // Those a sync under the lock covered meanwhile need no more waiting for.
  const std::uint64_t synced = file->load(std::memory_order_acquire);
  while (!owed_syncs_.empty() && owed_syncs_.front().end <= synced) owed_syncs_.pop_front();
  owed_syncs_.push_back(OwedSync{end, std::move(file), before.index, before.head});
}

Result<void> StorageEngine::sync_owed(SyncLater& scope) {
  scope.owed_ = false;
  std::unique_lock sync_guard(sync_lock_);
  for (;;) {
    // A failed sync ends every wait: the handle writes nothing more.
    if (failed_syncs_.load() != scope.failed_before_) break;
    const std::shared_ptr<const ReadPath> path = read_path_.load();
    // A compaction's swap took the commits over into its synced copy.
    const bool swapped = path != nullptr && path->synced_end != scope.file_;
    if (swapped || scope.file_->load(std::memory_order_acquire) >= scope.end_) break;
    if (syncing_owed_) {
      sync_ended_.wait(sync_guard);
      continue;
    }
    // This thread syncs for every commit noted so far; those noted while it syncs wait for
    // the next one.
    syncing_owed_ = true;
    std::uint64_t target = scope.end_;
    for (const OwedSync& owed : owed_syncs_) {
      if (owed.file == scope.file_) target = std::max(target, owed.end);
    }
    sync_guard.unlock();
    Result<void> synced;
    if (path != nullptr) {
      synced = fdatasync_fd(path->fd.get());
    } else {
      // No handle of its own to sync through (it could not be opened): the writer's, which
      // a compaction's swap may close unless it is held.
      std::shared_lock writer_guard(writer_lock_);
      synced = writer_.synced_end() == scope.file_ ? fdatasync_fd(writer_.fd()) : Result<void>{};
    }
    if (!synced) {
      // As for a commit's own sync: readers get back what they saw before the first commit
      // the sync was to cover, and no change is accepted any more.
      mark_write_failed();
      std::unique_lock writer_guard(writer_lock_);
      std::lock_guard kv_guard(kv_lock_);
      sync_guard.lock();
      if (!owed_syncs_.empty() && owed_syncs_.front().file == writer_.synced_end()) {
        if (owed_syncs_.front().index) snapshot_cell_->store(owed_syncs_.front().index);
        writer_.restore_head(owed_syncs_.front().head);
      }
      writer_.note_sync_failed();
      owed_syncs_.clear();
      syncing_owed_ = false;
      sync_ended_.notify_all();
      break;
    }
    sync_guard.lock();
    syncing_owed_ = false;
    // Moved on only: a commit's own sync under the lock may have gone further meanwhile.
    std::uint64_t now = scope.file_->load(std::memory_order_acquire);
    while (now < target && !scope.file_->compare_exchange_weak(now, target)) {
    }
    while (!owed_syncs_.empty() && owed_syncs_.front().file == scope.file_ &&
           owed_syncs_.front().end <= target) {
      owed_syncs_.pop_front();
    }
    sync_ended_.notify_all();
  }
  sync_guard.unlock();
  if (failed_syncs_.load() == scope.failed_before_) return {};
  return fail(change_lost());
}

Result<void> StorageEngine::set_head_hash(ByteSpan head) {
  std::unique_lock writer_guard(writer_lock_);
  std::lock_guard kv_guard(kv_lock_);
  if (auto r = refuse_after_failed_sync(); !r) return r;
  const Published before = published_locked();
  auto done = commit_locked(head);
  if (auto r = stop_if_sync_failed(before); !r) return r;
  return done;
}

Result<Bytes> StorageEngine::head_hash() const {
  std::shared_lock writer_guard(writer_lock_);
  return writer_.header().head_hash;
}

}  // namespace zelkon::engine

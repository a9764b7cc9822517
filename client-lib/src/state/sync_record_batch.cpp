// SyncRecordBatch: waiting records, the commit limits and the reads that see waiting records.
#include "state/sync_record_batch.h"

#include <vector>

#include "logging/log.h"
#include "state/sync_records.h"

namespace zelkon::state {

// Gathers records in memory by path and hands them to the store many at a time. put() fills
// waiting_, and commit() writes it out on the calling thread. The other way out is take_waiting(),
// store_taken() and settle_taken(), called in that order, with the records kept in taken_ in
// between. Nothing here locks, so a caller with several threads has to bring its own lock.
SyncRecordBatch::SyncRecordBatch(const StateStore& store, std::string relationship_id,
                                 std::chrono::milliseconds max_age, std::size_t max_records)
    : store_(store),
      relationship_id_(std::move(relationship_id)),
      max_age_(max_age),
      max_records_(max_records) {}

SyncRecordBatch::~SyncRecordBatch() {
  if (auto committed = commit(); !committed) {
    logging::warn(kLogTarget, "failed to store {} sync records of {}: {}", waiting_.size(),
                  relationship_id_, committed.error().text());
  }
}

std::expected<std::optional<model::FileSyncMeta>, ApiError> SyncRecordBatch::get(
    std::string_view path) const {
  const std::string key(path);
  auto found = waiting_.find(key);
  // waiting_ is searched first because a record put since the take is newer than the taken one of
  // its path.
  if (found == waiting_.end()) found = taken_.find(key);
  if (found != waiting_.end() && found != taken_.end()) {
    if (auto ok = check_relationship_id(relationship_id_); !ok) return std::unexpected(ok.error());
    return std::optional<model::FileSyncMeta>(found->second);
  }
  return get_file_sync_meta(store_, relationship_id_, path);
}

std::expected<void, ApiError> SyncRecordBatch::put(model::FileSyncMeta meta) {
  if (auto ok = check_relationship_id(relationship_id_); !ok) return std::unexpected(ok.error());
  // Decided as due_on_put() tells a caller beforehand, so that the two never disagree.
  const bool due = due_on_put();
  // Only a put into an empty batch starts the clock; later puts, replacements included, leave it
  // alone.
  if (waiting_.empty()) oldest_ = std::chrono::steady_clock::now();
  std::string path = meta.path;
  waiting_.insert_or_assign(std::move(path), std::move(meta));
  if (due) return commit();
  return {};
}

bool SyncRecordBatch::due_on_put() const {
  // Counts the put as a new path even when it replaces one: with a limit of 3 and two waiting,
  // replacing either commits just those two.
  if (waiting_.size() + 1 >= max_records_) return true;
  // The first record waiting starts the age: only a limit of no age commits it at once.
  if (waiting_.empty()) return max_age_.count() <= 0;
  return std::chrono::steady_clock::now() - oldest_ >= max_age_;
}

std::expected<void, ApiError> SyncRecordBatch::remove(std::string_view path) {
  waiting_.erase(std::string(path));
  // store_taken() works from its own copy, so erasing here cannot stop the write; the path is
  // noted for settle_taken() to delete again.
  if (taken_.erase(std::string(path)) != 0) removed_while_taken_.emplace_back(path);
  return delete_file_sync_meta(store_, relationship_id_, path);
}

std::expected<void, ApiError> SyncRecordBatch::commit() {
  if (waiting_.empty()) return {};
  if (before_commit_) {
    if (auto ready = before_commit_(); !ready) return ready;
  }
  // Moved out rather than copied: a batch's records are a few MiB, held through the commit.
  std::vector<model::FileSyncMeta> records;
  records.reserve(waiting_.size());
  for (auto& [path, meta] : waiting_) records.push_back(std::move(meta));
  auto stored = put_file_sync_metas(store_, relationship_id_, records);
  if (!stored) {
    // waiting_ has not changed since the loop above, so it iterates in the same order and each
    // record returns to its own path.
    std::size_t i = 0;
    for (auto& [path, meta] : waiting_) meta = std::move(records[i++]);
    return stored;
  }
  waiting_.clear();
  if (after_commit_) after_commit_(records.size());
  return {};
}

SyncRecordBatch::Taken SyncRecordBatch::take_waiting() {
  Taken taken;
  taken.records.reserve(waiting_.size());
  // Copied, since remove() may erase from taken_ while store_taken() is still reading this list.
  for (auto& [path, meta] : waiting_) taken.records.push_back(meta);
  taken_.merge(waiting_);
  waiting_.clear();
  return taken;
}

std::expected<void, ApiError> SyncRecordBatch::store_taken(const Taken& taken,
                                                          const BeforeCommit* ready) const {
  if (taken.records.empty()) return {};
  const BeforeCommit& before = ready != nullptr ? *ready : before_commit_;
  if (before) {
    if (auto made = before(); !made) return made;
  }
  auto stored = put_file_sync_metas(store_, relationship_id_, taken.records);
  if (stored && after_commit_) after_commit_(taken.records.size());
  return stored;
}

std::expected<void, ApiError> SyncRecordBatch::settle_taken(bool stored) {
  if (!stored) {
    // Returning records start a new age, unless a put since the take has already started one.
    if (!taken_.empty() && waiting_.empty()) oldest_ = std::chrono::steady_clock::now();
    // Records queued since the take are newer: merge keeps them.
    waiting_.merge(taken_);
  }
  taken_.clear();
  std::vector<std::string> removed = std::move(removed_while_taken_);
  removed_while_taken_.clear();
  // remove() took these paths out of taken_, so the merge did not bring them back.
  if (!stored) return {};
  for (const auto& path : removed) {
    if (waiting_.contains(path)) continue;  // queued again since: that record stands
    if (auto deleted = delete_file_sync_meta(store_, relationship_id_, path); !deleted) {
      return deleted;
    }
  }
  return {};
}

}  // namespace zelkon::state

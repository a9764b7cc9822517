// The file sync records of one pass, stored in batches instead of one commit per record.
//
// A pass stores a record per file it transfers; one commit (and one directory-tree update) per
// record made the state database the slowest part of a first sync. Records wait here and are
// committed together: when the oldest has waited `max_age`, when `max_records` wait, before the
// pass stores its checkpoint (commit()), and at the end of the pass. A kill therefore loses at
// most the records of one unfinished batch, whose files the next pass finds unchanged by
// content.
//
// The limits are set by what a commit rewrites: records are named by the digest of their path,
// so a batch lands all over the records folder's tree, and once the folder holds more records
// than a batch, each commit writes a new copy of most of its leaves (about 2 KiB per record of
// the batch). The file grows by those copies until a compaction: batches of 4,096 records or
// 2 s made a first sync of 100,000 files write the tree over twenty times (60 or more for a
// pull, whose batches are cut by their age), well over a KiB per record. Larger batches write
// it fewer times, but a commit holds its whole batch at once (the records' documents, the
// engine's entries for them and the rewritten nodes): at 8,192 records that was about 40 MB,
// the peak of a 100,000-file first sync. Batches of 2,048 hold a quarter of it; the file then
// reaches about 255 MB before the compaction that follows the pass instead of 180 MB (about
// 200 MB after it either way).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/api_error.h"
#include "model/state_documents.h"
#include "state/state_store.h"

namespace zelkon::state {

class SyncRecordBatch {
 public:
  static constexpr std::chrono::milliseconds kDefaultMaxAge{10'000};
  static constexpr std::size_t kDefaultMaxRecords = 2048;

  SyncRecordBatch(const StateStore& store, std::string relationship_id,
                  std::chrono::milliseconds max_age = kDefaultMaxAge,
                  std::size_t max_records = kDefaultMaxRecords);
  // Commits what still waits; a failure is logged (the records are lost as by a kill).
  ~SyncRecordBatch();
  SyncRecordBatch(const SyncRecordBatch&) = delete;
  SyncRecordBatch& operator=(const SyncRecordBatch&) = delete;

  // The record of `path`: a waiting one first, else the stored one.
  std::expected<std::optional<model::FileSyncMeta>, ApiError> get(std::string_view path) const;
  // Queues the record (replacing a waiting one of its path) and commits when a limit is reached.
  // An error is the failed commit's; the records keep waiting for the next one.
  std::expected<void, ApiError> put(model::FileSyncMeta meta);
  // Deletes the record of `path` at once; a waiting one is dropped first.
  std::expected<void, ApiError> remove(std::string_view path);
  // Commits every waiting record in one batch.
  std::expected<void, ApiError> commit();

  std::size_t waiting() const { return waiting_.size(); }
  const std::string& relationship_id() const { return relationship_id_; }
  // Whether a put now commits: a limit is reached with it (counting it as a new record).
  bool due_on_put() const;

  // A commit made while another thread goes on queuing records, in three steps: take_waiting
  // sets the waiting records aside (get still finds them), store_taken commits them (it touches
  // nothing of this object but the store, so the caller holds no lock of its own across it),
  // and settle_taken drops them, or after a failed store, lets them wait again behind any record
  // of their paths queued since. A record removed meanwhile is deleted again once the store has
  // run: the store may have written it back. One such commit at a time. `ready`, when given,
  // runs in place of the batch's BeforeCommit: a caller whose thread goes on adding to what that
  // makes durable hands the store what the taken records need apart.
  struct Taken {
    std::vector<model::FileSyncMeta> records;
  };
  using BeforeCommit = std::function<std::expected<void, ApiError>()>;
  Taken take_waiting();
  std::expected<void, ApiError> store_taken(const Taken& taken,
                                            const BeforeCommit* ready = nullptr) const;
  std::expected<void, ApiError> settle_taken(bool stored);

  // Runs before every commit of waiting records, so that what they describe is made durable
  // first (a pull's renames reach the disk before a record calls the file synced). Its error
  // fails that commit and the records keep waiting.
  void set_before_commit(BeforeCommit before_commit) { before_commit_ = std::move(before_commit); }
  // Runs after every commit of waiting records that stored them, with their count.
  using AfterCommit = std::function<void(std::size_t records)>;
  void set_after_commit(AfterCommit after_commit) { after_commit_ = std::move(after_commit); }

 private:
  const StateStore& store_;
  std::string relationship_id_;
  std::chrono::milliseconds max_age_;
  std::size_t max_records_;
  std::unordered_map<std::string, model::FileSyncMeta> waiting_;
  // Set aside by take_waiting until settle_taken, by path.
  std::unordered_map<std::string, model::FileSyncMeta> taken_;
  std::vector<std::string> removed_while_taken_;
  std::chrono::steady_clock::time_point oldest_{};
  BeforeCommit before_commit_;
  AfterCommit after_commit_;
};

}  // namespace zelkon::state

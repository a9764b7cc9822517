// StorageEngine: the handle of one open database (log, key-value index, free gaps, counters).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/append_writer.h"
#include "engine/binary_utils.h"
#include "engine/database_lock.h"
#include "engine/disk_kv_store.h"
#include "engine/engine_counters.h"
#include "engine/engine_error.h"
#include "engine/file_io.h"
#include "engine/log_entry.h"
#include "engine/reclaim.h"
#include "engine/snapshot_keys.h"
#include "engine/tree_mutex.h"
#include "engine/void_map.h"
#include "engine/writer_lock.h"

namespace zelkon::engine {

struct KvCensus;
struct KvGrowthPlan;
struct KvLayoutJob;
struct KvZoneEntry;

// Shared by reference counting; dropping the last reference shuts the database down.
//
// Locks, always taken in this order when several are needed: `writer_lock_` (over `writer_`
// and its header), then `kv_lock_` (over `kv_`), then `voids_lock_` (over `voids_`). The
// directory cache's lock is always taken alone. Readers by hash take no KV lock: they load
// the published index snapshot from `snapshot_cell_` and hold the writer lock shared while
// reading the log; while a change holds it, a read of an entry already synced goes beside it
// through `read_path_` (see read_beside_writer()), and `layout_changes_` tells it when entries
// moved under it. Only the index rebuild during open takes the writer lock inside the KV
// lock, before the engine is shared. A compaction, which takes the writer lock shared in many
// short holds, takes each through writer_lock_.background(): after the writers waiting.
class StorageEngine {
 public:
  static Result<std::shared_ptr<StorageEngine>> create(const std::string& path);
  // Opens an existing database; a patch export is refused after a full open and shutdown.
  static Result<std::shared_ptr<StorageEngine>> open(const std::string& path);

  ~StorageEngine();
  StorageEngine(const StorageEngine&) = delete;
  StorageEngine& operator=(const StorageEngine&) = delete;

  // Single entries.
  Result<std::uint64_t> store_entry(std::uint8_t entry_type, ByteSpan key, ByteSpan value,
                                    std::uint8_t flags, std::uint8_t compression);
  Result<std::uint64_t> store_entry_flagged(std::uint8_t entry_type, ByteSpan key, ByteSpan value,
                                            std::uint8_t kv_flags);
  Result<void> mark_deleted(ByteSpan hash);
  // The same for an operation that commits a batch right after (a delete): the mark is set by
  // that commit, after any checkpoint it takes ahead of its entries (which would otherwise make
  // the mark durable ahead of the deletion record that brings it back), and readers see it
  // with the commit. The operation calls publish_index() when it ends without that commit.
  Result<void> mark_deleted_for_commit(ByteSpan hash);
  void publish_index();

  // Reads by key hash; none when the index does not hold the hash. The entry found must
  // carry the hash as its key, or the read fails as a corrupt entry.
  Result<std::optional<Entry>> get_entry(ByteSpan hash) const;
  Result<std::optional<Entry>> get_entry_value(ByteSpan hash) const;
  Result<std::optional<Entry>> get_entry_value_including_deleted(ByteSpan hash) const;
  Result<std::optional<Entry>> read_entry_including_deleted(ByteSpan hash) const;
  bool has_entry(ByteSpan hash) const;
  bool is_entry_deleted(ByteSpan hash) const;
  // (hash, value) of every live entry of an index type code; unreadable entries are skipped.
  // Snapshot entries are found through the keys noted in memory; any other type by a scan of
  // every index page.
  Result<std::vector<std::pair<Bytes, Bytes>>> entries_by_type(std::uint8_t type_code) const;

  // The bracket of one file-level operation: the hot tail is written when it closes.
  void begin_transaction();
  void flush_hot_buffer();

  std::optional<Bytes> dir_cache_get(ByteSpan key) const;
  void dir_cache_put(Bytes key, Bytes value);

  // Batches, commits and HEAD.
  Result<std::vector<std::uint64_t>> store_entries_batch(TypedEntryList batch);
  Result<std::vector<std::uint64_t>> commit_batch(TypedEntryList batch, ByteSpan head);

  // While one lives, the commits its thread makes through commit_batch() end without their
  // sync, which wait() runs once the caller has let the tree lock go: the next tree change
  // then takes the lock while the disk writes, instead of after. A sync covers every commit
  // appended before it began, so the commits of several threads share one, and wait()
  // returns once one that covers this thread's commits has ended (or failed: the change is
  // then lost and the handle stops writing, as for a sync under the lock). Nothing is
  // acknowledged before its sync: a caller reports success only after wait() succeeded.
  // Readers see such a commit as soon as its locks are let go, as they do the entries of an
  // open batch.
  class SyncLater {
   public:
    explicit SyncLater(StorageEngine& engine);
    // Waits when wait() was not called (a change that failed on its way out).
    ~SyncLater();
    SyncLater(const SyncLater&) = delete;
    SyncLater& operator=(const SyncLater&) = delete;
    Result<void> wait();

   private:
    friend class StorageEngine;
    StorageEngine& engine_;
    SyncLater* outer_;
    bool owed_ = false;
    std::uint64_t end_ = 0;
    // The file the commits went to (see owed_syncs_), and failed_syncs_ before the first.
    std::shared_ptr<std::atomic<std::uint64_t>> file_;
    std::uint64_t failed_before_ = 0;
  };
  Result<void> set_head_hash(ByteSpan head);
  Result<Bytes> head_hash() const;

  // The online growth of the key-value block to `target_stage`, run with no lock held after a
  // store that took a pending target stage. Defined with the block growth.
  Result<void> expand_kv_online(std::uint8_t target_stage);
  // Grows the block ahead of a batch of about `incoming` entries that would fill its pages:
  // growth waits for a page to refuse an entry, and inside one batch every later flush would
  // then rewrite all the refused entries again, making a large batch quadratic. A tree change
  // calls it before it takes the tree lock, as a growth asked for under that lock waits until
  // the lock is let go.
  void grow_for_batch(std::size_t incoming);

  // Copies the void map into the index's hot-tail list and the counters.
  void publish_void_state();

  // Reclamation (reclaim.cpp): copies what HEAD's tree, every snapshot's tree, every key a
  // conflict record names and every entry under a path still need into a new file, which
  // replaces the database by a rename; the handle moves over to it. Reads and stores go on
  // while it marks and copies; tree changes wait only for its last catch-up and the swap.
  // One at a time.
  Result<ReclaimStats> reclaim_space();
  // The owner is closing the database: a reclamation under way stops at its next step (its
  // new file removed, the database as it was) and none runs any more.
  void stop_reclaiming() { reclaim_stop_.store(true); }
  bool reclaim_stopping() const { return reclaim_stop_.load(); }
  // Whether the last reclamation failed only because the index block grew under each of its
  // runs: no fault, and the next may start soon (what it copied is gone on with).
  bool reclaim_outgrown() const { return reclaim_outgrown_.load(); }
  // A tree change of about `entries` entries, before it takes the tree lock: a large one waits
  // while a compaction holds large ones back (see batches_held_), at most about a second.
  void wait_while_batches_held(std::size_t entries);
  // Tests: the changes waiting there now.
  int batches_held_back() const;
  // Whether the file has grown to `growth_factor` times its size after the last reclamation
  // (kept in the header across opens; none known counts as 0) and is at least
  // `minimum_bytes` long.
  bool reclaim_due(std::uint64_t minimum_bytes, double growth_factor) const;
  // Counts reclamations of this handle. A store that found a chunk present and skipped
  // writing it checks, once it holds the tree lock, that no reclamation ran meanwhile, or
  // checks the chunk again: the reclamation may have dropped it as unreachable.
  std::uint64_t reclaim_generation() const { return reclaim_generation_.load(); }

  // A sync of the database file failed on this handle: see write_failed_.
  bool write_failed() const { return write_failed_.load(); }

  std::shared_ptr<EngineCounters> counters() const { return counters_.load(); }
  // Held by every change of the directory tree of this database (see lock_tree()).
  TreeMutex& tree_mutex() const { return tree_mutex_; }
  std::uint16_t hash_algorithm() const { return hash_algorithm_; }
  const std::string& path() const { return path_; }
  // A copy of the in-memory file header.
  FileHeader header() const;
  // The current index snapshot (lock-free).
  std::shared_ptr<const KvSnapshot> snapshot() const { return snapshot_cell_->load(); }
  // The free gaps known now, in offset order.
  std::vector<Void> voids() const;

 private:
  struct OpenState;  // what the open sequence learned before the handle exists

  StorageEngine(std::string path, AppendWriter writer, std::unique_ptr<DiskKVStore> kv,
                std::shared_ptr<KvSnapshotCell> cell, VoidMap voids, UniqueFd lock_file,
                DatabaseLock file_lock);

  static Result<std::shared_ptr<StorageEngine>> open_internal(const std::string& path);
  // Opens with the database's locks already held by the caller.
  static Result<std::shared_ptr<StorageEngine>> open_internal(const std::string& path,
                                                              UniqueFd lock,
                                                              DatabaseLock file_lock);
  // Writes a complete empty database (header, stage-0 index block, hot tail) at `path`.
  static Result<void> write_new_database(const std::string& path);
  void shutdown();
  Result<void> mark_deleted_as(ByteSpan hash, bool publish);
  Result<void> mark_deleted_locked(ByteSpan hash, bool publish);
  // The marks mark_deleted_for_commit() noted, set by the next batch written (kv_lock_ held).
  void apply_marks_for_commit();
  std::vector<Bytes> marks_for_commit_;

  // Dirty startup: a new index from a full log scan, and the gaps between its entries.
  Result<void> rebuild_kv();
  Result<void> recover_voids();
  // True when every gap from the hot tail lies inside the log and clear of indexed entries.
  bool voids_consistent_with_index();

  Result<std::optional<Entry>> read_by_hash(ByteSpan hash, bool include_deleted, bool verify,
                                            bool log_failure) const;
  // A read by hash while a change holds the writer lock (most often for its sync): the entry
  // the published index names, read through read_path_, when its bytes lie below the synced
  // end, read whole with the key and digest asked for, and no swap of the block or the file
  // began or ended meanwhile; none when any of that fails, and the caller reads under the lock.
  std::optional<Entry> read_beside_writer(ByteSpan hash, bool include_deleted, bool verify) const;
  // Opens read_path_ on the file the handle now writes; both locks held (or none shared yet).
  void open_read_path();
  // The growth (kv_expand_online.cpp): with `wait`, after a growth under way; without, none
  // when one is under way (it leaves what the pages refused buffered for that one).
  Result<void> grow_block(std::uint8_t target_stage, bool wait);
  // Its first part, both locks held: the journal, the rest of the zone from `walked` on, and the
  // room behind the log for the copy.
  Result<void> begin_growth_locked(std::uint8_t target_stage, KvGrowthPlan& plan,
                                   std::vector<KvZoneEntry>& zone, std::uint64_t walked);
  // Its third part, both locks held, once the zone's copy is synced: the front void, the final
  // header, and the index taken into memory (`live`, moved entries at their new offsets) while
  // the returned job lays out the new pages with no lock held; `voided` are the zone's entries
  // the copy made voids.
  Result<std::unique_ptr<KvLayoutJob>> swap_block_locked(std::uint8_t target_stage,
                                                         const KvGrowthPlan& plan,
                                                         std::span<const std::uint64_t> voided,
                                                         std::shared_ptr<const KvRun> live);
  // Its last part, both locks held, once the job's pages are synced: readers are given them, and
  // a checkpoint keeps the index beside them.
  Result<void> install_layout_locked(KvLayoutJob& job);
  // Runs a requested growth after a store, unless one is under way; failures are logged,
  // never returned. With `wait`, after the one under way. On a thread that holds the tree
  // lock, the growth is put off until that thread lets the lock go (see put_off_growth_).
  void expand_after_store(std::optional<std::uint8_t> target, bool wait = false);
  // Runs the growth put off under the tree lock, if any; the tree lock is free.
  void run_put_off_growth();
  // Makes everything appended so far durable with HEAD `head`: one sync and an unsynced
  // header when the log can be rolled forward to it, else a synced header. Both locks held.
  // `entry_written`: write_batch_locked() already wrote the commit entry with the batch.
  // With `sync_owed`, a commit that needs only its sync leaves it to the caller and says so.
  Result<void> commit_locked(ByteSpan head, bool entry_written = false, bool* sync_owed = nullptr);
  // Checkpoints (checkpoint.cpp), both locks held: whether the next commit (or, with
  // `at_commit` false, a single store) must be one, and the checkpoint itself: the write
  // buffer flushed to the pages, the hot tail written at the log end and, with `keep_entry`,
  // kept in a checkpoint entry before it, then a synced header naming HEAD `head`.
  // While a growth holds the pages frozen, a checkpoint keeps only the log and HEAD. Without
  // `flush`, the buffered entries go to the hot tail only.
  bool checkpoint_due_locked(bool at_commit) const;
  Result<void> checkpoint_locked(ByteSpan head, bool keep_entry, bool flush = true);
  // After a single store: a checkpoint when one is due and no batch waits for its commit.
  Result<void> checkpoint_if_due_locked();
  // A deletion record was appended: the deleted bits its replay sets need no checkpoint.
  void note_deletion_record(ByteSpan value);
  // Appends the batch and indexes it; both locks held by the caller. With `commit_head`, the
  // commit entry naming it may be written with the batch; `committed` then says whether it was.
  Result<std::vector<std::uint64_t>> write_batch_locked(const TypedEntryList& batch,
                                                        const ByteSpan* commit_head = nullptr,
                                                        bool* committed = nullptr);
  // From `census` when the open's pass over the index gathered one, else by listing the index.
  void install_counters(KvCensus* census = nullptr);

  // What readers saw before a change: given back to them when a sync of the change fails.
  struct Published;
  // Both locks held.
  Published published_locked() const;
  // A commit that left its sync to `scope`: noted with what readers saw before it. Both
  // locks held.
  void owe_sync_locked(SyncLater& scope, const Published& before);
  // Makes the file durable up to `scope`'s commits: one sync with no lock held, shared by
  // every thread that waits meanwhile.
  Result<void> sync_owed(SyncLater& scope);
  // Called when a change ends, both locks held: when one of its syncs failed, the handle stops
  // writing (see write_failed_), readers get `before` back, and the error says so; else
  // nothing happens.
  Result<void> stop_if_sync_failed(const Published& before);
  // Fails every change once write_failed_ is set.
  Result<void> refuse_after_failed_sync() const;
  // A sync of the database file failed: counts it, sets write_failed_ and says so once.
  void mark_write_failed();
  // A sync of the database file that a growth runs with no lock held, beside changes that may
  // have written and not yet synced their bytes; a failure is marked at once.
  Result<void> sync_beside_changes(int fd);

  std::string path_;

  // Set when a sync of the file failed. Linux may then have dropped the pages it was to write
  // and marked them clean, so the page cache shows bytes the disk never got, and later syncs
  // succeed over them: a commit acknowledged after that may rest on lost bytes. The handle
  // therefore accepts no change and writes nothing more (not even at shutdown) until the
  // database is opened again from what the disk holds.
  std::atomic<bool> write_failed_{false};
  // Failed syncs of the database file, on any thread; read when a change begins and again when
  // its last sync has ended. A sync a growth runs beside the change may lose bytes the change
  // wrote, and the failure may be reported to that sync alone, so the change's own sync then
  // succeeds over lost bytes: a change during which the count moved is not acknowledged. A
  // failure reported only after the change's own sync ended is not waited for: that sync
  // waited for every write-back of the file in flight, and the kernel reports a write-back
  // error to each open file that syncs after it, so it failed itself if the lost pages held
  // any of its bytes.
  std::atomic<std::uint64_t> failed_syncs_{0};

  mutable WriterLock writer_lock_;
  AppendWriter writer_;

  // What a read beside a writer reads through without the writer lock: a handle of the file
  // and how far the writer has synced it. Replaced by a compaction's swap; a reader holding
  // the old one reads the old file, whose bytes the index it loaded with it describes.
  struct ReadPath;
  std::atomic<std::shared_ptr<const ReadPath>> read_path_;
  // Odd while a growth's swap or a compaction's swap changes where entries lie (under the
  // writer lock): a read beside a writer that saw it odd, or changed, is done again under
  // the lock.
  std::atomic<std::uint64_t> layout_changes_{0};
  // Makes layout_changes_ odd for its life.
  struct LayoutChange;

  // The syncs commits left to a SyncLater (sync_owed()), under sync_lock_ (taken after the
  // writer and the KV locks, never before them): each such commit's log end in the file it
  // went to, with what readers saw before it, in log order, until a sync covers it; whether
  // a sync of them runs now. A compaction's swap drops those of the old file, whose copy is
  // synced whole. A commit is covered once the file's synced end (AppendWriter::synced_end(),
  // which also names the file) reaches its log end, or the file is no longer the handle's.
  struct OwedSync {
    std::uint64_t end = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> file;
    std::shared_ptr<const KvSnapshot> index;
    Bytes head;
  };
  std::mutex sync_lock_;
  std::condition_variable sync_ended_;
  std::deque<OwedSync> owed_syncs_;
  bool syncing_owed_ = false;

  mutable std::mutex kv_lock_;
  std::unique_ptr<DiskKVStore> kv_;

  std::shared_ptr<KvSnapshotCell> snapshot_cell_;

  mutable std::shared_mutex voids_lock_;
  VoidMap voids_;

  CountersCell counters_;

  mutable std::shared_mutex dir_cache_lock_;
  std::unordered_map<Bytes, Bytes, KvHashKey, KvHashEqual> dir_cache_;

  // A growth asked for by a thread that holds the tree lock: the largest stage asked for, or
  // 0. A growth copies megabytes of log and lays out the whole block, and every other tree
  // change (a single store of the local API among them) would wait for it behind the lock;
  // put off, it runs on the same thread as soon as the lock is let go, while stores and reads
  // wait only for its short locked parts.
  std::atomic<std::uint8_t> put_off_growth_{0};
  mutable TreeMutex tree_mutex_{[this] { run_put_off_growth(); }};

  // Filled by install_counters(), kept by every store and tombstoning.
  SnapshotKeys snapshot_keys_;

  // Reclamation: one at a time; while `reclaiming_` is set (under kv_lock_) no gap is reused,
  // so new entries lie behind the log's end, and tombstones, which change index
  // entries in place rather than appending, are noted in `deleted_while_reclaiming_` (guarded
  // by kv_lock_) for its catch-up.
  std::mutex reclaim_mutex_;
  std::atomic<bool> reclaiming_{false};
  std::vector<Bytes> deleted_while_reclaiming_;
  std::atomic<std::uint64_t> reclaim_generation_{0};
  std::atomic<std::uint64_t> size_after_reclaim_{0};
  std::atomic<bool> reclaim_stop_{false};
  std::atomic<bool> reclaim_outgrown_{false};
  // Set by a compaction whose rounds beside the writers did not catch up with them (batches
  // wrote as fast as it copied): large batches wait while it takes one more round, so that
  // the round under the tree lock, which every tree change waits for, copies little. Small
  // changes (a single store) go on beside it.
  mutable std::mutex batches_held_lock_;
  std::condition_variable batches_released_;
  bool batches_held_ = false;
  int batches_waiting_ = 0;
  // Counts growths of the index block (written under the writer lock). A growth moves log
  // entries that a reclamation may have read by place: it starts again.
  std::atomic<std::uint64_t> kv_growths_{0};
  // One growth at a time; held for the whole growth, also while it copies with no other lock.
  std::mutex growth_mutex_;
  // Set (under kv_lock_) while a growth walks and copies the start of the log or lays out the
  // new block with no lock held: no gap is reused, so nothing is written below the log's end,
  // and no reclamation swaps the file.
  std::atomic<bool> growing_{false};
  friend class ReclaimRun;

  // Entries stored by store_entries_batch() wait for a commit (writer lock): no checkpoint
  // may name them before it.
  bool batch_open_ = false;
  // Under kv_lock_: the keys the deletion records appended since the last checkpoint mark
  // deleted on replay, and the keys given a deleted bit since then that none of them covers
  // (yet: a delete may set the bit before its record is appended). While any of those is
  // left, the next commit or transaction end makes the bits durable with a checkpoint.
  std::unordered_set<Bytes, KvHashKey, KvHashEqual> deletion_covered_;
  std::unordered_set<Bytes, KvHashKey, KvHashEqual> tombstones_uncovered_;
  // Under writer_lock_: the gaps (start, end) written since the last checkpoint.
  std::map<std::uint64_t, std::uint64_t> gaps_written_;
  bool gap_written_since_checkpoint(std::uint64_t offset, std::uint32_t size) const;

  // Set by the open of a database whose header names its log end: batch entries from here on
  // belong to no whole commit, and a rebuild of the index drops them.
  std::optional<std::uint64_t> uncommitted_from_;

  // The lock beside the database, which older versions of this engine take, and the lock on
  // the database file itself.
  UniqueFd lock_file_;
  DatabaseLock file_lock_;
  std::uint16_t hash_algorithm_ = 1;
};

}  // namespace zelkon::engine

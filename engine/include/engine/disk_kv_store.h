// DiskKVStore: the disk-resident index from key hash to log entry, and its read snapshots.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/engine_error.h"
#include "engine/file_io.h"
#include "engine/hot_tail.h"
#include "engine/kv_page_source.h"
#include "engine/kv_pages.h"
#include "engine/kv_runs.h"
#include "engine/kv_stages.h"
#include "engine/nvt.h"

namespace zelkon::engine {

// Hash and equality of key hashes that also accept a span, so lookups need no copy.
struct KvHashKey {
  using is_transparent = void;
  std::size_t operator()(std::span<const std::uint8_t> hash) const noexcept;
  std::size_t operator()(const std::vector<std::uint8_t>& hash) const noexcept {
    return (*this)(std::span<const std::uint8_t>(hash));
  }
};
struct KvHashEqual {
  using is_transparent = void;
  bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};
using KvEntryMap = std::unordered_map<std::vector<std::uint8_t>, KvEntry, KvHashKey, KvHashEqual>;

class KvSnapshot;
// Readers load the current snapshot from the cell without a lock; the store swaps in a fully
// built one after every change.
using KvSnapshotCell = std::atomic<std::shared_ptr<const KvSnapshot>>;

// An immutable view of the index for lock-free readers. The write buffer copy is a stack of
// immutable sorted runs (see KvRunStack), so publishing a change copies only the changed
// entries (and, now and then, merges runs). The pages are not held: they are read from the
// file when needed (see KvPageSource). A page read through a snapshot may therefore show
// entries a later flush wrote; those are committed entries whose log bytes were synced before
// the page, so a lookup sees the key as the snapshot had it or newer, never a half-written page.
class KvSnapshot {
 public:
  static std::shared_ptr<const KvSnapshot> build(
      KvRunStack write_buffer, std::shared_ptr<const Nvt> nvt, std::uint64_t bucket_count,
      std::uint16_t hash_algorithm, std::uint64_t entry_count,
      std::shared_ptr<const KvPageSource> pages, std::weak_ptr<KvSnapshotCell> origin = {});

  // Live entries only: a deleted write-buffer entry hides the page.
  std::optional<KvEntry> get(std::span<const std::uint8_t> hash) const;
  std::optional<KvEntry> get_including_deleted(std::span<const std::uint8_t> hash) const;
  std::optional<KvEntry> page_lookup(std::span<const std::uint8_t> hash,
                                     bool include_deleted) const;
  // Where the entry of `hash` lies (as get() or get_including_deleted() would find it),
  // without copying its hash: the read path's lookup. A page that cannot be read or fails its
  // checks is an error (get() and the others answer none for it). `entries` as for
  // KvPageSource::find().
  Result<std::optional<KvPage::Location>> locate(std::span<const std::uint8_t> hash,
                                                 bool include_deleted,
                                                 const LogMap* entries = nullptr) const;
  // Live entries of one type code, and all live entries; no particular order.
  std::vector<KvEntry> hashes_of_type(std::uint8_t type_code) const;
  std::vector<KvEntry> all_entries() const;
  // Calls `visit` with the place of every live entry, as all_entries() would list them, without
  // copying hashes or building a map; stops early when `visit` returns false. Pages are
  // streamed from the file; pages failing their checks are skipped, as in the listings. Runs
  // where no change of the block's layout can happen (open, or under the writer lock).
  void for_each_live_location(const std::function<bool(const KvPage::Location&)>& visit) const;
  // The same, with each entry's hash (valid during the call only).
  void for_each_live_entry(const std::function<bool(std::span<const std::uint8_t>,
                                                    const KvPage::Location&)>& visit) const;
  // The place of every entry as locate(hash, true) finds it, deleted ones too; streamed and
  // run as for_each_live_location().
  void for_each_location_including_deleted(
      const std::function<bool(const KvPage::Location&)>& visit) const;

  std::uint64_t bucket_count() const { return bucket_count_; }
  std::uint64_t entry_count() const { return entry_count_; }
  std::uint16_t hash_algorithm() const { return hash_algorithm_; }
  const std::shared_ptr<const Nvt>& nvt() const { return nvt_; }
  // The pages, or null for a snapshot that needs none (an empty index, or the whole index in
  // the write buffer copy while the block is laid out anew).
  const std::shared_ptr<const KvPageSource>& pages() const { return pages_; }
  const KvRunStack& write_buffer() const { return write_buffer_; }
  // The write buffer copy's entry for `hash`, deleted or not.
  const KvPage::Location* buffered(std::span<const std::uint8_t> hash) const;

 private:
  // Every live entry, the write buffer superseding the pages.
  KvEntryMap merged_live() const;
  Result<std::optional<KvPage::Location>> locate_at(std::span<const std::uint8_t> hash,
                                                    bool include_deleted, int depth,
                                                    const LogMap* entries) const;
  // Visits the entries of every valid page, as they stand in the file.
  void for_each_page_entry(const std::function<bool(const std::uint8_t* at)>& visit) const;
  // for_each_live_entry(), with deleted entries or without.
  void for_each_entry(bool include_deleted,
                      const std::function<bool(std::span<const std::uint8_t>,
                                               const KvPage::Location&)>& visit) const;

  KvRunStack write_buffer_;
  std::shared_ptr<const Nvt> nvt_;
  std::shared_ptr<const KvPageSource> pages_;
  // The cell this snapshot was published in: a reader whose pages were retired by a new
  // layout looks the key up in the cell's current snapshot.
  std::weak_ptr<KvSnapshotCell> origin_;
  std::uint64_t bucket_count_ = 0;
  std::uint64_t entry_count_ = 0;
  std::uint16_t hash_algorithm_ = 0;
};

// One index entry to place during re-bucketing.
using KvBulkItem = KvEntry;

// Log offsets in [start, end) moved `by` bytes further (a growth's relocated zone).
struct KvOffsetShift {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t by = 0;
  std::uint64_t apply(std::uint64_t offset) const {
    return offset >= start && offset < end ? offset + by : offset;
  }
};

// A new layout of the block (an online growth's), written by write() with no lock held while
// the store answers from memory and keeps every change buffered (see
// DiskKVStore::begin_layout()). Nothing but write() touches its pages until end_layout().
struct KvLayoutJob {
  std::shared_ptr<const KvRun> entries;  // every live entry the pages take, at its final offset
  std::shared_ptr<KvPageSource> pages;   // the layout's source, published by end_layout()
  Nvt nvt = Nvt::new_hash(0);
  int fd = -1;
  std::uint64_t block_offset = 0;
  std::uint64_t bucket_count = 0;
  std::uint64_t page_size = 0;
  std::size_t digest_length = 0;
  // What write() left: the entries a full page refused (they stay buffered), and the census
  // of what the pages took (none after a failed write).
  std::vector<KvEntry> refused;
  std::optional<KvCensus> census = KvCensus{};

  // Writes every page of the block (pages that take no entry as zeros); the caller syncs `fd`.
  Result<void> write();
};

// The key-value index. Every writing operation runs under the engine's KV lock; readers use
// snapshots only. Log events carry the target zelkon::engine::disk_kv_store.
class DiskKVStore {
 public:
  // The write buffer's bound before the owner's next checkpoint flushes it to the pages:
  // kFlushEntriesPerPage entries per bucket, within these limits (see flush_bound()).
  static constexpr std::size_t kFlushThreshold = 512;
  static constexpr std::size_t kMaxFlushThreshold = 1 << 17;
  static constexpr std::uint64_t kFlushEntriesPerPage = 2;
  // Entries the buffer holds at most: a batch that reaches it flushes on its way.
  static constexpr std::size_t kBatchFlushThreshold = 1 << 18;

  struct Opened {
    std::unique_ptr<DiskKVStore> store;
    bool dirty = false;  // a page failed its checks or a hot entry did not match the log
  };

  // Lays out an empty block of the stage's pages at `kv_block_offset` (stage capped at 9).
  static Result<std::unique_ptr<DiskKVStore>> create(UniqueFd file, std::uint16_t hash_algorithm,
                                                     std::uint64_t kv_block_offset,
                                                     std::uint64_t hot_tail_offset,
                                                     std::uint8_t stage);
  // Called once for each live entry (hash and location) as the open's pass meets it: an entry
  // of the write buffer supersedes a page entry with the same hash, deleted ones are left out.
  using LiveEntryVisitor =
      std::function<void(std::span<const std::uint8_t> hash, const KvPage::Location&)>;

  // Opens the block and takes the hot tail's entries as the write buffer. Hot entries that do
  // not describe the log entry they point to are dropped and make the open dirty. The block is
  // read once: that pass checks every page and hands the live entries to `on_live`, so what
  // the open counts needs no second read of the pages. Entries of a page that fails its checks
  // are not visited (the open is dirty and the index is rebuilt). `replayed` are the entries
  // of whole commits behind the hot tail's point (read from the log just now, so not checked
  // again), buffered in order over the hot entries.
  //
  // With `page_census` (the census of the pages a hot tail kept) the block is not read at all:
  // each page is checked when it is first read (see KvPageSource), and `on_live` is not called.
  static Result<Opened> open(UniqueFd file, std::uint16_t hash_algorithm,
                             std::uint64_t kv_block_offset, std::uint64_t hot_tail_offset,
                             std::uint8_t stage, std::vector<KvEntry> hot_entries,
                             std::uint8_t kv_block_version,
                             const LiveEntryVisitor& on_live = nullptr,
                             std::vector<KvEntry> replayed = {},
                             std::optional<KvCensus> page_census = std::nullopt);

  // Reads every page once, checking each, and counts what the pages hold anew (see
  // page_census()); `on_live` is given each live entry as open() describes. False when a page
  // failed its checks (the census is then unknown).
  Result<bool> recount_pages(const LiveEntryVisitor& on_live = nullptr);
  // The census of the pages: kept by every page write since the pages were counted or laid
  // out; none when unknown (a damaged page met, a failed write).
  const std::optional<KvCensus>& page_census() const { return page_census_; }
  // The census of the live index (the write buffer over the pages): each buffered key is
  // looked up in its page. None when the page census is unknown, or, with
  // `pages_may_hold_buffered` (an open trusting a census saved before the buffered entries
  // were replayed), when a page already holds a buffered entry as it is: a flush cut short
  // by a crash wrote it after the census was saved. A page that fails its checks is an error.
  Result<std::optional<KvCensus>> live_census(bool pages_may_hold_buffered) const;

  DiskKVStore(const DiskKVStore&) = delete;
  DiskKVStore& operator=(const DiskKVStore&) = delete;
  // Flushes the write buffer; a failure is logged.
  ~DiskKVStore();

  // Writing side (kv_insert.cpp).
  Result<void> insert(KvEntry entry);
  // insert() of each entry in order, publishing one snapshot at the end instead of one per
  // entry (flushes still publish as they happen). The first error is returned; the entries
  // before it stay inserted and are published.
  Result<void> insert_batch(std::vector<KvEntry> entries);
  Result<void> flush();
  // The buffer holds flush_bound() entries or more: the owner's next checkpoint is due.
  std::size_t flush_bound() const;
  bool flush_due() const;
  // The hot tail of the whole write buffer and the gap list, encoded: a checkpoint entry's value.
  std::vector<std::uint8_t> hot_tail_image() const;
  // Writes that hot tail at `hot_tail_offset` and syncs; with `cut`, the file is cut behind
  // it first (a shutdown), else the room the log keeps ahead stays for the next commits.
  Result<void> write_hot_tail_synced(bool cut);
  // Writes the hot tail of the whole write buffer at `hot_tail_offset` without a sync, for a
  // commit whose header write (which syncs the log first) is about to name that offset.
  Result<void> write_hot_tail_for_commit();
  void refresh_pages(const std::vector<std::uint64_t>& buckets);
  // Rebuild: into the write buffer only; no page read, no flush, no publication.
  void buffer_insert(KvEntry entry);

  // Marks an entry (0x20 = deleted); false when the hash is absent or already deleted. Without
  // `publish` readers see the mark with the next publication (the caller's next insert).
  bool set_flags(std::span<const std::uint8_t> hash, std::uint8_t flags, bool publish = true);
  // The live entry from the write buffer or, failing that, from its page in the file.
  std::optional<KvEntry> lookup_for_write(std::span<const std::uint8_t> hash) const;
  void publish_snapshot();

  bool contains_including_deleted(std::span<const std::uint8_t> hash) const;
  std::shared_ptr<const KvSnapshot> snapshot() const { return cell_->load(); }
  std::shared_ptr<KvSnapshotCell> snapshot_cell() const { return cell_; }
  // Publishes into `cell` from now on (an index rebuilt beside the engine takes over the
  // engine's cell), and publishes the current snapshot there at once.
  void use_snapshot_cell(std::shared_ptr<KvSnapshotCell> cell);

  // Growth and re-bucketing (kv_expand.cpp, kv_rebucket.cpp).
  Result<void> try_expand();
  Result<std::vector<KvEntry>> collect_all_entries() const;
  void bulk_insert(std::vector<KvBulkItem> items);
  // bulk_insert() into a block whose pages are all zero on disk and an empty write buffer:
  // the pages are written in one pass and synced; entries a full page refuses stay buffered.
  Result<void> place_in_zeroed_pages(std::vector<KvBulkItem> items);
  // The same for the entries of a run.
  Result<void> place_in_zeroed_pages(const KvRun& run);
  // The same for `count` entries of distinct hashes, entry i being `hash(i)` at `location(i)`.
  Result<void> place_in_zeroed_pages(
      std::size_t count, const std::function<std::span<const std::uint8_t>(std::size_t)>& hash,
      const std::function<KvPage::Location(std::size_t)>& location);
  Result<void> drain_to_pages();
  // Publishes the pages of the current layout with an empty cache (after a layout change).
  void reload_all_pages();
  // The source of the current layout's pages (its counters show the cache's use).
  const std::shared_ptr<KvPageSource>& page_source() const { return pages_; }
  // The store's side of an online growth. From freeze_pages() on no page and no hot tail is
  // written: flushes leave every entry buffered, so the pages stay as they are for a reader
  // with no lock, and the owner's checkpoints keep only the log and HEAD (an open rebuilds the
  // index until the growth ends). thaw_pages() ends it when the growth stops before its layout.
  void freeze_pages() { pages_frozen_ = true; }
  void thaw_pages() { pages_frozen_ = false; }
  bool pages_frozen() const { return pages_frozen_; }
  // Once the log in [shift.start, shift.end) has been copied shift.by bytes further and the
  // header names `new_stage`: readers and lookups are given `live` (every live entry but those
  // at the sorted offsets `voided`, moved entries at their new offsets) under the write buffer,
  // whose entries move and drop likewise, and the store takes the new stage's layout, whose
  // pages the returned job writes with no lock held. Until end_layout() the pages stay frozen
  // and needs_rebuild() is set.
  std::unique_ptr<KvLayoutJob> begin_layout(std::uint8_t new_stage,
                                            std::shared_ptr<const KvRun> live,
                                            const KvOffsetShift& shift,
                                            std::span<const std::uint64_t> voided,
                                            std::uint64_t new_hot_tail_offset);
  // After the job's write() succeeded: readers are given the new pages, the entries they
  // refused are buffered unless a newer entry of their key is, and pages may be written again.
  void end_layout(KvLayoutJob& job);

  std::uint8_t stage() const { return stage_; }
  std::uint64_t bucket_count() const { return bucket_count_; }
  std::uint64_t kv_block_offset() const { return kv_block_offset_; }
  std::uint64_t kv_block_length() const { return kv_block_length_; }
  std::uint16_t hash_algorithm() const { return hash_algorithm_; }
  std::size_t digest_length() const { return digest_length_; }
  std::uint64_t page_size() const { return page_size_; }
  const Nvt& nvt() const { return nvt_; }
  const KvEntryMap& write_buffer() const { return write_buffer_; }
  std::size_t write_buffer_len() const { return write_buffer_.size(); }
  // Entries of the index, deleted ones included: those the pages hold, plus each buffered
  // entry whose key the pages may not hold yet. Whether a key is new is learnt when a flush
  // writes it into its page, not by reading the page at every insert, so between flushes a
  // buffered entry that replaces a page entry counts once more; a flush makes it exact.
  std::uint64_t entry_count() const { return counted_entries_ + uncounted_entries_; }
  // After a layout was filled anew: `total` entries, of which the buffered ones (refused by a
  // full page) are not in the pages.
  void set_entry_count(std::uint64_t total);
  // Empties the write buffer so that dropping the store writes nothing (rebuild).
  void clear_write_buffer();
  int fd() const { return file_.get(); }
  // True once a flush met a damaged page it could not restore: its entries stay buffered and
  // the damaged page stays on disk, so the next open rebuilds the index from the log.
  // A page a reader found damaged counts too: the index cannot be trusted across a restart.
  bool needs_rebuild() const { return needs_rebuild_ || (pages_ && pages_->damaged()); }
  // A growth that failed half-way leaves the pages untrustworthy: see needs_rebuild().
  void mark_needs_rebuild() { needs_rebuild_ = true; }
  // The duration of the last completed flush and how many were recorded (no metrics facade
  // exists in the engine yet; the owner may export these as the flush-duration histogram).
  double last_flush_seconds() const { return last_flush_seconds_; }
  std::uint64_t flushes_recorded() const { return flushes_recorded_; }

  // Pages the cache of later layouts keeps (tests make it small).
  void set_cache_pages_for_testing(std::size_t pages) { cache_pages_ = pages; }
  // Tests stand in a small stage for the largest one, whose block is 8 GiB.
  void limit_stage_for_testing(std::uint8_t max_stage) { max_stage_ = max_stage; }

  // Fields the owner reads and sets directly.
  std::optional<std::uint8_t> pending_target_stage;
  std::vector<HotVoid> voids;  // the engine's void list in offset order, for the hot tail
  std::uint64_t hot_tail_offset = 0;
  std::uint32_t transaction_depth = 0;

 private:
  DiskKVStore(UniqueFd file, std::uint16_t hash_algorithm, std::uint64_t kv_block_offset,
              std::uint64_t hot_tail_offset, std::uint8_t stage);

  // Sets stage, bucket count, block length and a fresh Nvt for `stage`.
  void set_layout(std::uint8_t stage);
  std::uint64_t page_offset(std::uint64_t bucket) const;
  // The page of `bucket` as stored in the file; a short read fails.
  Result<std::vector<std::uint8_t>> read_page(std::uint64_t bucket) const;
  Result<void> write_page(std::uint64_t bucket, const std::vector<std::uint8_t>& page);
  // Writes the pages of consecutive buckets from `first_bucket` on with one call.
  Result<void> write_pages(std::uint64_t first_bucket, std::span<const std::uint8_t> pages);
  Result<void> zero_pages(std::uint64_t count);
  Result<void> truncate_to(std::uint64_t length);
  Result<void> write_hot_tail_of_buffer(bool truncate_and_sync);
  // The entries of a page to be rewritten: from the file, else from the published image of
  // the same bucket; none when both are damaged.
  std::optional<std::vector<KvEntry>> page_entries_for_rewrite(
      std::uint64_t bucket, const std::vector<std::uint8_t>& page);
  // Writes the buffered entries into their pages. Refused entries go to `overflow`, entries of
  // unrecoverable pages to `kept`; both stay out of the pages. Returns the buckets written.
  // `placed_new` is set to the entries that went into a page not holding their key yet.
  Result<std::vector<std::uint64_t>> write_buffer_to_pages(std::vector<KvEntry>& overflow,
                                                           std::vector<KvEntry>& kept,
                                                           std::uint64_t& placed_new);
  // After write_buffer_to_pages() and the refused and kept entries were buffered again.
  void settle_count(std::uint64_t placed_new);
  // Reads entries for re-bucketing: the file's page, else the published image of it.
  Result<std::vector<KvEntry>> page_entries_for_collect(std::uint64_t bucket) const;
  Result<void> insert_one(KvEntry entry, bool publish);
  void record_flush_duration(std::chrono::steady_clock::time_point started);
  // True when the buffer did not hold the entry's hash before.
  bool put_buffered(KvEntry entry);
  void forget_published_buffer();
  void publish_with(std::shared_ptr<const KvPageSource> pages);
  // A fresh page source for the current layout (the store's own, not yet published).
  Result<void> make_page_source();
  // Before the pages are laid out anew: publishes a snapshot holding `live` (every live entry)
  // in its write buffer copy and no pages, then retires the old source, so that readers never
  // read pages of a half-made layout.
  void publish_without_pages(std::shared_ptr<const KvRun> live);
  // A checked copy of a page from the cache of the current source, for a damaged page.
  std::optional<std::vector<KvEntry>> cached_page_entries(std::uint64_t bucket) const;

  UniqueFd file_;
  std::uint16_t hash_algorithm_ = 0;
  std::size_t digest_length_ = 0;
  std::uint64_t page_size_ = 0;
  std::uint64_t kv_block_offset_ = 0;
  std::uint64_t kv_block_length_ = 0;
  std::uint8_t stage_ = 0;
  std::uint64_t bucket_count_ = 0;
  Nvt nvt_;
  std::shared_ptr<const Nvt> shared_nvt_;
  KvEntryMap write_buffer_;
  bool needs_rebuild_ = false;
  bool needs_rebuild_before_layout_ = false;
  // See freeze_pages().
  bool pages_frozen_ = false;
  std::uint8_t max_stage_ = kMaxKvStage;
  // The pages of the current layout; every page write goes through it (see KvPageSource).
  std::shared_ptr<KvPageSource> pages_;
  // The pages readers were last given; differs from pages_ while a new layout is being made.
  std::shared_ptr<const KvPageSource> published_pages_;
  // Every entry, published beneath the write buffer instead of pages while the block is laid
  // out anew (see publish_without_pages()).
  std::shared_ptr<const KvRun> interim_entries_;
  std::size_t cache_pages_ = KvPageSource::kDefaultCachePages;
  double last_flush_seconds_ = 0;
  std::uint64_t flushes_recorded_ = 0;
  // Entries the pages hold, and buffered entries not known to be among them (see entry_count()).
  std::uint64_t counted_entries_ = 0;
  std::uint64_t uncounted_entries_ = 0;

  // The write buffer as the last publication shared it, and the entries changed since, in
  // the order of their changes: the next publication adds them as a run.
  KvRunStack published_runs_;
  KvRun::Builder unpublished_;

  std::shared_ptr<KvSnapshotCell> cell_;
  // See page_census(); written into every hot tail, with the count of entries the pages hold.
  std::optional<KvCensus> page_census_;
  std::optional<KvCensus> census_for_tail() const;
};

}  // namespace zelkon::engine

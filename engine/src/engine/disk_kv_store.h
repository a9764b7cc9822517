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
#include "engine/kv_pages.h"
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

// The raw bytes of every bucket page, as last read from or written to the file. Immutable once
// shared; a changed set copies only the chunks holding changed pages, so publishing after a
// flush costs the pages it wrote, not the whole block.
class KvPageImages {
 public:
  using Page = std::shared_ptr<const std::vector<std::uint8_t>>;

  // `count` pages of zero bytes sharing one buffer.
  static std::shared_ptr<const KvPageImages> zeroed(std::uint64_t count, std::size_t page_size);
  static std::shared_ptr<const KvPageImages> from_pages(
      std::vector<std::vector<std::uint8_t>> pages);

  std::uint64_t size() const { return count_; }
  // The page image of bucket `i`; null past the end.
  const std::vector<std::uint8_t>* page(std::uint64_t i) const;
  // Whether the image of bucket `i` passes the page checks; found once, when the image is
  // taken, so that lookups need not recompute a page CRC each time.
  bool valid(std::uint64_t i) const;
  // A copy in which the given buckets hold the given bytes; other pages are shared.
  std::shared_ptr<const KvPageImages> with_pages(
      std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> replaced) const;

 private:
  static constexpr std::size_t kChunkPages = 64;
  struct Chunk {
    std::vector<Page> pages;
    std::vector<bool> valid;  // per page, as KvPage::is_valid found it
  };
  std::vector<std::shared_ptr<const Chunk>> chunks_;
  std::uint64_t count_ = 0;
};

// An immutable view of the index for lock-free readers. The write buffer copy is kept as a
// shared base plus a small delta of later changes, so publishing one insert copies at most the
// delta and decodes nothing.
class KvSnapshot {
 public:
  struct WriteBufferView {
    std::shared_ptr<const KvEntryMap> base;
    std::shared_ptr<const KvEntryMap> delta;  // supersedes base
  };

  static std::shared_ptr<const KvSnapshot> build(WriteBufferView write_buffer,
                                                 std::shared_ptr<const Nvt> nvt,
                                                 std::uint64_t bucket_count,
                                                 std::uint16_t hash_algorithm,
                                                 std::uint64_t entry_count,
                                                 std::shared_ptr<const KvPageImages> page_images);

  // Live entries only: a deleted write-buffer entry hides the page.
  std::optional<KvEntry> get(std::span<const std::uint8_t> hash) const;
  std::optional<KvEntry> get_including_deleted(std::span<const std::uint8_t> hash) const;
  std::optional<KvEntry> page_lookup(std::span<const std::uint8_t> hash,
                                     bool include_deleted) const;
  // Where the entry of `hash` lies (as get() or get_including_deleted() would find it),
  // without copying its hash: the read path's lookup.
  std::optional<KvPage::Location> locate(std::span<const std::uint8_t> hash,
                                         bool include_deleted) const;
  // Live entries of one type code, and all live entries; no particular order.
  std::vector<KvEntry> hashes_of_type(std::uint8_t type_code) const;
  std::vector<KvEntry> all_entries() const;
  // Calls `visit` with the place of every live entry, as all_entries() would list them, without
  // copying hashes or building a map; stops early when `visit` returns false.
  void for_each_live_location(const std::function<bool(const KvPage::Location&)>& visit) const;

  std::uint64_t bucket_count() const { return bucket_count_; }
  std::uint64_t entry_count() const { return entry_count_; }
  std::uint16_t hash_algorithm() const { return hash_algorithm_; }
  const std::shared_ptr<const Nvt>& nvt() const { return nvt_; }
  const std::shared_ptr<const KvPageImages>& page_images() const { return page_images_; }
  const WriteBufferView& write_buffer() const { return write_buffer_; }
  // The write buffer copy's entry for `hash`, deleted or not.
  const KvEntry* buffered(std::span<const std::uint8_t> hash) const;

 private:
  // Every live entry, the write buffer superseding the pages.
  KvEntryMap merged_live() const;

  WriteBufferView write_buffer_;
  std::shared_ptr<const Nvt> nvt_;
  std::shared_ptr<const KvPageImages> page_images_;
  std::uint64_t bucket_count_ = 0;
  std::uint64_t entry_count_ = 0;
  std::uint16_t hash_algorithm_ = 0;
};

// Readers load the current snapshot from the cell without a lock; the store swaps in a fully
// built one after every change.
using KvSnapshotCell = std::atomic<std::shared_ptr<const KvSnapshot>>;

// One index entry to place during re-bucketing.
using KvBulkItem = KvEntry;

// The key-value index. Every writing operation runs under the engine's KV lock; readers use
// snapshots only. Log events carry the target zelkon::engine::disk_kv_store.
class DiskKVStore {
 public:
  // Entries buffered before a page flush, and inserts before a hot tail write.
  static constexpr std::size_t kFlushThreshold = 512;
  static constexpr std::size_t kHotTailThreshold = 512;
  // Entries one batch buffers at most before a page flush on its way.
  static constexpr std::size_t kBatchFlushThreshold = 1 << 16;

  struct Opened {
    std::unique_ptr<DiskKVStore> store;
    bool dirty = false;  // a page failed its checks or a hot entry did not match the log
  };

  // Lays out an empty block of the stage's pages at `kv_block_offset` (stage capped at 9).
  static Result<std::unique_ptr<DiskKVStore>> create(UniqueFd file, std::uint16_t hash_algorithm,
                                                     std::uint64_t kv_block_offset,
                                                     std::uint64_t hot_tail_offset,
                                                     std::uint8_t stage);
  // Opens the block and takes the hot tail's entries as the write buffer. Hot entries that do
  // not describe the log entry they point to are dropped and make the open dirty.
  static Result<Opened> open(UniqueFd file, std::uint16_t hash_algorithm,
                             std::uint64_t kv_block_offset, std::uint64_t hot_tail_offset,
                             std::uint8_t stage, std::vector<KvEntry> hot_entries,
                             std::uint8_t kv_block_version);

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
  Result<void> flush_hot_tail();
  // Writes the hot tail of the whole write buffer at `hot_tail_offset` without a sync, for a
  // commit whose header write (which syncs the log first) is about to name that offset.
  Result<void> write_hot_tail_for_commit();
  void refresh_pages(const std::vector<std::uint64_t>& buckets);
  // Rebuild: into the write buffer only; no page read, no flush, no publication.
  void buffer_insert(KvEntry entry);

  // Marks an entry (0x20 = deleted); false when the hash is absent or already deleted.
  bool set_flags(std::span<const std::uint8_t> hash, std::uint8_t flags);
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
  Result<void> drain_to_pages();
  void reload_all_pages();
  // The store's side of an online growth, once the log in [relocated_start, relocated_end) has
  // been copied `shift` bytes further: lays out the new stage's pages, places every live entry
  // (moving those in the range), writes the header, and last writes the hot tail at its new
  // place. Any failure leaves needs_rebuild() set.
  Result<void> finalize_expansion(std::uint8_t new_stage, std::uint64_t relocated_start,
                                  std::uint64_t relocated_end, std::uint64_t shift,
                                  std::uint64_t new_hot_tail_offset);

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
  std::size_t pending_hot_len() const { return pending_hot_.size(); }
  // Empties the write buffer so that dropping the store writes nothing (rebuild).
  void clear_write_buffer();
  int fd() const { return file_.get(); }
  // True once a flush met a damaged page it could not restore: its entries stay buffered and
  // the damaged page stays on disk, so the next open rebuilds the index from the log.
  bool needs_rebuild() const { return needs_rebuild_; }
  // A growth that failed half-way leaves the pages untrustworthy: see needs_rebuild().
  void mark_needs_rebuild() { needs_rebuild_ = true; }
  // The duration of the last completed flush and how many were recorded (no metrics facade
  // exists in the engine yet; the owner may export these as the flush-duration histogram).
  double last_flush_seconds() const { return last_flush_seconds_; }
  std::uint64_t flushes_recorded() const { return flushes_recorded_; }

  // Tests stand in a small stage for the largest one, whose block is 8 GiB.
  void limit_stage_for_testing(std::uint8_t max_stage) { max_stage_ = max_stage; }

  // Fields the owner reads and sets directly.
  std::optional<std::uint8_t> pending_target_stage;
  std::vector<HotVoid> voids;  // the engine's void list in offset order, for the hot tail
  std::uint64_t hot_tail_offset = 0;
  std::uint64_t entry_count = 0;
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
  Result<void> zero_pages(std::uint64_t count);
  Result<void> truncate_to(std::uint64_t length);
  Result<void> write_hot_tail_of_buffer(bool truncate_and_sync);
  // The entries of a page to be rewritten: from the file, else from the published image of
  // the same bucket; none when both are damaged.
  std::optional<std::vector<KvEntry>> page_entries_for_rewrite(
      std::uint64_t bucket, const std::vector<std::uint8_t>& page);
  // Writes the buffered entries into their pages. Refused entries go to `overflow`, entries of
  // unrecoverable pages to `kept`; both stay out of the pages. Returns the buckets written.
  Result<std::vector<std::uint64_t>> write_buffer_to_pages(std::vector<KvEntry>& overflow,
                                                           std::vector<KvEntry>& kept);
  // Reads entries for re-bucketing: the file's page, else the published image of it.
  Result<std::vector<KvEntry>> page_entries_for_collect(std::uint64_t bucket) const;
  Result<void> insert_one(KvEntry entry, bool publish);
  void record_flush_duration(std::chrono::steady_clock::time_point started);
  void put_buffered(KvEntry entry);
  void forget_published_buffer();
  KvSnapshot::WriteBufferView write_buffer_view();
  void publish_with(std::shared_ptr<const KvPageImages> images);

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
  std::vector<KvEntry> pending_hot_;
  bool needs_rebuild_ = false;
  std::uint8_t max_stage_ = kMaxKvStage;
  // Buckets whose page was written since its image was last published: their images may not
  // stand in for a damaged page.
  std::unordered_set<std::uint64_t> unpublished_pages_;
  // The bytes of the pages the last write of the buffer to pages wrote, until the next
  // refresh_pages() publishes them.
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> written_pages_;
  double last_flush_seconds_ = 0;
  std::uint64_t flushes_recorded_ = 0;

  // What the last publication shared of the write buffer: the base map, and the entries
  // changed since it was made. The base is remade when the delta grows or entries leave.
  std::shared_ptr<const KvEntryMap> published_base_;
  KvEntryMap published_delta_;
  bool base_stale_ = true;

  std::shared_ptr<KvSnapshotCell> cell_;
};

}  // namespace zelkon::engine

// The compacted file of a reclamation while it is written beside the database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/append_writer.h"
#include "engine/binary_utils.h"
#include "engine/disk_kv_store.h"
#include "engine/engine_error.h"
#include "engine/file_header.h"
#include "engine/reclaim_keys.h"
#include "engine/writeback_pacer.h"

namespace zelkon::engine {

// Entries are appended behind the new file's index block in the order they are copied; the
// index is kept beside them in memory until build_index() lays out its pages, and goes through
// the new store's write buffer after that, so that entries copied by the catch-up of a
// reclamation need no second layout. The file is removed unless release() handed it over or
// keep() was called: a run stopped by a close or cut short leaves it for the next run. The
// copies' keys are those of the run's own KeyTable, which the target numbers its copies by and
// adds to (with no bits): a table of its own would hold every kept key a second time.
class ReclaimTarget {
 public:
  // An empty database at `staging` whose index block has `stage`'s size, numbering its copies'
  // keys in `keys` (which must outlive it).
  static Result<std::unique_ptr<ReclaimTarget>> create(std::string staging,
                                                       std::uint16_t hash_algorithm,
                                                       std::uint8_t stage, KeyTable& keys);
  // Goes on with the copy an earlier run left at `staging`, when its block has `stage`'s size:
  // its entries up to the first that does not read whole (a cut append) are earlier copies,
  // which match_earlier() and take_over() hand to copies of the same bytes; finish() voids
  // the rest. None when there is no such file or its block is another size (one too small
  // would grow soon after the swap, one too large would stay empty in the file until the next
  // compaction).
  static std::unique_ptr<ReclaimTarget> resume(std::string staging, std::uint16_t hash_algorithm,
                                               std::uint8_t stage, KeyTable& keys);
  // The stage of the copy an earlier run left at `staging` when a run of a database of
  // `hash_algorithm` could go on with it (its header reads, names its block as this class
  // lays it out, and the file reaches the block's end); none otherwise.
  static std::optional<std::uint8_t> resumable_stage(const std::string& staging,
                                                     std::uint16_t hash_algorithm);
  ~ReclaimTarget();
  ReclaimTarget(const ReclaimTarget&) = delete;
  ReclaimTarget& operator=(const ReclaimTarget&) = delete;

  // Room for the copies of the keys numbered below `count`, when the count is known.
  void reserve(std::size_t count);
  // Appends the whole entry `raw`, found at `source` in the old file; the key's index entry
  // names the copy from now on (an earlier copy of the key stays in the log, before it).
  Result<void> copy(const KvEntry& source, ByteSpan raw);
  // Finds the earlier copies that hold the same bytes as the entries `copies` (a list of key
  // numbers) at their places in the old file `old_fd` (the same fixed header fields, digest of
  // type, key and value, and key), for take_over(). Returns the bytes behind the block that none of
  // them takes over: what the finished file would carry as voids (stale copies, and voids of
  // earlier runs).
  Result<std::uint64_t> match_earlier(const EntryList& copies, int old_fd,
                                      std::uint32_t header_size);
  // Makes the earlier copy match_earlier() found for `source` its copy: nothing is written.
  // False when there is none; a key copied in this run already is never taken over (its
  // earlier copy lies before the newer one, and a rebuild takes the last).
  bool take_over(const KvEntry& source);
  // Whether the copy of `key` came from `source_offset` of the old file.
  bool holds(ByteSpan key, std::uint64_t source_offset) const;
  bool holds(ByteSpan key) const;
  // Marks the copy of a key the database deleted meanwhile as deleted, as the old index does;
  // its deletion record (copied with the log) replays the mark if the index is ever rebuilt.
  Result<void> mark_deleted(ByteSpan key);

  // Lays out the pages of everything copied so far and syncs the file.
  Result<void> build_index();
  // Writes the copies gathered in memory (not synced): a run killed later finds them.
  Result<void> flush() { return flush_copies(); }
  // Syncs the entries copied since the last sync, so that the last sync is short.
  Result<void> sync();
  // Writes the hot tail and then the header that names it (which syncs the file first).
  Result<FileHeader> finish(const FileHeader& old_header, const FileHeader& current_header);

  // The database is now the file: it is no longer removed, and its index goes to the engine.
  std::unique_ptr<DiskKVStore> release();
  // The file stays for the next run to go on with.
  void keep() { kept_ = true; }

  std::uint64_t end() const { return end_; }
  std::uint64_t entries() const { return held_; }
  // Earlier copies taken over, and those finish() voided.
  std::uint64_t taken_over() const { return taken_over_; }
  std::uint64_t voided() const { return voided_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint8_t stage() const { return stage_; }
  const std::string& path() const { return staging_; }

 private:
  ReclaimTarget(std::string staging, AppendWriter writer, std::unique_ptr<DiskKVStore> kv,
                std::uint8_t stage, std::uint64_t end, KeyTable& keys);
  Result<void> flush_copies();
  // Records the copy of `source` at `at` of this file.
  void place(const KvEntry& source, std::uint64_t at);
  // Overwrites every earlier copy nothing took over with a void entry of its length.
  Result<void> void_earlier_copies();

  // Per key of keys_, by its number: where its copy came from and where it lies.
  struct Copy {
    std::uint64_t source_offset = 0;  // in the old file
    std::uint64_t at = 0;             // in this file
    std::uint32_t length = 0;
    std::uint8_t flags = 0;  // index flags of the copy
    bool placed = false;     // false while the key has no copy (the run numbered it only)
    bool held = false;       // false once the key was deleted meanwhile
  };
  // The copy of `key`, when one was placed.
  const Copy* placed(ByteSpan key) const;
  // An entry an earlier run copied into this file.
  struct Earlier {
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};
    std::uint64_t at = 0;
    // The offset in the old file of the entry it holds the bytes of, found by match_earlier().
    std::uint64_t matched = kNone;
    std::uint32_t length = 0;
    bool taken = false;
  };

  std::string staging_;
  AppendWriter writer_;
  std::unique_ptr<DiskKVStore> kv_;
  std::uint8_t stage_ = 0;
  bool released_ = false;
  bool kept_ = false;
  bool built_ = false;
  KeyTable& keys_;
  std::vector<Copy> copies_;  // up to the highest number copied
  std::uint64_t held_ = 0;
  std::uint64_t copies_start_ = 0;  // where the log begins: the end of the block
  // The earlier copies in log order; the last of each key is the one a copy may take over.
  std::vector<Earlier> earlier_;
  KeyTable earlier_keys_;
  std::vector<std::uint32_t> last_earlier_;  // per number of earlier_keys_: index in earlier_
  std::uint64_t taken_over_ = 0;
  std::uint64_t voided_ = 0;
  // After build_index(): copies not yet given to the store's write buffer.
  std::vector<KvEntry> unindexed_;
  std::uint64_t bytes_ = 0;
  // Copies gathered into large writes: [pending_at_, end_) is not written yet.
  Bytes pending_;
  std::uint64_t pending_at_ = 0;
  std::uint64_t end_ = 0;
  WritebackPacer writeback_;
};

}  // namespace zelkon::engine

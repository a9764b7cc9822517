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

namespace zelkon::engine {

// Entries are appended behind the new file's index block in the order they are copied; the
// index is kept beside them in memory until build_index() lays out its pages, and goes through
// the new store's write buffer after that, so that entries copied by the catch-up of a
// reclamation need no second layout. The file is removed unless release() handed it over.
class ReclaimTarget {
 public:
  // An empty database at `staging` whose index block has `stage`'s size.
  static Result<std::unique_ptr<ReclaimTarget>> create(std::string staging,
                                                       std::uint16_t hash_algorithm,
                                                       std::uint8_t stage);
  ~ReclaimTarget();
  ReclaimTarget(const ReclaimTarget&) = delete;
  ReclaimTarget& operator=(const ReclaimTarget&) = delete;

  // Appends the whole entry `raw`, found at `source` in the old file; the key's index entry
  // names the copy from now on (an earlier copy of the key stays in the log, before it).
  Result<void> copy(const KvEntry& source, ByteSpan raw);
  // Whether the copy of `key` came from `source_offset` of the old file.
  bool holds(ByteSpan key, std::uint64_t source_offset) const;
  bool holds(ByteSpan key) const;
  // Marks the copy of a key the database deleted meanwhile as deleted, as the old index does;
  // its deletion record (copied with the log) replays the mark if the index is ever rebuilt.
  Result<void> mark_deleted(ByteSpan key);

  // Lays out the pages of everything copied so far and syncs the file.
  Result<void> build_index();
  // Syncs the entries copied since the last sync, so that the last sync is short.
  Result<void> sync();
  // Writes the hot tail and then the header that names it (which syncs the file first).
  Result<FileHeader> finish(const FileHeader& old_header, const FileHeader& current_header);

  // The database is now the file: it is no longer removed, and its index goes to the engine.
  std::unique_ptr<DiskKVStore> release();

  std::uint64_t end() const { return end_; }
  std::uint64_t entries() const { return sources_.size(); }
  std::uint64_t bytes() const { return bytes_; }
  std::uint8_t stage() const { return stage_; }
  const std::string& path() const { return staging_; }

 private:
  ReclaimTarget(std::string staging, AppendWriter writer, std::unique_ptr<DiskKVStore> kv,
                std::uint8_t stage, std::uint64_t start);
  Result<void> flush_copies();

  struct Source {
    std::uint64_t offset = 0;  // in the old file
    std::uint32_t length = 0;
  };

  std::string staging_;
  AppendWriter writer_;
  std::unique_ptr<DiskKVStore> kv_;
  std::uint8_t stage_ = 0;
  bool released_ = false;
  bool built_ = false;
  std::unordered_map<Bytes, Source, KvHashKey, KvHashEqual> sources_;
  // Until build_index(): the index entry of every copy.
  KvEntryMap placed_;
  // After build_index(): copies not yet given to the store's write buffer.
  std::vector<KvEntry> unindexed_;
  std::uint64_t bytes_ = 0;
  // Copies gathered into large writes: [pending_at_, end_) is not written yet.
  Bytes pending_;
  std::uint64_t pending_at_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace zelkon::engine

// A compact in-memory copy of the file sync records this process has read or written.
//
// Every pass reads the record of every file in the folder; from the database that costs more
// than the walk itself. The database belongs to this process alone (the instance lock), and
// every write of a document goes through the state store, which tells the cache first, so a
// copy can never outlive the document it mirrors.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/state_documents.h"

namespace zelkon::state {

class SyncRecordCache {
 public:
  using PathDigest = std::array<std::uint8_t, 32>;

  // The cached record of `path` (its digest `digest`) in the relationship, if any.
  std::optional<model::FileSyncMeta> find(std::string_view relationship_id,
                                          const PathDigest& digest, std::string_view path) const;
  // Keeps a copy of a record just read or stored. Records whose digest is not 64 lower-case
  // hexadecimal digits (those of links hold the server's text) are not kept.
  void remember(std::string_view relationship_id, const PathDigest& digest,
                const model::FileSyncMeta& record);
  // A document at `document_path`, or anything below it, is about to change or go: every copy
  // it could concern is dropped.
  void forget(std::string_view document_path);

 private:
  // One record's copy, without its path: the record names it by the path's digest.
  struct Entry {
    PathDigest digest{};
    std::array<std::uint8_t, 32> content{};
    std::uint64_t size = 0;
    std::int64_t modified_at = 0;
    std::int64_t last_synced_at = 0;
    model::FileSyncStatus status = model::FileSyncStatus::kSynced;
  };

  // The copies of one relationship: the entries lie side by side in blocks of a fixed count,
  // found through a table of their positions (open addressing, linear probing).
  //
  // A first sync remembers its records a batch at a time, right after each commit has freed
  // its own MiB of temporaries: a node per record (about 136 bytes with its bucket) landed all
  // over that freed space, and each kept its page from being handed back after the pass.
  // Blocks of 1,024 entries hold the same records in about 100 bytes each (96 and a slot of
  // the table) and keep only their own pages.
  class Records {
   public:
    const Entry* find(const PathDigest& digest) const;
    void put(const Entry& entry);
    void erase(const PathDigest& digest);
    std::size_t size() const { return count_; }

   private:
    static constexpr std::size_t kBlockEntries = 1024;
    static constexpr std::uint32_t kEmpty = UINT32_MAX;

    Entry& at(std::size_t index) {
      return (*blocks_[index / kBlockEntries])[index % kBlockEntries];
    }
    const Entry& at(std::size_t index) const {
      return (*blocks_[index / kBlockEntries])[index % kBlockEntries];
    }
    // The slot that holds `digest`, or the empty slot where it would go.
    std::size_t slot_of(const PathDigest& digest) const;
    void grow_table();

    std::vector<std::unique_ptr<std::array<Entry, kBlockEntries>>> blocks_;
    std::vector<std::uint32_t> slots_;  // a power of two in size, at most three quarters used
    std::size_t count_ = 0;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Records> by_relationship_;
};

}  // namespace zelkon::state

// A compact in-memory copy of the file sync records this process has read or written.
//
// Every pass reads the record of every file in the folder; from the database that costs more
// than the walk itself. The database belongs to this process alone (the instance lock), and
// every write of a document goes through the state store, which tells the cache first, so a
// copy can never outlive the document it mirrors.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
  struct Entry {
    std::array<std::uint8_t, 32> content{};
    std::uint64_t size = 0;
    std::int64_t modified_at = 0;
    std::int64_t last_synced_at = 0;
    model::FileSyncStatus status = model::FileSyncStatus::kSynced;
  };
  struct DigestHash {
    std::size_t operator()(const PathDigest& digest) const;
  };
  using Records = std::unordered_map<PathDigest, Entry, DigestHash>;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Records> by_relationship_;
};

}  // namespace zelkon::state

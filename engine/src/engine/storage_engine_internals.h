// The parts of the storage engine's handle that only the engine's own sources read: kept out
// of the public header so that callers neither see nor recompile for them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/storage_engine.h"

namespace zelkon::engine {

// What readers saw before a change: given back to them when a sync of the change fails.
struct StorageEngine::Published {
  std::shared_ptr<const KvSnapshot> index;
  Bytes head;
  std::uint64_t sync_failures = 0;  // failed syncs of this thread before the change
  std::uint64_t failed_syncs = 0;   // failed_syncs_ before the change
};

// What a read beside a writer reads through without the writer lock (see read_path_).
struct StorageEngine::ReadPath {
  UniqueFd fd;
  std::shared_ptr<std::atomic<std::uint64_t>> synced_end;
};

// Makes layout_changes_ odd for its life.
struct StorageEngine::LayoutChange {
  explicit LayoutChange(std::atomic<std::uint64_t>& c) : changes(c) { changes.fetch_add(1); }
  ~LayoutChange() { changes.fetch_add(1); }
  LayoutChange(const LayoutChange&) = delete;
  LayoutChange& operator=(const LayoutChange&) = delete;
  std::atomic<std::uint64_t>& changes;
};

// The lock file beside a database: opened (created if missing, never truncated or deleted)
// and held with an exclusive non-blocking flock for the life of the handle.
Result<UniqueFd> acquire_lock_file(const std::string& lock_path);

}  // namespace zelkon::engine

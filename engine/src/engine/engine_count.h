// Counting a database when it is opened: entries by kind, the live tree and the free space.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "engine/binary_utils.h"
#include "engine/engine_counters.h"
#include "engine/engine_error.h"
#include "engine/kv_pages.h"

namespace zelkon::engine {

class StorageEngine;

// What the open learns of the live entries while its one pass over the index checks the pages
// (DiskKVStore::open hands every live entry to add()). Whatever else the open needs to know of
// every entry is gathered here too, rather than by another read of the whole block.
struct IndexCensus {
  std::uint64_t live = 0;
  std::uint64_t by_type[kKvTypeMask + 1] = {};
  // The keys of the live snapshot entries.
  std::vector<Bytes> snapshot_keys;

  void add(std::span<const std::uint8_t> hash, const KvPage::Location& entry);
};

struct OpenCount {
  std::shared_ptr<EngineCounters> counters;
  // The keys of the live snapshot entries, met on the same pass over the index.
  std::vector<Bytes> snapshot_keys;
};

// A fresh counters record for the database `engine` holds. Never fails: a tree that cannot be
// walked is logged and counts 0 files and 0 directories. With ZELKON_INIT_COUNTERS_FULL set to
// a non-empty text, chunk and file records are read to fill `chunk_data` and `logical_data`.
// With a `census` of the engine's index (taken over), the live entries are taken from it
// instead of being listed again.
OpenCount initialize_counters(const StorageEngine& engine, IndexCensus* census = nullptr);

// (files, directories) reachable from the root directory. The walk is bounded: a directory
// nested deeper than kMaxDirectoryDepth, or more directories than the index has entries (each
// real directory has its own path link), means a crafted or damaged tree and is CorruptEntry.
Result<std::pair<std::uint64_t, std::uint64_t>> count_live_tree(const StorageEngine& engine);

}  // namespace zelkon::engine

// Counting a database when it is opened: entries by kind, the live tree and the free space.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "engine/binary_utils.h"
#include "engine/engine_counters.h"
#include "engine/engine_error.h"
#include "engine/kv_census.h"

namespace zelkon::engine {

class StorageEngine;

struct OpenCount {
  std::shared_ptr<EngineCounters> counters;
  // The keys of the live snapshot entries, met on the same pass over the index.
  std::set<Bytes> snapshot_keys;
};

// A fresh counters record for the database `engine` holds. Never fails: a tree that cannot be
// walked is logged and counts 0 files and 0 directories. With ZELKON_INIT_COUNTERS_FULL set to
// a non-empty text, chunk and file records are read to fill `chunk_data` and `logical_data`.
// With a `census` of the engine's live entries (taken over; its `entries` is not read), the
// live entries are taken from it instead of being listed again.
OpenCount initialize_counters(const StorageEngine& engine, KvCensus* census = nullptr);

// (files, directories) reachable from the root directory. The walk is bounded: a directory
// nested deeper than kMaxDirectoryDepth, or more directories than the index has entries (each
// real directory has its own path link), means a crafted or damaged tree and is CorruptEntry.
Result<std::pair<std::uint64_t, std::uint64_t>> count_live_tree(const StorageEngine& engine);

}  // namespace zelkon::engine

// The keys of the snapshot entries an open database holds, kept in memory beside its index.
//
// Snapshots are few, but their entries are spread over every page of the index: listing them
// by scanning the pages made the first delete of each minute (which lists the snapshots to
// find one of the current HEAD) take seconds in a large database. The engine notes the key of
// every snapshot entry it indexes (at open from the counting pass that reads every page
// anyway, then on each store) and looks those keys up when listing. A key stays noted until
// its entry is tombstoned; a listing checks each key against the index, so a key whose entry
// has left the index (a reclamation drops tombstoned entries) is skipped.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <unordered_set>
#include <vector>

#include "engine/binary_utils.h"
#include "engine/disk_kv_store.h"

namespace zelkon::engine {

class SnapshotKeys {
 public:
  // Replaces the keys with those of a counting pass over the whole index.
  void reset(std::set<Bytes> keys);
  // Notes `key` when `type_code` (an index entry's flags or type code) is a snapshot's.
  void note(std::uint8_t type_code, ByteSpan key);
  void forget(ByteSpan key);
  std::vector<Bytes> keys() const;

 private:
  mutable std::mutex lock_;  // guards keys_; taken alone or last
  std::unordered_set<Bytes, KvHashKey, KvHashEqual> keys_;
};

}  // namespace zelkon::engine

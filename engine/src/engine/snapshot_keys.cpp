// SnapshotKeys: the in-memory list of snapshot entry keys.
#include "engine/snapshot_keys.h"

#include "engine/kv_pages.h"

namespace zelkon::engine {

// Holds the snapshot entry keys in one set behind one lock: reset replaces them all, note and
// forget keep the set current, and keys() returns a copy that stays valid after later changes.
void SnapshotKeys::reset(std::set<Bytes> keys) {
  std::lock_guard guard(lock_);
  keys_.clear();
  while (!keys.empty()) keys_.insert(std::move(keys.extract(keys.begin()).value()));
}

void SnapshotKeys::note(std::uint8_t type_code, ByteSpan key) {
  // Bits outside the mask are ignored; other types return before taking the lock.
  if ((type_code & kKvTypeMask) != kKvSnapshotTypeCode) return;
  std::lock_guard guard(lock_);
  keys_.emplace(key.begin(), key.end());
}

void SnapshotKeys::forget(ByteSpan key) {
  std::lock_guard guard(lock_);
  if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
}

std::vector<Bytes> SnapshotKeys::keys() const {
  std::lock_guard guard(lock_);
  return {keys_.begin(), keys_.end()};
}

}  // namespace zelkon::engine

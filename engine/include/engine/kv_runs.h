// KvRun and KvRunStack: the write buffer as readers see it, in immutable sorted runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/kv_pages.h"

namespace zelkon::engine {

// An immutable run of index entries sorted by hash, each hash once. The hashes lie back to
// back in one buffer and the locations in another, so a run of a million entries is two
// allocations, and a lookup is a binary search that copies nothing.
class KvRun {
 public:
  class Builder;

  // The entries of both runs, `newer` superseding `older` where a hash is in both.
  static std::shared_ptr<const KvRun> merge(const KvRun& newer, const KvRun& older);

  std::size_t size() const { return locations_.size(); }
  std::span<const std::uint8_t> hash(std::size_t i) const {
    const std::uint64_t begin = i == 0 ? 0 : key_ends_[i - 1];
    return {keys_.data() + begin, static_cast<std::size_t>(key_ends_[i] - begin)};
  }
  const KvPage::Location& location(std::size_t i) const { return locations_[i]; }
  // The entry of `hash` (deleted or not), or null.
  const KvPage::Location* find(std::span<const std::uint8_t> hash) const;

 private:
  void append(std::span<const std::uint8_t> hash, const KvPage::Location& at);
  void reserve(std::size_t entries, std::size_t key_bytes);
  void clear();

  std::vector<std::uint8_t> keys_;
  std::vector<std::uint64_t> key_ends_;  // end of hash i in keys_
  // The first 8 bytes of hash i as a big-endian number (zero-padded): sorted as the hashes
  // are, so a lookup compares numbers and reads a hash only where they are equal.
  std::vector<std::uint64_t> leads_;
  std::vector<KvPage::Location> locations_;
};

// Collects entries in write order; build() makes the run, a later entry of a hash
// superseding an earlier one.
class KvRun::Builder {
 public:
  void add(std::span<const std::uint8_t> hash, const KvPage::Location& at) {
    added_.append(hash, at);
  }
  void add(const KvEntry& e) { add(e.hash, {e.offset, e.length, e.flags}); }
  bool empty() const { return added_.size() == 0; }
  std::size_t size() const { return added_.size(); }
  // Room for `entries` entries of `key_bytes` hash bytes in all, when the count is known.
  void reserve(std::size_t entries, std::size_t key_bytes) { added_.reserve(entries, key_bytes); }
  // Keeps the buffers' capacity: a builder is refilled for every commit.
  void clear() { added_.clear(); }
  std::shared_ptr<const KvRun> build();

 private:
  KvRun added_;  // in write order, not yet sorted
};

// The runs of one published write buffer, newest first: the first run holding a hash gives
// its entry. Publishing a change adds a run of the changed entries, and runs are merged so
// that each is more than twice the size of the run above it: a buffer of n entries has at
// most log2(n) + 1 runs, and an entry is copied O(log n) times however often the buffer is
// published.
class KvRunStack {
 public:
  const KvPage::Location* find(std::span<const std::uint8_t> hash) const;
  // Every buffered entry once, as find() gives it (deleted ones too), in no particular order.
  void for_each(const std::function<bool(std::span<const std::uint8_t>, const KvPage::Location&)>&
                    visit) const;
  // Entries summed over the runs: a hash in several runs is counted in each.
  std::size_t run_entries() const;
  std::size_t run_count() const { return runs_.size(); }
  bool empty() const { return runs_.empty(); }

  // Writer side: a stack with `run` on top, merged as described above.
  KvRunStack pushed(std::shared_ptr<const KvRun> run) const;
  // A stack with `run` below every run of this one.
  KvRunStack under(std::shared_ptr<const KvRun> run) const;

 private:
  std::vector<std::shared_ptr<const KvRun>> runs_;  // newest first
};

}  // namespace zelkon::engine

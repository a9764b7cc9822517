// The key hashes a reclamation holds in memory, in one block instead of one allocation each.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/binary_utils.h"
#include "engine/kv_pages.h"

namespace zelkon::engine {

// A set of key hashes of one length H, each numbered by the order it was first added; the
// numbers index the caller's own arrays of what it keeps per key. A reclamation holds every
// live key of the database at once, several times over: a key here costs H bytes and two slots
// of 4 bytes, where a node of a standard set with its own key vector costs over 100 bytes.
// Keys are digests, so their first bytes are already an even hash.
class KeyTable {
 public:
  explicit KeyTable(std::size_t key_length) : h_(key_length) {}

  // The number of `key` and whether it was added now; a key erased before is added again
  // under its old number. `key` must be H bytes long.
  std::pair<std::uint32_t, bool> insert(ByteSpan key);
  std::optional<std::uint32_t> find(ByteSpan key) const;
  bool contains(ByteSpan key) const { return find(key).has_value(); }
  // Room for `count` keys in all, when the count is known: a table grown by doublings holds
  // up to twice the room it needs, and both arrays while it moves.
  void reserve(std::size_t count);
  // Leaves the number taken; find() no longer finds the key.
  void erase(ByteSpan key);
  ByteSpan key(std::uint32_t number) const { return ByteSpan(keys_.data() + number * h_, h_); }
  // Keys added, erased ones included: the numbers run below this.
  std::uint32_t numbers() const { return static_cast<std::uint32_t>(erased_.size()); }
  std::size_t key_length() const { return h_; }
  std::size_t size() const { return numbers() - erased_count_; }
  // Calls `f(key)` for every key not erased.
  template <typename F>
  void for_each(F&& f) const {
    for (std::uint32_t n = 0; n < numbers(); ++n) {
      if (!erased_[n]) f(key(n));
    }
  }
  // Gives the memory back.
  void clear();

 private:
  std::size_t slot_of(ByteSpan key) const;
  void grow();
  void rehash(std::size_t slots);

  std::size_t h_;
  Bytes keys_;                        // key n at [n * H, (n + 1) * H)
  std::vector<bool> erased_;          // per number
  std::vector<std::uint32_t> slots_;  // open addressing: 0 = empty, else number + 1
  std::size_t erased_count_ = 0;
};

// Index entries listed by a reclamation (live entries to read, roots, entries a walk reached):
// their keys in one block and their places in one array, with a byte of the caller's bits
// each, so that an entry costs H + 17 bytes instead of a key vector and its heap block.
class EntryList {
 public:
  // Not explicit, so that `list = {}` empties a list and gives its memory back.
  EntryList() = default;
  explicit EntryList(std::size_t key_length) : h_(key_length) {}

  // `key` must be H bytes long.
  void push(ByteSpan key, const KvPage::Location& at, std::uint8_t bits = 0) {
    keys_.insert(keys_.end(), key.begin(), key.begin() + h_);
    at_.push_back(at);
    bits_.push_back(bits);
  }
  std::size_t size() const { return at_.size(); }
  bool empty() const { return at_.empty(); }
  // Room for `count` entries in all, when the count is known (see KeyTable::reserve()).
  void reserve(std::size_t count) {
    keys_.reserve(count * h_);
    at_.reserve(count);
    bits_.reserve(count);
  }
  std::size_t key_length() const { return h_; }
  ByteSpan key(std::size_t i) const { return ByteSpan(keys_.data() + i * h_, h_); }
  const KvPage::Location& at(std::size_t i) const { return at_[i]; }
  std::uint8_t bits(std::size_t i) const { return bits_[i]; }
  // The entry `i` as an index entry (its key copied).
  KvEntry entry(std::size_t i) const {
    const ByteSpan k = key(i);
    return KvEntry{Bytes(k.begin(), k.end()), at_[i].offset, at_[i].length, at_[i].flags};
  }
  // Puts the entries in log order, in place, and keeps one of those at the same offset.
  void sort_by_offset();
  void clear() { *this = EntryList(h_); }

 private:
  std::size_t h_ = 0;
  Bytes keys_;  // key i at [i * H, (i + 1) * H)
  std::vector<KvPage::Location> at_;
  std::vector<std::uint8_t> bits_;
};

}  // namespace zelkon::engine

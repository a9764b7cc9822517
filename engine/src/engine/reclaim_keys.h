// The key hashes a reclamation holds in memory, in one block instead of one allocation each.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/binary_utils.h"
#include "engine/kv_pages.h"

namespace zelkon::engine {

// A set of key hashes of one length H, each numbered by the order it was first added, with a
// byte of the caller's bits per key; the numbers index the caller's own arrays of what it keeps
// per key. A reclamation holds every live key of the database at once: a key here costs H bytes,
// its bits and two slots of 4 bytes, where a node of a standard set with its own key vector costs
// over 100 bytes. One table serves a whole run (the walk's marks, the copies' places), so that it
// holds each key once. Keys are digests, so their first bytes are already an even hash.
class KeyTable {
 public:
  explicit KeyTable(std::size_t key_length) : h_(key_length) {}

  // The number of `key` and whether it was added now, with no bits. `key` must be H bytes long.
  std::pair<std::uint32_t, bool> insert(ByteSpan key);
  std::optional<std::uint32_t> find(ByteSpan key) const;
  bool contains(ByteSpan key) const { return find(key).has_value(); }
  // Whether `key` is in with one of `bits`.
  bool has(ByteSpan key, std::uint8_t bits) const {
    const auto n = find(key);
    return n && (bits_[*n] & bits) != 0;
  }
  std::uint8_t bits(std::uint32_t number) const { return bits_[number]; }
  void set_bits(std::uint32_t number, std::uint8_t bits) { bits_[number] |= bits; }
  void clear_bits(std::uint32_t number, std::uint8_t bits) {
    bits_[number] &= static_cast<std::uint8_t>(~bits);
  }
  // Room for `count` keys in all, when the count is known: a slot array grown by doublings
  // holds up to twice the room it needs, and both arrays while it moves. (The keys themselves
  // lie in blocks of a fixed size, which never move.)
  void reserve(std::size_t count);
  ByteSpan key(std::uint32_t number) const {
    return ByteSpan(blocks_[number / kBlockKeys].get() + (number % kBlockKeys) * h_, h_);
  }
  // The numbers run below this.
  std::uint32_t size() const { return static_cast<std::uint32_t>(bits_.size()); }
  std::size_t key_length() const { return h_; }
  // Gives the memory back.
  void clear();

 private:
  // Keys per block: 512 KiB blocks of 32-byte keys, each a mapping of its own that is given
  // back whole (see set_allocator_limits()). A single array grown by doublings would hold up
  // to twice the keys' bytes, and both arrays while it moves.
  static constexpr std::uint32_t kBlockKeys = 1 << 14;

  std::size_t slot_of(ByteSpan key) const;
  void grow();
  void rehash(std::size_t slots);

  std::size_t h_;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;  // key n in block n / kBlockKeys
  std::vector<std::uint8_t> bits_;                       // per number
  std::vector<std::uint32_t> slots_;  // open addressing: 0 = empty, else number + 1
};

// Index entries listed by a reclamation (live entries to read, roots, entries a walk reached):
// their keys in one block and their places in one array, with a byte of the caller's bits
// each, so that an entry costs H + 17 bytes instead of a key vector and its heap block.
class EntryList {
 public:
  // Not explicit, so that `list = {}` empties a list and gives its memory back.
  EntryList() = default;
  explicit EntryList(std::size_t key_length) : h_(key_length) {}
  static EntryList numbers() { return EntryList(sizeof(std::uint32_t)); }

  // `key` must be H bytes long.
  void push(ByteSpan key, const KvPage::Location& at, std::uint8_t bits = 0) {
    keys_.insert(keys_.end(), key.begin(), key.begin() + h_);
    at_.push_back(at);
    bits_.push_back(bits);
  }
  // A list of numbers(): the key numbered `number`.
  void push(std::uint32_t number, const KvPage::Location& at, std::uint8_t bits = 0) {
    std::uint8_t bytes[sizeof number];
    store_u32_le(bytes, number);
    push(ByteSpan(bytes), at, bits);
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
  std::uint32_t number(std::size_t i) const { return load_u32_le(keys_.data() + i * h_); }
  const KvPage::Location& at(std::size_t i) const { return at_[i]; }
  std::uint8_t bits(std::size_t i) const { return bits_[i]; }
  // The entry `i` as an index entry (its key copied).
  KvEntry entry(std::size_t i) const {
    const ByteSpan k = key(i);
    return KvEntry{Bytes(k.begin(), k.end()), at_[i].offset, at_[i].length, at_[i].flags};
  }
  // The entry `i` of a list of numbers() whose keys `keys` holds.
  KvEntry entry(std::size_t i, const KeyTable& keys) const {
    const ByteSpan k = keys.key(number(i));
    return KvEntry{Bytes(k.begin(), k.end()), at_[i].offset, at_[i].length, at_[i].flags};
  }
  // Puts the entries in log order, in place, and keeps one of those at the same offset.
  void sort_by_offset();
  // Drops the entries at `offset` and beyond from a list in log order, and gives back the room
  // of all it dropped (here and in sort_by_offset()).
  void drop_from(std::uint64_t offset);
  void clear() { *this = EntryList(h_); }

 private:
  std::size_t h_ = 0;
  Bytes keys_;  // key i at [i * H, (i + 1) * H)
  std::vector<KvPage::Location> at_;
  std::vector<std::uint8_t> bits_;
};

}  // namespace zelkon::engine

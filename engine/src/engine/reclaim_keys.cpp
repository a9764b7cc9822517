// KeyTable: fixed-length keys in one block, found through an open-addressed slot array.
#include "engine/reclaim_keys.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace zelkon::engine {

namespace {

// Slots in use at most this share (in tenths) of the array: linear probing stays short below
// it, and the array costs at most 2.9 slots per key after a doubling.
constexpr std::size_t kLoadTenths = 7;
constexpr std::size_t kFirstSlots = 1024;

std::size_t hash_of(ByteSpan key) {
  // The keys are digests: their first bytes are as good a hash as any. Mixed once more so that
  // keys made alike (in tests) spread too.
  std::uint64_t v = 0;
  std::memcpy(&v, key.data(), std::min<std::size_t>(8, key.size()));
  v ^= v >> 29;
  v *= 0xbf58476d1ce4e5b9ULL;
  v ^= v >> 32;
  return static_cast<std::size_t>(v);
}

}  // namespace

std::size_t KeyTable::slot_of(ByteSpan key) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash_of(key) & mask;; i = (i + 1) & mask) {
    const std::uint32_t s = slots_[i];
    if (s == 0 || std::memcmp(this->key(s - 1).data(), key.data(), h_) == 0) return i;
  }
}

void KeyTable::rehash(std::size_t slots) {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(slots, 0);
  for (std::uint32_t s : old) {
    if (s != 0) slots_[slot_of(key(s - 1))] = s;
  }
}

void KeyTable::grow() { rehash(slots_.empty() ? kFirstSlots : slots_.size() * 2); }

void KeyTable::reserve(std::size_t count) {
  bits_.reserve(count);
  std::size_t slots = slots_.empty() ? kFirstSlots : slots_.size();
  while ((count + 1) * 10 > slots * kLoadTenths) slots *= 2;
  if (slots != slots_.size()) rehash(slots);
}

std::pair<std::uint32_t, bool> KeyTable::insert(ByteSpan key) {
  if ((size() + 1) * 10 > slots_.size() * kLoadTenths) grow();
  const std::size_t i = slot_of(key);
  if (slots_[i] != 0) return {slots_[i] - 1, false};
  const std::uint32_t n = size();
  if (n % kBlockKeys == 0) {
    blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kBlockKeys * h_));
  }
  std::memcpy(blocks_[n / kBlockKeys].get() + (n % kBlockKeys) * h_, key.data(), h_);
  bits_.push_back(0);
  slots_[i] = n + 1;
  return {n, true};
}

std::optional<std::uint32_t> KeyTable::find(ByteSpan key) const {
  if (slots_.empty() || key.size() != h_) return std::nullopt;
  const std::uint32_t s = slots_[slot_of(key)];
  if (s == 0) return std::nullopt;
  return s - 1;
}

void KeyTable::clear() {
  blocks_ = std::vector<std::unique_ptr<std::uint8_t[]>>();
  bits_ = {};
  slots_ = {};
}

void EntryList::sort_by_offset() {
  const std::size_t n = size();
  // order[j]: the entry that goes to place j. The entries then move along the cycles of the
  // permutation, one entry's room at a time: a copy of the list would double the peak.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    return at_[a].offset < at_[b].offset;
  });
  Bytes held(h_);
  for (std::size_t i = 0; i < n; ++i) {
    if (order[i] == i) continue;
    std::memcpy(held.data(), keys_.data() + i * h_, h_);
    const KvPage::Location held_at = at_[i];
    const std::uint8_t held_bits = bits_[i];
    std::size_t j = i;
    while (order[j] != i) {
      const std::size_t k = order[j];
      std::memcpy(keys_.data() + j * h_, keys_.data() + k * h_, h_);
      at_[j] = at_[k];
      bits_[j] = bits_[k];
      order[j] = static_cast<std::uint32_t>(j);
      j = k;
    }
    std::memcpy(keys_.data() + j * h_, held.data(), h_);
    at_[j] = held_at;
    bits_[j] = held_bits;
    order[j] = static_cast<std::uint32_t>(j);
  }
  order = {};
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (kept > 0 && at_[kept - 1].offset == at_[i].offset) continue;
    if (kept != i) {
      std::memcpy(keys_.data() + kept * h_, keys_.data() + i * h_, h_);
      at_[kept] = at_[i];
      bits_[kept] = bits_[i];
    }
    ++kept;
  }
  keys_.resize(kept * h_);
  at_.resize(kept);
  bits_.resize(kept);
}

void EntryList::drop_from(std::uint64_t offset) {
  std::size_t kept = at_.size();
  while (kept > 0 && at_[kept - 1].offset >= offset) --kept;
  keys_.resize(kept * h_);
  at_.resize(kept);
  bits_.resize(kept);
  // One array at a time, so that only one is held twice while it moves.
  keys_.shrink_to_fit();
  at_.shrink_to_fit();
  bits_.shrink_to_fit();
}

}  // namespace zelkon::engine

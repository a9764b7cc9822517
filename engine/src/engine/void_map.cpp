// VoidMap: best-fit reuse of free gaps in the log.
#include "engine/void_map.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "engine/file_header.h"

namespace zelkon::engine {

// Keeps the same gaps in two maps, one from offset to size and one from size to offsets, so that
// neighbours and best fits are both found by lookup. Changes go through insert() and erase(),
// which keep the maps in step; the take methods remove a whole gap and put back what is left. The
// minimum size set here, 63 when the algorithm has no header size, decides whether the space
// behind a taken part is kept.
VoidMap::VoidMap(std::uint16_t hash_algorithm)
    : min_entry_size_(entry_header_size(hash_algorithm) ? entry_header_size(hash_algorithm) : 63) {}

void VoidMap::erase(std::uint64_t offset, std::uint32_t size) {
  auto it = by_size_.find(size);
  if (it != by_size_.end()) {
    it->second.erase(offset);
    // An empty set must not stay behind, because take() reads the first offset of the set it finds
    // without checking.
    if (it->second.empty()) by_size_.erase(it);
  }
  by_offset_.erase(offset);
}

// Joins the new gap with a neighbour that ends where it starts and one that starts where it ends:
// 1100+100 between 1000+100 and 1200+70 becomes 1000+270.
void VoidMap::insert(std::uint64_t offset, std::uint32_t size) {
  if (size == 0) return;
  auto it = by_offset_.find(offset);
  if (it != by_offset_.end()) {
    if (it->second == size) return;
    erase(offset, it->second);
  }
  // Sizes are stored in 32 bits, so touching gaps whose sum would not fit stay separate.
  constexpr std::uint64_t kMaxGap = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t start = offset;
  std::uint64_t length = size;
  auto next = by_offset_.lower_bound(offset);
  if (next != by_offset_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start && prev->second + length <= kMaxGap) {
      start = prev->first;
      length += prev->second;
      erase(prev->first, prev->second);
    }
  }
  next = by_offset_.lower_bound(offset);
  if (next != by_offset_.end() && next->first == offset + size &&
      length + next->second <= kMaxGap) {
    length += next->second;
    erase(next->first, next->second);
  }
  by_offset_[start] = static_cast<std::uint32_t>(length);
  by_size_[static_cast<std::uint32_t>(length)].insert(start);
}

std::optional<Void> VoidMap::take(std::uint32_t needed) {
  auto it = by_size_.lower_bound(needed);
  if (it == by_size_.end()) return std::nullopt;
  const std::uint32_t size = it->first;
  const std::uint64_t offset = *it->second.begin();
  erase(offset, size);
  const std::uint32_t rest = size - needed;
  // Taking 64 of 100 bytes leaves 36, under a minimum of 63, so they are dropped. The returned
  // full size still covers them.
  if (rest >= min_entry_size_) insert(offset + needed, rest);
  return Void{offset, size};
}

// Like take(), but passes over gaps for which skip returns true and goes on to higher offsets,
// then larger sizes. The callback must not change this map, which is being walked.
std::optional<Void> VoidMap::take_unless(std::uint32_t needed,
                                         const std::function<bool(const Void&)>& skip) {
  for (auto it = by_size_.lower_bound(needed); it != by_size_.end(); ++it) {
    for (std::uint64_t offset : it->second) {
      if (skip(Void{offset, it->first})) continue;
      // Copied first, since erase() may remove the node that the iterator points to.
      const std::uint32_t size = it->first;
      erase(offset, size);
      const std::uint32_t rest = size - needed;
      if (rest >= min_entry_size_) insert(offset + needed, rest);
      return Void{offset, size};
    }
  }
  return std::nullopt;
}

// Cuts a range out of the gap that holds offset, clipped to that gap's end. From 1000+200, taking
// 1050+50 leaves 1000+50 and 1100+100: the front stays at whatever size, the tail only from the
// minimum size up.
void VoidMap::take_range(std::uint64_t offset, std::uint32_t size) {
  auto it = by_offset_.upper_bound(offset);
  if (it == by_offset_.begin()) return;
  --it;
  const std::uint64_t start = it->first;
  const std::uint64_t end = start + it->second;
  if (offset >= end) return;
  erase(start, it->second);
  if (offset > start) insert(start, static_cast<std::uint32_t>(offset - start));
  const std::uint64_t taken_end = std::min(end, offset + size);
  if (end - taken_end >= min_entry_size_) {
    insert(taken_end, static_cast<std::uint32_t>(end - taken_end));
  }
}

std::uint64_t VoidMap::total_bytes() const {
  std::uint64_t sum = 0;
  for (const auto& [offset, size] : by_offset_) sum += size;
  return sum;
}

// Walks the sizes downwards; where the limit cuts through equal sizes, the lowest offsets win. The
// result is then put in offset order, as pairs() has it.
std::vector<Void> VoidMap::largest(std::size_t limit) const {
  if (by_offset_.size() <= limit) return pairs();
  std::vector<Void> out;
  out.reserve(limit);
  for (auto it = by_size_.rbegin(); it != by_size_.rend() && out.size() < limit; ++it) {
    for (std::uint64_t offset : it->second) {
      if (out.size() == limit) break;
      out.push_back(Void{offset, it->first});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Void& a, const Void& b) { return a.offset < b.offset; });
  return out;
}

std::vector<Void> VoidMap::pairs() const {
  std::vector<Void> out;
  out.reserve(by_offset_.size());
  for (const auto& [offset, size] : by_offset_) out.push_back(Void{offset, size});
  return out;
}

}  // namespace zelkon::engine

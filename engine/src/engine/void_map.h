// VoidMap: the free gaps of the log, found by offset and by best-fitting size.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace zelkon::engine {

struct Void {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  friend bool operator==(const Void&, const Void&) = default;
};

class VoidMap {
 public:
  explicit VoidMap(std::uint16_t hash_algorithm = 1);

  // Records a gap; size 0 is ignored and an existing offset takes the new size. Gaps are not
  // merged and may be smaller than an entry (they are then never taken).
  void insert(std::uint64_t offset, std::uint32_t size);
  // Best fit: the smallest gap of at least `needed` bytes, lowest offset first. A remainder of
  // at least one entry header is kept as a new gap. Returns the gap with its full size.
  std::optional<Void> take(std::uint32_t needed);
  std::uint64_t total_bytes() const;
  std::size_t size() const { return by_offset_.size(); }
  // All gaps in ascending offset order.
  std::vector<Void> pairs() const;

 private:
  void erase(std::uint64_t offset, std::uint32_t size);

  std::map<std::uint64_t, std::uint32_t> by_offset_;
  std::map<std::uint32_t, std::set<std::uint64_t>> by_size_;
  std::uint32_t min_entry_size_;
};

}  // namespace zelkon::engine

// VoidMap: the free gaps of the log, found by offset and by best-fitting size.
#pragma once

#include <cstdint>
#include <functional>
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

  // Records a gap; size 0 is ignored and an existing offset takes the new size. A gap that
  // touches the one before or after it is joined with it (as long as the sum fits 32 bits),
  // so freed neighbours become one gap that a larger entry can take. Gaps may be smaller than
  // an entry (they are then never taken).
  void insert(std::uint64_t offset, std::uint32_t size);
  // Best fit: the smallest gap of at least `needed` bytes, lowest offset first. A remainder of
  // at least one entry header is kept as a new gap. Returns the gap with its full size.
  std::optional<Void> take(std::uint32_t needed);
  // The same among the gaps `skip` does not refuse.
  std::optional<Void> take_unless(std::uint32_t needed,
                                  const std::function<bool(const Void&)>& skip);
  // Takes [offset, offset + size) out of the gap that holds its start, as take() would have
  // when it handed that gap out for an entry of `size` bytes (the open's replay of a commit
  // that wrote into a gap). Nothing happens when no gap holds `offset`.
  void take_range(std::uint64_t offset, std::uint32_t size);
  std::uint64_t total_bytes() const;
  std::size_t size() const { return by_offset_.size(); }
  // All gaps in ascending offset order.
  std::vector<Void> pairs() const;
  // The `limit` largest gaps (the lowest offsets among equal sizes), in ascending offset
  // order: what the hot tail records. Gaps left out stay unused until a reclamation, which
  // rewrites the file without them, so the list a commit writes stays small.
  std::vector<Void> largest(std::size_t limit) const;

 private:
  void erase(std::uint64_t offset, std::uint32_t size);

  std::map<std::uint64_t, std::uint32_t> by_offset_;
  std::map<std::uint32_t, std::set<std::uint64_t>> by_size_;
  std::uint32_t min_entry_size_;
};

// The most gaps a hot tail lists (13 bytes each).
inline constexpr std::size_t kHotTailVoidLimit = 4096;

}  // namespace zelkon::engine

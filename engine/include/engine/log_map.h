// LogMap: a read-only map of the database file, so that reading an entry takes no system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/map_regions.h"

namespace zelkon::engine {

// One map of a fixed span of address space over the file, made once: the file grows under it
// without a new map, and a file larger than the span is read past its end with pread. A copy
// out of it is guarded (copy_from_map): a page the file no longer holds, because it was cut
// short, or that the disk cannot read, makes the copy fail instead of ending the process.
//
// Bytes past the end of the file that share the file's last page read as zeros without a
// fault, so a copy alone does not prove the file holds them: callers take a copy only when
// their own checks of the bytes (a digest) pass, and read anything else with pread.
//
// The page tables of the span are filled a region at a time as reads reach it (MapRegions).
class LogMap {
 public:
  // Address space, not memory: only the pages copied from become resident, as file cache.
  static constexpr std::uint64_t kSpan = std::uint64_t{1} << 36;  // 64 GiB

  // The map of `fd`'s file, or null when the system refuses one (callers then use pread).
  static std::shared_ptr<const LogMap> open(int fd);

  LogMap(const LogMap&) = delete;
  LogMap& operator=(const LogMap&) = delete;
  ~LogMap();

  // Copies `size` bytes at `offset` of the file to `to`. False when the range lies beyond
  // the span or the copy met a page the file cannot supply.
  bool copy(void* to, std::uint64_t offset, std::size_t size) const;
  // Asks the processor for the first bytes of [offset, offset + size) ahead of a copy(), so
  // that their cache miss runs beside other work. Never faults, whatever the range.
  void prefetch(std::uint64_t offset, std::size_t size) const;

 private:
  explicit LogMap(const std::uint8_t* base) : base_(base), regions_(base, kSpan) {}

  const std::uint8_t* base_;
  MapRegions regions_;
};

}  // namespace zelkon::engine

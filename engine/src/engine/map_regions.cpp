// MapRegions: one MADV_POPULATE_READ per region, on the first read that reaches it.
#include "engine/map_regions.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>

namespace zelkon::engine {

namespace {

// Linux 5.14; older kernels answer EINVAL, and reads then fault page by page as before.
#ifndef MADV_POPULATE_READ
constexpr int MADV_POPULATE_READ = 22;
#endif

std::atomic<bool> g_unsupported{false};

}  // namespace

MapRegions::MapRegions(const std::uint8_t* base, std::size_t length)
    : base_(base),
      length_(length),
      regions_((length + kRegionSize - 1) / kRegionSize),
      asked_(new std::atomic<std::uint64_t>[(regions_ + 63) / 64]) {
  for (std::size_t i = 0; i < (regions_ + 63) / 64; ++i) asked_[i].store(0);
}

void MapRegions::populate(std::size_t region) const {
  const std::uint64_t bit = std::uint64_t{1} << (region % 64);
  // One reader asks; the others read on (and fault, if they get there first).
  if ((asked_[region / 64].fetch_or(bit) & bit) != 0 || g_unsupported.load()) return;
  const std::size_t start = region * kRegionSize;
  const std::size_t size = std::min(kRegionSize, length_ - start);
  if (::madvise(const_cast<std::uint8_t*>(base_ + start), size, MADV_POPULATE_READ) != 0 &&
      errno == EINVAL) {
    g_unsupported.store(true);
  }
}

}  // namespace zelkon::engine

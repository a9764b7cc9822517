// MapRegions: one MADV_POPULATE_READ per region the file cache holds, on the first read that
// reaches it.
#include "engine/map_regions.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
  // Reads through the map are lookups at random places: a page fault reads what it needs, not
  // the megabytes around it that the kernel's read-around for a fault would bring in (as much
  // as the disk's read-ahead, 8 MiB on some virtual disks). Scans read with pread, whose
  // read-ahead this leaves alone.
  if (length_ > 0) ::madvise(const_cast<std::uint8_t*>(base_), length_, MADV_RANDOM);
}

void MapRegions::populate(std::size_t region, const std::uint8_t* at, std::size_t size) const {
  if (g_unsupported.load()) return;
  const std::size_t start = region * kRegionSize;
  const std::size_t length = std::min(kRegionSize, length_ - start);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::array<unsigned char, kRegionSize / 4096> resident{};
  const std::size_t pages = (length + page - 1) / page;
  const bool cached =
      pages <= resident.size() &&
      ::mincore(const_cast<std::uint8_t*>(base_ + start), length, resident.data()) == 0 &&
      std::all_of(resident.begin(), resident.begin() + pages,
                  [](unsigned char r) { return (r & 1) != 0; });
  auto ask = [](const std::uint8_t* from, std::size_t bytes) {
    if (::madvise(const_cast<std::uint8_t*>(from), bytes, MADV_POPULATE_READ) != 0 &&
        errno == EINVAL) {
      g_unsupported.store(true);
    }
  };
  if (cached) {
    const std::uint64_t bit = std::uint64_t{1} << (region % 64);
    // One reader asks; the others read on (and fault, if they get there first).
    if ((asked_[region / 64].fetch_or(bit) & bit) == 0) ask(base_ + start, length);
    return;
  }
  // The pages of the read inside this region, whole pages from a page boundary.
  const std::size_t from = std::max<std::size_t>(static_cast<std::size_t>(at - base_), start);
  const std::size_t to =
      std::min<std::size_t>(static_cast<std::size_t>(at - base_) + size, start + length);
  if (to <= from) return;
  const std::size_t first = from / page * page;
  ask(base_ + first, to - first);
}

}  // namespace zelkon::engine

// MapRegions: the page tables of a read-only file map, filled a region at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zelkon::engine {

// A read through a map that meets a page missing from the process's page tables takes a page
// fault. Each fault maps only a few neighbouring pages and, on a virtual machine, costs tens of
// microseconds: random reads over a fresh map of a large file spend most of their time there.
// Asking the kernel to fill the tables of a whole region in one call (MADV_POPULATE_READ)
// costs a small part of that per page. Each region is asked for once, by the first read that
// reaches it; what the call could not fill (pages past the end of the file, pages the kernel
// drops later) faults as usual when read. The call itself never raises SIGBUS: a page the file
// cannot supply ends it with an error, and the guarded read then fails as before.
//
// This adds nothing to the process's own memory: the pages are the kernel's file cache, which
// it may reclaim; only their page table entries are made ahead of the reads. A region is
// asked for whole only when all of it is in that cache already: the call reads from the disk
// whatever it lacks, and on a cold cache a read of a hundred bytes would read the whole
// region. Until then a read asks for its own pages only.
class MapRegions {
 public:
  // A region: 256 pages, one call of a few hundred microseconds at most.
  static constexpr std::size_t kRegionSize = std::size_t{1} << 20;

  // The map [base, base + length); `base` lies on a page boundary.
  MapRegions(const std::uint8_t* base, std::size_t length);
  ~MapRegions() { detach(); }
  MapRegions(const MapRegions&) = delete;
  MapRegions& operator=(const MapRegions&) = delete;

  // Takes the map out of the reach of release_mapped_pages(); its owner calls this before it
  // unmaps the range, so that no release advises addresses another map may have taken since.
  void detach();

  // Before a read of [at, at + size) inside the map: fills the regions it touches that were
  // not asked for yet.
  void prepare(const std::uint8_t* at, std::size_t size) const {
    const std::size_t first = static_cast<std::size_t>(at - base_) / kRegionSize;
    const std::size_t last = static_cast<std::size_t>(at - base_ + size - 1) / kRegionSize;
    for (std::size_t r = first; r <= last && r < regions_; ++r) {
      if (((asked_[r / 64].load(std::memory_order_relaxed) >> (r % 64)) & 1) == 0) {
        populate(r, at, size);
      }
    }
  }

 private:
  friend void release_mapped_pages();
  // Drops the windows a limited map holds (release_mapped_pages()).
  void release() const;
  // Asks for `region` whole when the file cache holds all of it, else for its cached pages
  // and the pages of the read [at, at + size) inside it; either way only once.
  void populate(std::size_t region, const std::uint8_t* at, std::size_t size) const;

  const std::uint8_t* base_;
  std::size_t length_;
  std::size_t regions_;
  // One bit per region: asked for already.
  std::unique_ptr<std::atomic<std::uint64_t>[]> asked_;
};

}  // namespace zelkon::engine

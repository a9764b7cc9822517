// MapRegions: one MADV_POPULATE_READ per region the file cache holds, on the first read that
// reaches it.
#include "engine/map_regions.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include "engine/map_resident_limit.h"

namespace zelkon::engine {

namespace {

// Linux 5.14; older kernels answer EINVAL, and reads then fault page by page as before.
#ifndef MADV_POPULATE_READ
constexpr int MADV_POPULATE_READ = 22;
#endif

std::atomic<bool> g_unsupported{false};

// The most runs of cached pages asked for in a region only partly cached: past them the
// region's pages come in by faults rather than by one advice each.
constexpr std::size_t kMostRunsAsked = 16;
std::atomic<std::size_t> g_resident_limit{0};

// The maps made under a limit, for release_mapped_pages(). The mutex is held across a release,
// so a map that detaches waits for a release under way before its owner unmaps it.
std::mutex g_limited_mutex;
std::vector<const MapRegions*>& limited_maps() {
  static std::vector<const MapRegions*> maps;
  return maps;
}

// A limited map's window state, behind the region bits in the same array (so that the class,
// which every reader of the log includes, keeps its layout): the limit, the bytes the windows
// set since the last drop stand for, one past the highest window set (the drop's extent), a
// flag held by the reader that drops, the reads that did not fit since, then one bit per
// window. Its regions are never marked
// asked, so that every read reaches populate(), which counts instead.
// A window: the most one fault maps. The kernel's fault-around maps 64 KiB, or the whole of a
// large block of the file cache that holds the page (up to a page-table leaf, 2 MiB on
// x86-64; the cache holds written files in such blocks).
constexpr std::size_t kWindowSize = std::size_t{1} << 21;
enum Slot : std::size_t { kLimit, kResident, kWindowsEnd, kDropping, kMisses, kSlots };

// Reads that did not fit between two drops. A drop costs a page table walk and a fault for
// each window read again after it (several microseconds each on a virtual machine, where a
// pread costs about one), so it waits for many reads to have gone around the map.
constexpr std::uint64_t kMissesPerDrop = 4096;

// Whether the windows of this thread's reads since reset_map_read_fits() all fit.
thread_local bool t_read_fits = true;

// Windows are numbered by address, as the kernel aligns what a fault maps: window w of a map
// holds the addresses whose 2 MiB block is w blocks past the block of its base.
std::size_t window_count(const std::uint8_t* base, std::size_t length) {
  if (length == 0) return 0;
  const auto first = reinterpret_cast<std::uintptr_t>(base) / kWindowSize;
  const auto last = (reinterpret_cast<std::uintptr_t>(base) + length - 1) / kWindowSize;
  return static_cast<std::size_t>(last - first + 1);
}

void drop_windows(const std::uint8_t* map, std::size_t length, std::atomic<std::uint64_t>* slots) {
  // One reader drops; the others read on meanwhile. A window another reader sets during the
  // drop may be dropped uncounted or counted undropped: either only moves the next drop a
  // window earlier or later. (A release that meets a drop under way leaves it to that one.)
  if (slots[kDropping].exchange(1) != 0) return;
  const std::uint64_t end = slots[kWindowsEnd].exchange(0);
  const auto base = reinterpret_cast<std::uintptr_t>(map);
  const std::size_t bytes =
      std::min<std::size_t>((base / kWindowSize + end) * kWindowSize - base, length);
  // Readers copying from these pages meanwhile fault them back in: the file cache still holds
  // them, so the drop never changes what a read sees.
  if (bytes > 0) ::madvise(const_cast<std::uint8_t*>(map), bytes, MADV_DONTNEED);
  for (std::uint64_t i = 0; i < (end + 63) / 64; ++i) {
    slots[kSlots + i].store(0, std::memory_order_relaxed);
  }
  slots[kResident].store(0);
  slots[kMisses].store(0);
  slots[kDropping].store(0);
}

// Notes the windows of the part of [at, at + size) inside `region` of the map [map, map +
// length) (prepare() calls once per region a read touches). A window counted already, or one
// that fits under the limit, is read through the map; any other makes the read not fit (its
// caller reads with pread), and after kMissesPerDrop of those the windows are dropped, so that
// the resident ones follow what is read now instead of what was read first.
void count_windows(const std::uint8_t* map, std::size_t length, std::atomic<std::uint64_t>* slots,
                   std::size_t region, const std::uint8_t* at, std::size_t size) {
  const auto base = reinterpret_cast<std::uintptr_t>(map);
  const auto region_start = base + region * MapRegions::kRegionSize;
  const auto from = std::max(reinterpret_cast<std::uintptr_t>(at), region_start);
  const auto to = std::min({reinterpret_cast<std::uintptr_t>(at) + size,
                            region_start + MapRegions::kRegionSize, base + length});
  if (to <= from) return;
  const auto origin = base / kWindowSize;
  std::atomic<std::uint64_t>* windows = slots + kSlots;
  const std::uint64_t limit = slots[kLimit].load(std::memory_order_relaxed);
  for (std::size_t w = from / kWindowSize - origin; w <= (to - 1) / kWindowSize - origin; ++w) {
    std::atomic<std::uint64_t>& word = windows[w / 64];
    const std::uint64_t bit = std::uint64_t{1} << (w % 64);
    // A window already resident: the common case, one load and no write.
    if ((word.load(std::memory_order_relaxed) & bit) != 0) continue;
    if (slots[kResident].load(std::memory_order_relaxed) + kWindowSize > limit) {
      t_read_fits = false;
      if (slots[kMisses].fetch_add(1, std::memory_order_relaxed) + 1 >= kMissesPerDrop) {
        drop_windows(map, length, slots);
      }
      continue;
    }
    if ((word.fetch_or(bit, std::memory_order_relaxed) & bit) != 0) continue;
    slots[kResident].fetch_add(kWindowSize, std::memory_order_relaxed);
    std::uint64_t end = slots[kWindowsEnd].load(std::memory_order_relaxed);
    while (end < w + 1 &&
           !slots[kWindowsEnd].compare_exchange_weak(end, w + 1, std::memory_order_relaxed)) {
    }
  }
}

}  // namespace

void set_map_resident_limit(std::size_t bytes) { g_resident_limit.store(bytes); }

void release_mapped_pages() {
  std::lock_guard guard(g_limited_mutex);
  for (const MapRegions* regions : limited_maps()) regions->release();
}

void reset_map_read_fits() { t_read_fits = true; }

bool map_read_fits() { return t_read_fits; }

std::size_t map_resident_limit() { return g_resident_limit.load(); }

MapRegions::MapRegions(const std::uint8_t* base, std::size_t length)
    : base_(base), length_(length), regions_((length + kRegionSize - 1) / kRegionSize) {
  const std::size_t limit = g_resident_limit.load();
  // The slots always (a limit of 0 there says the map has none); the window bits with a limit
  // only, 4 KiB of them for the log's 64 GiB span.
  const std::size_t words =
      (regions_ + 63) / 64 + kSlots + (limit > 0 ? (window_count(base, length) + 63) / 64 : 0);
  asked_.reset(new std::atomic<std::uint64_t>[words]);
  for (std::size_t i = 0; i < words; ++i) asked_[i].store(0);
  if (limit > 0) {
    asked_[(regions_ + 63) / 64 + kLimit].store(limit);
    std::lock_guard guard(g_limited_mutex);
    limited_maps().push_back(this);
  }
  // Reads through the map are lookups at random places: a page fault reads what it needs, not
  // the megabytes around it that the kernel's read-around for a fault would bring in (as much
  // as the disk's read-ahead, 8 MiB on some virtual disks). Scans read with pread, whose
  // read-ahead this leaves alone.
  if (length_ > 0) ::madvise(const_cast<std::uint8_t*>(base_), length_, MADV_RANDOM);
}

void MapRegions::detach() {
  std::atomic<std::uint64_t>* slots = &asked_[(regions_ + 63) / 64];
  if (slots[kLimit].load(std::memory_order_relaxed) == 0) return;
  std::lock_guard guard(g_limited_mutex);
  std::erase(limited_maps(), this);
}

void MapRegions::release() const { drop_windows(base_, length_, &asked_[(regions_ + 63) / 64]); }

void MapRegions::populate(std::size_t region, const std::uint8_t* at, std::size_t size) const {
  std::atomic<std::uint64_t>* slots = &asked_[(regions_ + 63) / 64];
  if (slots[kLimit].load(std::memory_order_relaxed) != 0) {
    count_windows(base_, length_, slots, region, at, size);
    return;
  }
  if (g_unsupported.load()) return;
  const std::size_t start = region * kRegionSize;
  const std::size_t length = std::min(kRegionSize, length_ - start);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::array<unsigned char, kRegionSize / 4096> resident{};
  const std::size_t pages = (length + page - 1) / page;
  const bool known =
      pages <= resident.size() &&
      ::mincore(const_cast<std::uint8_t*>(base_ + start), length, resident.data()) == 0;
  const bool cached = known && std::all_of(resident.begin(), resident.begin() + pages,
                                           [](unsigned char r) { return (r & 1) != 0; });
  auto ask = [](const std::uint8_t* from, std::size_t bytes) {
    if (::madvise(const_cast<std::uint8_t*>(from), bytes, MADV_POPULATE_READ) != 0 &&
        errno == EINVAL) {
      g_unsupported.store(true);
    }
  };
  const std::uint64_t bit = std::uint64_t{1} << (region % 64);
  if (cached) {
    // One reader asks; the others read on (and fault, if they get there first).
    if ((asked_[region / 64].fetch_or(bit) & bit) == 0) ask(base_ + start, length);
    return;
  }
  // Part of the region is not in the file cache (a cold file, or pages the kernel dropped
  // under memory pressure). Its cached pages are asked for, a run at a time, and so are the
  // read's own pages, the only ones worth reading from the disk now; the others come in by a
  // fault of the read that reaches them. The region then counts as asked: one whose few
  // missing pages stay missing must not cost a residency check and an advice on every read.
  if (known && (asked_[region / 64].fetch_or(bit) & bit) != 0) return;
  if (known) {
    std::size_t runs = 0;
    for (std::size_t p = 0; p < pages && runs < kMostRunsAsked;) {
      if ((resident[p] & 1) == 0) {
        ++p;
        continue;
      }
      std::size_t end = p;
      while (end < pages && (resident[end] & 1) != 0) ++end;
      ask(base_ + start + p * page, std::min((end - p) * page, length - p * page));
      ++runs;
      p = end;
    }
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

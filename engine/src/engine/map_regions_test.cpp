// Tests of filling a map's page tables a region at a time.
#include "engine/map_regions.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine_test_util.h"
#include "engine/file_io.h"
#include "engine/map_resident_limit.h"

namespace zelkon::engine {
namespace {

long minor_faults() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Reads one byte of every page of [at, at + size) and answers the page faults it took. Not
// instrumented: the address sanitizer's checks would fault on its own shadow pages.
__attribute__((no_sanitize("address"))) long faults_reading(const std::uint8_t* at,
                                                            std::size_t size) {
  const long before = minor_faults();
  unsigned sum = 0;
  for (std::size_t p = 0; p < size; p += 4096)
    sum += *static_cast<const volatile std::uint8_t*>(at + p);
  (void)sum;
  return minor_faults() - before;
}

// A region asked for once is read without faults; its neighbour, never asked for, faults.
// Regions past the end of the file are asked for without harm.
TEST(MapRegions, ARegionAskedForIsReadWithoutPageFaults) {
  testing::TempDir dir;
  auto fd = open_fd(dir.file("db").c_str(), O_RDWR | O_CREAT);
  ASSERT_TRUE(fd);
  UniqueFd file(*fd);
  constexpr std::size_t kRegion = MapRegions::kRegionSize;
  // Written a page at a time, so that the file cache holds it in single pages: a fault of a
  // page in a larger block of the cache maps the whole block.
  const std::vector<std::uint8_t> page(4096, 0x5A);
  for (std::size_t at = 0; at < 2 * kRegion + 4096; at += page.size()) {
    ASSERT_TRUE(pwrite_all(file.get(), page.data(), page.size(), at));
  }
  const std::size_t length = 4 * kRegion;  // the map reaches past the end of the file
  void* at = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file.get(), 0);
  ASSERT_NE(at, MAP_FAILED);
  const auto* base = static_cast<const std::uint8_t*>(at);
  MapRegions regions(base, length);

  regions.prepare(base + kRegion / 2, 100);
  EXPECT_LE(faults_reading(base, kRegion), 2);
  EXPECT_GT(faults_reading(base + kRegion, kRegion), 2) << "a region not asked for faults";
  regions.prepare(base + 3 * kRegion, 100);  // wholly past the end of the file
  regions.prepare(base + 2 * kRegion, 100);  // the file ends inside it
  EXPECT_LE(faults_reading(base + 2 * kRegion, 4096), 1);
  ::munmap(at, length);
}

// A file in `dir` of `size` bytes of 0x5A, written whole; an invalid descriptor on failure.
UniqueFd filled_file(const testing::TempDir& dir, std::size_t size) {
  auto fd = open_fd(dir.file("db").c_str(), O_RDWR | O_CREAT);
  if (!fd) return UniqueFd();
  UniqueFd file(*fd);
  const std::vector<std::uint8_t> bytes(size, 0x5A);
  if (!pwrite_all(file.get(), bytes.data(), bytes.size(), 0)) return UniqueFd();
  return file;
}

// Pages of [at, at + size) the file cache holds.
std::size_t resident_pages(const std::uint8_t* at, std::size_t size) {
  std::vector<unsigned char> resident((size + 4095) / 4096);
  if (::mincore(const_cast<std::uint8_t*>(at), size, resident.data()) != 0) return 0;
  std::size_t n = 0;
  for (unsigned char r : resident) n += r & 1;
  return n;
}

// On a cold cache a small read brings in what it needs and what the kernel reads ahead, not
// its whole region: asking for a region whose pages must come from the disk would read all of
// them. Once the cache holds the region, it is asked for whole as before.
TEST(MapRegions, AColdRegionIsNotReadWhole) {
  testing::TempDir dir;
  constexpr std::size_t kRegion = MapRegions::kRegionSize;
  const std::vector<std::uint8_t> bytes(2 * kRegion, 0x5A);
  UniqueFd file = filled_file(dir, bytes.size());
  ASSERT_GE(file.get(), 0);
  ASSERT_TRUE(fsync_fd(file.get()));
  void* at = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, file.get(), 0);
  ASSERT_NE(at, MAP_FAILED);
  const auto* base = static_cast<const std::uint8_t*>(at);
  // The pages are clean: the kernel drops them from its cache when asked.
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED);
  if (resident_pages(base, bytes.size()) > 16) {
    ::munmap(at, bytes.size());
    GTEST_SKIP() << "the file cache kept the file";
  }
  MapRegions regions(base, bytes.size());
  regions.prepare(base + kRegion + kRegion / 2, 100);
  EXPECT_LT(resident_pages(base + kRegion, kRegion), kRegion / 4096 / 2)
      << "a read of 100 bytes brought its whole region in";
  EXPECT_GE(resident_pages(base + kRegion + kRegion / 2, 100), 1u) << "the read's page is in";
  // Warm: once every page was read, the region is asked for whole and read without faults.
  faults_reading(base, kRegion);
  ::munmap(at, bytes.size());
  at = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, file.get(), 0);
  ASSERT_NE(at, MAP_FAILED);
  base = static_cast<const std::uint8_t*>(at);
  MapRegions warm(base, bytes.size());
  warm.prepare(base + kRegion / 2, 100);
  EXPECT_LE(faults_reading(base, kRegion), 2);
  ::munmap(at, bytes.size());
}

// A region the file cache holds but for a few pages (dropped under memory pressure) is asked
// for once: its cached pages are then read without faults, and later reads in it make no
// further request.
TEST(MapRegions, APartlyCachedRegionIsAskedForOnce) {
  testing::TempDir dir;
  constexpr std::size_t kRegion = MapRegions::kRegionSize;
  auto fd = open_fd(dir.file("db").c_str(), O_RDWR | O_CREAT);
  ASSERT_TRUE(fd);
  UniqueFd file(*fd);
  // A page at a time, so that the file cache holds single pages it can drop one by one.
  const std::vector<std::uint8_t> page(4096, 0x5A);
  for (std::size_t at = 0; at < kRegion; at += page.size()) {
    ASSERT_TRUE(pwrite_all(file.get(), page.data(), page.size(), at));
  }
  ASSERT_TRUE(fsync_fd(file.get()));
  // Clean pages: the kernel drops these from its cache when asked.
  constexpr std::size_t kDroppedAt = kRegion / 2, kDropped = 4 * 4096;
  ::posix_fadvise(file.get(), kDroppedAt, kDropped, POSIX_FADV_DONTNEED);
  void* at = ::mmap(nullptr, kRegion, PROT_READ, MAP_SHARED, file.get(), 0);
  ASSERT_NE(at, MAP_FAILED);
  const auto* base = static_cast<const std::uint8_t*>(at);
  if (resident_pages(base + kDroppedAt, kDropped) > 0 ||
      resident_pages(base, kRegion) < kRegion / 4096 - kDropped / 4096) {
    ::munmap(at, kRegion);
    GTEST_SKIP() << "the file cache did not drop just the asked pages";
  }
  MapRegions regions(base, kRegion);
  regions.prepare(base + 100, 100);
  EXPECT_LE(faults_reading(base, kDroppedAt), 2) << "cached pages before the gap";
  EXPECT_LE(faults_reading(base + kDroppedAt + kDropped, kRegion - kDroppedAt - kDropped), 2)
      << "cached pages behind the gap";
  // A read of a dropped page is not asked for again: it faults the page in itself.
  regions.prepare(base + kDroppedAt, 100);
  EXPECT_EQ(resident_pages(base + kDroppedAt, kDropped), 0u) << "asked for again";
  ::munmap(at, kRegion);
}

// The resident size of the map that starts at `base`, from the process's own account of its
// maps (page table entries, not the file cache).
std::size_t mapped_resident_bytes(const void* base) {
  std::ifstream smaps("/proc/self/smaps");
  std::ostringstream start;
  start << std::hex << reinterpret_cast<std::uintptr_t>(base) << '-';
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.starts_with(start.str())) inside = true;
    if (inside && line.starts_with("Rss:")) return std::stoull(line.substr(4)) * 1024;
  }
  return 0;
}

// Reads every page of the map in order as the engine does: through the map when the read
// fits, else with pread, checking each page's first byte against `expected(page)`. Answers
// the pages read through the map, or -1 when a byte was wrong.
template <class Expected>
__attribute__((no_sanitize("address"))) long read_pages(const MapRegions& regions, int fd,
                                                        const std::uint8_t* base,
                                                        std::size_t size, Expected expected) {
  long mapped = 0;
  for (std::size_t p = 0; p < size; p += 4096) {
    reset_map_read_fits();
    regions.prepare(base + p, 64);
    std::uint8_t byte = 0;
    if (map_read_fits()) {
      byte = *static_cast<const volatile std::uint8_t*>(base + p);
      ++mapped;
    } else if (::pread(fd, &byte, 1, static_cast<off_t>(p)) != 1) {
      return -1;
    }
    if (byte != expected(p / 4096)) return -1;
  }
  return mapped;
}

// The same over a file filled with 0x5A.
long read_all(const MapRegions& regions, int fd, const std::uint8_t* base, std::size_t size) {
  return read_pages(regions, fd, base, size, [](std::size_t) { return std::uint8_t{0x5A}; });
}

// Reads across a file larger than the limit keep the map's resident size within the limit and
// a window, read the same bytes, and go through the map as far as the limit allows; without
// a limit every read goes through the map and every page read stays resident.
TEST(MapRegions, AResidentLimitBoundsWhatTheMapHolds) {
  testing::TempDir dir;
  constexpr std::size_t kFile = 16 * MapRegions::kRegionSize;
  UniqueFd file = filled_file(dir, kFile);
  ASSERT_GE(file.get(), 0);
  constexpr std::size_t kWindow = std::size_t{1} << 21;
  constexpr std::size_t kLimit = 2 * kWindow;
  struct Case {
    std::size_t limit;
    std::size_t resident_at_least, resident_at_most;
    long mapped_reads;
  };
  testing::ResidentLimitReset restore;
  for (const Case& c : {Case{0, kFile / 2, kFile, kFile / 4096},
                        Case{kLimit, 0, kLimit + kWindow, kLimit / 4096}}) {
    SCOPED_TRACE(c.limit);
    void* at = ::mmap(nullptr, kFile, PROT_READ, MAP_SHARED, file.get(), 0);
    ASSERT_NE(at, MAP_FAILED);
    const auto* base = static_cast<const std::uint8_t*>(at);
    set_map_resident_limit(c.limit);
    MapRegions regions(base, kFile);
    set_map_resident_limit(0);
    // The first windows fit; a map that starts inside a window has less of it to read.
    const long mapped = read_all(regions, file.get(), base, kFile);
    EXPECT_LE(mapped, c.mapped_reads);
    EXPECT_GE(mapped, c.mapped_reads - static_cast<long>(kWindow / 4096));
    const std::size_t resident = mapped_resident_bytes(at);
    EXPECT_GE(resident, c.resident_at_least);
    EXPECT_LE(resident, c.resident_at_most);
    // Again: the windows that fit stay resident and are read through the map.
    EXPECT_GE(read_all(regions, file.get(), base, kFile), c.limit == 0 ? mapped : 1);
    EXPECT_LE(mapped_resident_bytes(at), c.resident_at_most);
    ::munmap(at, kFile);
  }
}

// The byte every page of a patterned file starts with: a page read from the wrong place of
// the file, or a page of zeros, shows.
std::uint8_t pattern_byte(std::size_t page) { return static_cast<std::uint8_t>(page * 37 + 11); }

// The same over a patterned file.
long read_pattern(const MapRegions& regions, int fd, const std::uint8_t* base, std::size_t size) {
  return read_pages(regions, fd, base, size, pattern_byte);
}

// A release drops every page a limited map holds from the process, and nothing of a map that
// was detached before it is unmapped. The bytes stay the file's: a pointer held into a dropped
// page reads the same byte, and the map is read through again up to its limit.
TEST(MapRegions, ReleasedPagesLeaveTheMapAndReadBackUnchanged) {
  testing::TempDir dir;
  constexpr std::size_t kFile = 8 * MapRegions::kRegionSize;
  constexpr std::size_t kLimit = std::size_t{2} << 21;
  auto fd = open_fd(dir.file("db").c_str(), O_RDWR | O_CREAT);
  ASSERT_TRUE(fd);
  UniqueFd file(*fd);
  std::vector<std::uint8_t> bytes(kFile);
  for (std::size_t p = 0; p < kFile; ++p) bytes[p] = pattern_byte(p / 4096);
  ASSERT_TRUE(pwrite_all(file.get(), bytes.data(), bytes.size(), 0));
  testing::ResidentLimitReset restore;
  struct Map {
    const std::uint8_t* base = nullptr;
    std::unique_ptr<MapRegions> regions;
    long mapped_reads = 0;
    std::size_t resident = 0;
  };
  std::vector<Map> maps(2);  // the first stays attached, the second is detached
  set_map_resident_limit(kLimit);
  for (Map& m : maps) {
    void* at = ::mmap(nullptr, kFile, PROT_READ, MAP_SHARED, file.get(), 0);
    ASSERT_NE(at, MAP_FAILED);
    m.base = static_cast<const std::uint8_t*>(at);
    m.regions = std::make_unique<MapRegions>(m.base, kFile);
  }
  set_map_resident_limit(0);
  maps[1].regions->detach();
  for (Map& m : maps) {
    m.mapped_reads = read_pattern(*m.regions, file.get(), m.base, kFile);
    ASSERT_GT(m.mapped_reads, 0);
    m.resident = mapped_resident_bytes(m.base);
    ASSERT_GT(m.resident, 0u);
  }
  // A reader's view into a page read through the map, held across the release.
  const auto* view = static_cast<const volatile std::uint8_t*>(maps[0].base + 4096);
  ASSERT_EQ(*view, pattern_byte(1));

  release_mapped_pages();
  EXPECT_EQ(mapped_resident_bytes(maps[0].base), 0u);
  EXPECT_EQ(mapped_resident_bytes(maps[1].base), maps[1].resident) << "a detached map was reached";
  EXPECT_EQ(*view, pattern_byte(1));
  EXPECT_EQ(read_pattern(*maps[0].regions, file.get(), maps[0].base, kFile), maps[0].mapped_reads);
  EXPECT_GT(mapped_resident_bytes(maps[0].base), 0u);
  EXPECT_LE(mapped_resident_bytes(maps[0].base), kLimit + (std::size_t{1} << 21));
  for (Map& m : maps) {
    m.regions.reset();
    ::munmap(const_cast<std::uint8_t*>(m.base), kFile);
  }
}

}  // namespace
}  // namespace zelkon::engine

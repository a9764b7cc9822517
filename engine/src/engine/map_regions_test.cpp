// Tests of filling a map's page tables a region at a time.
#include "engine/map_regions.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "engine/engine_test_util.h"
#include "engine/file_io.h"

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
  auto fd = open_fd(dir.file("db").c_str(), O_RDWR | O_CREAT);
  ASSERT_TRUE(fd);
  UniqueFd file(*fd);
  constexpr std::size_t kRegion = MapRegions::kRegionSize;
  const std::vector<std::uint8_t> bytes(2 * kRegion, 0x5A);
  ASSERT_TRUE(pwrite_all(file.get(), bytes.data(), bytes.size(), 0));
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

}  // namespace
}  // namespace zelkon::engine

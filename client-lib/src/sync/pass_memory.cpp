// The memory a pass leaves behind, handed back to the system.
#include "sync/pass_memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

#include "engine/map_resident_limit.h"

namespace zelkon::sync {
namespace {

// Growth below this is kept for the next pass; above it a first sync of a big folder would
// leave hundreds of MiB with an idle client.
constexpr std::uint64_t kWorthGivingBack = 16u << 20;

// Commits of fewer records keep what they freed for the next one.
constexpr std::size_t kGiveBackAfterRecords = 1024;

// Two arenas: with one, every thread that allocates waits for the same lock. With two, a first
// push of 100,000 files peaked about 13 MiB lower and held about 8 MiB less after its pass than
// with the default, at the same rate.
constexpr int kArenas = 2;

// Blocks of this size and more get a mapping of their own, which goes back to the system when
// freed. Set, it stays put: by default the first such block freed raises it to that block's size
// (up to 32 MiB), and from then on a commit's large buffers came from the heap too, where they left
// holes that small blocks allocated later kept from being given back. It stays above the
// 256 KiB buffers a push takes for each file: a mapping apiece cut a first push of 100,000
// files to about a third of its rate in one run.
constexpr int kOwnMappingFrom = 512 << 10;
// Free memory at the top of an arena is kept up to this much before it is handed back. A fixed
// mapping threshold leaves this at its default of 128 KiB, and a push then gave back and took
// again the room of its per-file buffers with nearly every file.
constexpr int kKeptAtTheTop = 4 << 20;

}  // namespace

std::uint64_t private_resident_bytes() {
  // statm: total, resident and shared (file-backed) sizes, in pages. One read, no parsing of
  // the longer status file; the file stays open, as every pass reads it twice (each read from
  // its start gives the figures of that moment).
  static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t got = ::pread(fd, text, sizeof text, 0);
  if (got <= 0) return 0;
  // Three numbers, each followed by a blank: read by hand, as sscanf cost more than the read.
  std::uint64_t figures[3]{};
  const char* at = text;
  const char* const end = text + got;
  for (auto& figure : figures) {
    const auto [next, error] = std::from_chars(at, end, figure);
    if (error != std::errc() || next == end || *next != ' ') return 0;
    at = next + 1;
  }
  const auto [total, resident, shared] = figures;
  (void)total;
  if (shared > resident) return 0;
  static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return (resident - shared) * page;
}

void give_back_freed_memory(std::uint64_t resident_at_start) {
  const std::uint64_t now = private_resident_bytes();
  // Unknown sizes give the memory back, as every pass did before the figures were read.
  if (now != 0 && resident_at_start != 0 && now < resident_at_start + kWorthGivingBack) return;
  ::malloc_trim(0);
}

void give_back_after_commit(std::size_t records) {
  if (records >= kGiveBackAfterRecords) ::malloc_trim(0);
}

PassMemory::~PassMemory() {
  give_back_freed_memory(resident_at_start_);
  // The pass's last reads of the database stay mapped until memory grows short; an idle client
  // needs none of them, and a later read finds them in the file cache.
  if (!keep_mapped_pages_) engine::release_mapped_pages();
}

void set_allocator_limits() {
  ::mallopt(M_ARENA_MAX, kArenas);
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  ::mallopt(M_TRIM_THRESHOLD, kKeptAtTheTop);
}

}  // namespace zelkon::sync

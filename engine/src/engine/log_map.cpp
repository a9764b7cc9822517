// LogMap: the map of the file and the guarded copy out of it.
#include "engine/log_map.h"

#include <sys/mman.h>

#include <algorithm>

#include "engine/map_resident_limit.h"
#include "engine/mapped_read.h"

namespace zelkon::engine {

std::shared_ptr<const LogMap> LogMap::open(int fd) {
  // MAP_NORESERVE: a read-only shared map is charged nothing, but say so for strict
  // overcommit settings.
  void* at = ::mmap(nullptr, kSpan, PROT_READ, MAP_SHARED | MAP_NORESERVE, fd, 0);
  if (at == MAP_FAILED) return nullptr;
  return std::shared_ptr<const LogMap>(new LogMap(static_cast<const std::uint8_t*>(at)));
}

LogMap::~LogMap() {
  regions_.detach();
  ::munmap(const_cast<std::uint8_t*>(base_), kSpan);
}

bool LogMap::copy(void* to, std::uint64_t offset, std::size_t size) const {
  if (offset > kSpan || size > kSpan - offset) return false;
  if (size == 0) return true;
  reset_map_read_fits();
  regions_.prepare(base_ + offset, size);
  // Past a resident limit the caller reads with pread.
  return map_read_fits() && copy_from_map(to, base_ + offset, size);
}

void LogMap::prefetch(std::uint64_t offset, std::size_t size) const {
  // The lines of an entry's header, key and the start of its value: the copy's own reads
  // stream the rest.
  constexpr std::size_t kAhead = 256;
  if (offset > kSpan || size == 0 || size > kSpan - offset) return;
  size = std::min(size, kAhead);
  regions_.prepare(base_ + offset, size);
  const std::uint64_t first = offset & ~std::uint64_t{63};
  for (std::uint64_t line = first; line < offset + size; line += 64) {
    __builtin_prefetch(base_ + line);
  }
}

}  // namespace zelkon::engine

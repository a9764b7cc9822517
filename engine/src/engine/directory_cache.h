// The directory cache: directory index values by content hash, bounded in bytes.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/binary_utils.h"

namespace zelkon::engine {

// Default budget of the cache: enough for thousands of directory levels of the client's few
// directories, small beside the rest of the process.
inline constexpr std::size_t kDirectoryCacheDefaultBytes = 16 * 1024 * 1024;

// One cache for the process. Keys are content hashes (a flat index's "dirc:" hash or a B-tree
// node's hash), so an entry is right for every database; a value read from a file is cached
// only after its key is checked against it, so a crafted file cannot plant wrong content for
// another database. Least recently used entries go first when the budget is exceeded.
std::optional<Bytes> directory_cache_get(ByteSpan key);
// Caches a value whose key the caller computed from it.
void directory_cache_put(ByteSpan key, ByteSpan value);
// Caches a value read from a file, only when `key` is the content hash of `value`.
void directory_cache_put_checked(ByteSpan key, ByteSpan value, std::uint16_t algorithm);

struct DirectoryCacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::size_t bytes = 0;
  std::size_t entries = 0;
};
DirectoryCacheStats directory_cache_stats();

// For tests: a new byte budget (entries are evicted to fit) and emptying the cache.
void set_directory_cache_budget(std::size_t bytes);
void clear_directory_cache();

}  // namespace zelkon::engine

// Listing everything below a directory to a chosen depth, filtered by a name pattern.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/binary_utils.h"
#include "engine/engine_error.h"

namespace zelkon::engine {

class StorageEngine;

struct ListingEntry {
  std::string path;
  std::string name;
  std::uint8_t entry_type = 0;  // 2 file, 3 directory, 8 symbolic link
  Bytes hash;
  std::uint64_t total_size = 0;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> target;  // symbolic links whose record could be read
};

// Depth -1: unlimited; 0: the directory's own children, directories included; n > 0: n levels
// below it; other negative values: its own files and links only. `pattern` is a glob ("*",
// "?", "[...]") matched against names; `limit` caps the number of results. Directories
// nested deeper than the tree can legitimately be (kMaxDirectoryDepth) fail the call with
// CorruptEntry, so a crafted cycle cannot hang the walk.
Result<std::vector<ListingEntry>> list_directory_recursive(
    const StorageEngine& engine, std::string_view path, std::int32_t depth,
    const std::optional<std::string>& pattern, std::optional<std::size_t> limit);

// A glob match of the whole `name`; "*" matches any run of characters, the empty one too.
bool glob_match(std::string_view pattern, std::string_view name);

}  // namespace zelkon::engine

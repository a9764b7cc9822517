// Listing directories (with the repair of stale path links), path existence, the root directory.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "engine/binary_utils.h"
#include "engine/engine_error.h"
#include "engine/entry_records.h"
#include "engine/log_entry.h"

namespace zelkon::engine {

class StorageEngine;

// The children of the directory at `path`; NotFound with the normalised path when there is no
// directory there. An index that does not decode lists as empty, with a warning.
Result<std::vector<ChildEntry>> list_directory(StorageEngine& engine, std::string_view path);
// The entry under the canonical hash when the path link of `path` (a normalised path whose
// `dir_key` is `key`) disagrees with the tree under HEAD; none otherwise.
Result<std::optional<Entry>> heal_dir_key(StorageEngine& engine, std::string_view path,
                                          ByteSpan key);
// True when a file or a directory is stored at `path`.
Result<bool> path_exists(const StorageEngine& engine, std::string_view path);
// Creates the root directory of a new database; on later runs only warns about an empty or
// unreadable root.
Result<void> ensure_root_directory(StorageEngine& engine);

}  // namespace zelkon::engine

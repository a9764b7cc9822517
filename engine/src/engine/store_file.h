// Storing a whole file by path: chunks, the file record under three keys, the ancestors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/binary_utils.h"
#include "engine/engine_error.h"
#include "engine/entry_records.h"
#include "engine/request_context.h"

namespace zelkon::engine {

class StorageEngine;

// Files are cut into chunks of this size; only the last may be shorter.
inline constexpr std::size_t kChunkSize = 262144;

// Stores `data` at `path` (normalised here) with uncompressed chunks; the record as written.
Result<FileRecord> store_file(StorageEngine& engine, const RequestContext& context,
                              std::string_view path, ByteSpan data,
                              std::optional<std::string> content_type);
// The same, compressing new chunks with zstd when `compress` is set.
Result<FileRecord> store_file_inner(StorageEngine& engine, const RequestContext& context,
                                    std::string_view path, ByteSpan data,
                                    std::optional<std::string> content_type, bool compress);

// The given type unless it is absent, empty or "application/octet-stream"; otherwise what the
// content's signatures say, with "text/plain" for control-free UTF-8 text.
std::string detect_content_type(ByteSpan data, const std::optional<std::string>& given);

}  // namespace zelkon::engine

// Storing a whole file by path: chunks, the file record under its keys, the ancestors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One file of a batch store.
struct FileToStore {
  std::string path;
  Bytes data;
  std::optional<std::string> content_type;
};

// Which copies of each record a batch store writes besides the one under its `file_key`.
enum class RecordCopies : std::uint8_t {
  // Also under its identity hash, which its directory names: a snapshot's tree or a conflict
  // record reaches that version of the file, and reclamation keeps it for them.
  kWithIdentity,
  // Under its `file_key` only, for documents nothing reads by version (the client's own
  // bookkeeping): its directory still names its identity hash, which no entry holds, so
  // snapshots pin no older version of it. Such a document of at most kInlineLimit bytes is
  // held in its record instead of a chunk.
  kPathOnly,
};

// A small document's chunk cost an entry of its own: a header, its hash as key, the hash again
// in the record, and an index slot, each round of changes one more slot until a compaction.
// Held in the record, a sync record of a few hundred bytes takes about a third less room and
// its changes add no index entries. Larger documents stay in chunks, so that reading a record
// (which every store of its path does) stays cheap.
inline constexpr std::size_t kInlineLimit = 4096;

// Stores many files in one batch (each new chunk as a zstd frame when that is smaller): their
// chunks, records and every changed directory go to the log together and are committed with
// the new HEAD in one header write, each directory rewritten once. No record gets a copy under
// its content hash. The records as written, in the order given; of several files at one path
// the last wins. Nothing is committed when it fails.
Result<std::vector<FileRecord>> store_files_batch(
    StorageEngine& engine, const RequestContext& context, std::vector<FileToStore> files,
    RecordCopies copies = RecordCopies::kWithIdentity);

// The given type unless it is absent, empty or "application/octet-stream"; otherwise what the
// content's signatures say, with "text/plain" for control-free UTF-8 text.
std::string detect_content_type(ByteSpan data, const std::optional<std::string>& given);

}  // namespace zelkon::engine

// Reading files back by path, chunk by chunk, and resolving a directory's path link.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "engine/binary_utils.h"
#include "engine/engine_error.h"
#include "engine/log_entry.h"

namespace zelkon::engine {

class StorageEngine;

struct FileRecord;

// Yields one file's content one chunk at a time. It refers to the engine, which must outlive
// it, and holds no engine lock between chunks.
class ChunkStream {
 public:
  ChunkStream(const StorageEngine& engine, std::vector<Bytes> chunk_hashes)
      : engine_(&engine), hashes_(std::move(chunk_hashes)) {}
  // The record's content: its chunks, or what it holds inline as a single chunk.
  static Result<ChunkStream> of_record(const StorageEngine& engine, FileRecord record);

  // None at the end; otherwise the next chunk (decompressed) or the error reading it.
  std::optional<Result<Bytes>> next();

 private:
  const StorageEngine* engine_;
  std::vector<Bytes> hashes_;
  std::size_t position_ = 0;
  // A record's inline content, yielded once in place of chunks while `inline_left_`.
  Bytes inline_content_;
  bool inline_left_ = false;
};

Result<ChunkStream> read_file_meta(const StorageEngine& engine, std::string_view path);
Result<Bytes> collect_chunks(ChunkStream& stream);
// The file's whole content; NotFound with the normalised path when there is no file.
Result<Bytes> read_file(const StorageEngine& engine, std::string_view path);

// The entry under a directory's `dir_key`; when it is a path link, the link's header and key
// with the content entry's value. None when there is no entry or the link's target is missing.
Result<std::optional<Entry>> resolve_child_entry(const StorageEngine& engine, ByteSpan key);

// The dictionary a zstd frame was made with: none, or the fixed one of the state documents
// (document_dictionary()) that small documents held in their records are compressed against.
enum class FrameDictionary { kNone, kDocument };

// Decompresses one zstd-compressed chunk value.
Result<Bytes> decompress_chunk(ByteSpan compressed,
                               FrameDictionary dictionary = FrameDictionary::kNone);

}  // namespace zelkon::engine

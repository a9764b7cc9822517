// read_file, read_file_meta and ChunkStream; resolve_child_entry with the directory cache.
#include "engine/read_file.h"

#include <zstd.h>

#include <chrono>
#include <memory>
#include <optional>

#include "engine/digest.h"
#include "engine/directory_cache.h"
#include "engine/engine_metrics.h"
#include "engine/entry_records.h"
#include "engine/file_header.h"
#include "engine/log.h"
#include "engine/path_utils.h"
#include "engine/storage_engine.h"
#include "engine/zstd_contexts.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kModule = "directory_ops";

// The document dictionary digested once for every thread; loaded as bytes, it was digested
// again for every record read.
const ZSTD_DDict* document_dictionary_digest() {
  static const struct Owned {
    ZSTD_DDict* digest =
        ZSTD_createDDict(document_dictionary().data(), document_dictionary().size());
    ~Owned() { ZSTD_freeDDict(digest); }
  } owned;
  return owned.digest;
}

// `compressed` decoded in one call into an output of the size its frame states, when that size
// fits the output room of the stream decoder below, which decodes such a whole frame in one
// call itself. Anything else, a failure included, is left to the stream decoder, so what is
// refused and the words it is refused with stay the same; and no stated size, true or not,
// makes this allocate more than that room.
std::optional<Bytes> decode_whole_frame(ByteSpan compressed, FrameDictionary dictionary) {
  const unsigned long long size = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR ||
      size > ZSTD_DStreamOutSize()) {
    return std::nullopt;
  }
  ZSTD_DCtx* context = thread_zstd_context<ZSTD_DCtx, &ZSTD_createDCtx, &ZSTD_freeDCtx>();
  if (context == nullptr) return std::nullopt;
  ZSTD_DCtx_reset(context, ZSTD_reset_session_and_parameters);
  Bytes out(static_cast<std::size_t>(size));
  std::size_t n = 0;
  if (dictionary == FrameDictionary::kNone) {
    n = ZSTD_decompressDCtx(context, out.data(), out.size(), compressed.data(), compressed.size());
  } else if (const ZSTD_DDict* digest = document_dictionary_digest(); digest != nullptr) {
    n = ZSTD_decompress_usingDDict(context, out.data(), out.size(), compressed.data(),
                                   compressed.size(), digest);
  } else {
    return std::nullopt;
  }
  if (ZSTD_isError(n) || n != out.size()) return std::nullopt;
  return out;
}

}  // namespace

Result<Bytes> decompress_chunk(ByteSpan compressed, FrameDictionary dictionary) {
  if (auto whole = decode_whole_frame(compressed, dictionary)) return std::move(*whole);
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(),
                                                                    &ZSTD_freeDStream);
  if (!stream) return fail(EngineError::from_io(IoError::other("zstd: out of memory")));
  if (dictionary == FrameDictionary::kDocument) {
    const ZSTD_DDict* digest = document_dictionary_digest();
    const std::size_t loaded =
        digest != nullptr ? ZSTD_DCtx_refDDict(stream.get(), digest)
                          : ZSTD_DCtx_loadDictionary(stream.get(), document_dictionary().data(),
                                                     document_dictionary().size());
    if (ZSTD_isError(loaded)) {
      return fail(EngineError::from_io(IoError::other(
          fmt::format("zstd dictionary not loaded: {}", ZSTD_getErrorName(loaded)))));
    }
  }
  Bytes out;
  // Every byte of it is written by the decoder before it is read.
  const std::size_t room = ZSTD_DStreamOutSize();
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(room);
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::size_t remaining = 0;
  for (;;) {
    ZSTD_outBuffer o{buffer.get(), room, 0};
    remaining = ZSTD_decompressStream(stream.get(), &o, &in);
    if (ZSTD_isError(remaining)) {
      return fail(EngineError::from_io(IoError::other(
          fmt::format("zstd decompression failed: {}", ZSTD_getErrorName(remaining)))));
    }
    out.insert(out.end(), buffer.get(), buffer.get() + o.pos);
    // No chunk this engine writes is anywhere near this; a larger output is a crafted frame.
    if (out.size() > kMaxEntryPart) {
      return fail(EngineError::from_io(IoError::other("zstd decompression: output too large")));
    }
    // Zero means the frame is decoded and flushed; with input left another frame follows.
    if (remaining == 0 && in.pos == in.size) break;
    // All input taken and room left, yet the frame is unfinished: it was cut short, which the
    // stream decoder does not report as an error by itself.
    if (in.pos == in.size && o.pos < o.size) {
      return fail(
          EngineError::from_io(IoError::other("zstd decompression failed: truncated frame")));
    }
  }
  return out;
}

Result<ChunkStream> ChunkStream::of_record(const StorageEngine& engine, FileRecord record) {
  ChunkStream stream(engine, std::move(record.chunk_hashes));
  if (record.inline_encoding == InlineEncoding::kNone) return stream;
  if (record.inline_encoding == InlineEncoding::kZstd ||
      record.inline_encoding == InlineEncoding::kZstdDocument) {
    auto plain = decompress_chunk(record.inline_value,
                                  record.inline_encoding == InlineEncoding::kZstdDocument
                                      ? FrameDictionary::kDocument
                                      : FrameDictionary::kNone);
    if (!plain) return fail(plain.error());
    stream.inline_content_ = std::move(*plain);
  } else {
    stream.inline_content_ = std::move(record.inline_value);
  }
  if (stream.inline_content_.size() != record.total_size) {
    return fail(EngineError::corrupt_entry(
        0, fmt::format("inline content of {} holds {} bytes, its record says {}", record.path,
                       stream.inline_content_.size(), record.total_size)));
  }
  stream.inline_left_ = true;
  return stream;
}

std::optional<Result<Bytes>> ChunkStream::next() {
  if (inline_left_) {
    inline_left_ = false;
    return Result<Bytes>(std::move(inline_content_));
  }
  if (position_ >= hashes_.size()) return std::nullopt;
  const Bytes& hash = hashes_[position_++];
  auto entry = engine_->get_entry_value(hash);
  if (!entry) return Result<Bytes>(fail(entry.error()));
  if (!*entry) {
    return Result<Bytes>(
        fail(EngineError::not_found(fmt::format("Chunk not found: {}", to_hex(hash)))));
  }
  if ((*entry)->header.compression != 0) return decompress_chunk((*entry)->value);
  return Result<Bytes>(std::move((*entry)->value));
}

Result<ChunkStream> read_file_meta(const StorageEngine& engine, std::string_view path) {
  const auto start = std::chrono::steady_clock::now();
  const std::string p = normalize_path(path);
  const std::uint16_t algorithm = engine.hash_algorithm();
  const std::size_t h = hash_digest_length(algorithm);
  auto key = file_key(algorithm, p);
  if (!key) return fail(key.error());
  auto entry = engine.get_entry_value(*key);
  if (!entry) return fail(entry.error());
  if (!*entry) return fail(EngineError::not_found(p));
  auto record = FileRecord::decode((*entry)->value, h, (*entry)->header.entry_version);
  if (!record) return fail(record.error());
  if (FileRecord::path_left_out((*entry)->value)) record->path = p;
  auto counters = engine.counters();
  EngineCounters::add(counters->files_read, 1);
  EngineCounters::add(counters->bytes_read, record->total_size);
  record_histogram("zelkon_file_read_duration_seconds",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return ChunkStream::of_record(engine, std::move(*record));
}

Result<Bytes> collect_chunks(ChunkStream& stream) {
  Bytes out;
  while (auto chunk = stream.next()) {
    if (!*chunk) return fail(chunk->error());
    put_bytes(out, **chunk);
  }
  return out;
}

Result<Bytes> read_file(const StorageEngine& engine, std::string_view path) {
  auto stream = read_file_meta(engine, path);
  if (!stream) return fail(stream.error());
  return collect_chunks(*stream);
}

Result<std::optional<Entry>> resolve_child_entry(const StorageEngine& engine, ByteSpan key) {
  auto entry = engine.get_entry(key);
  if (!entry) return fail(entry.error());
  if (!*entry) return std::optional<Entry>{};
  const std::size_t h = hash_digest_length(engine.hash_algorithm());
  if ((*entry)->value.size() != h) return entry;
  Bytes target = (*entry)->value;
  if (auto cached = directory_cache_get(target)) {
    (*entry)->value = std::move(*cached);
    return entry;
  }
  auto content = engine.get_entry(target);
  if (!content) return fail(content.error());
  if (!*content) {
    log(LogLevel::kWarn, kModule, "Hard link target not found for directory entry");
    return std::optional<Entry>{};
  }
  directory_cache_put_checked(target, (*content)->value, engine.hash_algorithm());
  (*entry)->value = std::move((*content)->value);
  return entry;
}

}  // namespace zelkon::engine

// store_file: chunking with deduplication, the record copies, ancestors, counters, event.
#include "engine/store_file.h"

#include <zstd.h>

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "engine/directory_index.h"
#include "engine/engine_metrics.h"
#include "engine/file_header.h"
#include "engine/file_type.h"
#include "engine/log.h"
#include "engine/path_utils.h"
#include "engine/storage_engine.h"
#include "engine/store_events.h"
#include "engine/zstd_contexts.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kModule = "directory_ops";
constexpr std::size_t kTextCheckBytes = 8192;

bool looks_like_text(ByteSpan data) {
  ByteSpan head = data.first(std::min(data.size(), kTextCheckBytes));
  for (std::uint8_t b : head) {
    if (b < 0x20 && b != 0x09 && b != 0x0A && b != 0x0D) return false;
  }
  return utf8_error(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()))
      .empty();
}

ZSTD_CCtx* thread_encoder() {
  return thread_zstd_context<ZSTD_CCtx, &ZSTD_createCCtx, &ZSTD_freeCCtx>();
}

Result<Bytes> compress_chunk(ByteSpan chunk) {
  ZSTD_CCtx* context = thread_encoder();
  if (context == nullptr) return fail(EngineError::from_io(IoError::other("zstd: out of memory")));
  Bytes out(ZSTD_compressBound(chunk.size()));
  const std::size_t n =
      ZSTD_compressCCtx(context, out.data(), out.size(), chunk.data(), chunk.size(), 1);
  if (ZSTD_isError(n)) {
    return fail(EngineError::from_io(
        IoError::other(fmt::format("zstd compression failed: {}", ZSTD_getErrorName(n)))));
  }
  out.resize(n);
  return out;
}

// The log value of each chunk of a batch: its zstd frame when that is smaller, else the bytes
// as they are. Batches hold many small documents whose text compresses to about two thirds.
class BatchChunkCompressor {
 public:
  BatchChunkCompressor() : context_(thread_encoder()) {}
  BatchChunkCompressor(const BatchChunkCompressor&) = delete;
  BatchChunkCompressor& operator=(const BatchChunkCompressor&) = delete;

  // Pushes the chunk under `hash` into `batch`.
  void push(TypedEntryList& batch, ByteSpan hash, ByteSpan chunk, std::uint8_t flags) {
    constexpr auto kChunkType = static_cast<std::uint8_t>(EntryType::kChunk);
    if (auto frame = compress(chunk)) {
      batch.push(kChunkType, Bytes(hash.begin(), hash.end()), std::move(*frame), flags, 1);
      return;
    }
    batch.push(kChunkType, Bytes(hash.begin(), hash.end()), Bytes(chunk.begin(), chunk.end()),
               flags, 0);
  }

  // Puts a small document into its record instead of a chunk of its own, compressed with the
  // document dictionary when that is smaller: without it, a state record's member names were
  // a third of its frame.
  void put_inline(FileRecord& record, ByteSpan content) {
    if (auto frame = compress_document(content)) {
      record.inline_encoding = InlineEncoding::kZstdDocument;
      record.inline_value = std::move(*frame);
      return;
    }
    record.inline_encoding = InlineEncoding::kPlain;
    record.inline_value.assign(content.begin(), content.end());
  }

 private:
  // The document dictionary digested once for every thread: a context that loads it as text
  // digests it again for every frame, as much work as compressing the document itself.
  static const ZSTD_CDict* document_dictionary_digest() {
    static const struct Owned {
      ZSTD_CDict* digest =
          ZSTD_createCDict(document_dictionary().data(), document_dictionary().size(), 1);
      ~Owned() { ZSTD_freeCDict(digest); }
    } owned;
    return owned.digest;
  }

  // The frame of `bytes` made with the document dictionary when it is smaller than they are.
  std::optional<Bytes> compress_document(ByteSpan bytes) {
    const ZSTD_CDict* dictionary = document_dictionary_digest();
    if (context_ == nullptr || dictionary == nullptr) return std::nullopt;
    Bytes frame(ZSTD_compressBound(bytes.size()));
    const std::size_t n = ZSTD_compress_usingCDict(context_, frame.data(), frame.size(),
                                                   bytes.data(), bytes.size(), dictionary);
    if (n == 0 || ZSTD_isError(n) || n >= bytes.size()) return std::nullopt;
    frame.resize(n);
    return frame;
  }

  // The zstd frame of `bytes` when it is smaller than they are.
  std::optional<Bytes> compress(ByteSpan bytes) {
    if (context_ == nullptr) return std::nullopt;
    Bytes frame(ZSTD_compressBound(bytes.size()));
    const std::size_t n =
        ZSTD_compressCCtx(context_, frame.data(), frame.size(), bytes.data(), bytes.size(), 1);
    if (n == 0 || ZSTD_isError(n) || n >= bytes.size()) return std::nullopt;
    frame.resize(n);
    return frame;
  }

  ZSTD_CCtx* context_;
};

// Closes the write bracket and records the duration on every way out of a store.
class StoreBracket {
 public:
  StoreBracket(StorageEngine& engine, std::chrono::steady_clock::time_point start)
      : engine_(engine), start_(start) {
    engine_.begin_transaction();
  }
  ~StoreBracket() {
    engine_.flush_hot_buffer();
    record_histogram(
        "zelkon_file_store_duration_seconds",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }
  StoreBracket(const StoreBracket&) = delete;
  StoreBracket& operator=(const StoreBracket&) = delete;

 private:
  StorageEngine& engine_;
  std::chrono::steady_clock::time_point start_;
};

// The record the path key holds now, if any. A record that cannot be read or decoded would
// otherwise make every later store of the path fail forever: it is logged and the store goes
// on as for a new file. Operating-system failures still end the store.
Result<std::optional<FileRecord>> previous_record(StorageEngine& engine, ByteSpan key,
                                                  const std::string& path, std::size_t h) {
  auto entry = engine.get_entry(key);
  if (!entry) {
    if (entry.error().kind() == EngineErrorKind::IoError) return fail(entry.error());
    log(LogLevel::kWarn, kModule, "Previous file record of '{}' is unreadable ({}); storing as new",
        path, entry.error().display());
    return std::optional<FileRecord>{};
  }
  if (!*entry) return std::optional<FileRecord>{};
  auto record = FileRecord::decode((*entry)->value, h, (*entry)->header.entry_version);
  if (!record) {
    log(LogLevel::kWarn, kModule,
        "Previous file record of '{}' cannot be decoded ({}); storing as new", path,
        record.error().display());
    return std::optional<FileRecord>{};
  }
  return std::optional<FileRecord>(std::move(*record));
}

// What a store keeps of the record a file had before it.
struct OldFile {
  std::uint64_t created_at = 0;
  std::uint64_t total_size = 0;
};

// One chunk under its hash, compressed when the store asks for it.
Result<void> store_chunk(StorageEngine& engine, ByteSpan hash, ByteSpan chunk, std::uint8_t flags,
                         bool compress) {
  Bytes compressed;
  if (compress) {
    auto c = compress_chunk(chunk);
    if (!c) return fail(c.error());
    compressed = std::move(*c);
  }
  auto stored =
      engine.store_entry(static_cast<std::uint8_t>(EntryType::kChunk), hash,
                         compress ? ByteSpan(compressed) : chunk, flags, compress ? 1 : 0);
  if (!stored) return fail(stored.error());
  return {};
}

// Files up to this size send their chunks to the log in the write that commits the file; a
// larger file's chunks are written as they are hashed, so no batch ever holds a copy of it.
constexpr std::size_t kBatchedChunkBytes = 4 * kChunkSize;

// Where a store puts its chunks: the commit batch of a small file, else the log at once.
class ChunkSink {
 public:
  ChunkSink(StorageEngine& engine, TypedEntryList& batch, std::size_t file_size, std::uint8_t flags,
            bool compress)
      : engine_(engine),
        batch_(batch),
        batched_(file_size <= kBatchedChunkBytes),
        flags_(flags),
        compress_(compress) {}

  // Whether the chunk under `hash` needs writing: the log does not hold it and no earlier
  // chunk of this file put it into the batch.
  bool missing(ByteSpan hash) const {
    return !engine_.has_entry(hash) && !in_batch_.contains(std::string(hash.begin(), hash.end()));
  }

  Result<void> put(ByteSpan hash, ByteSpan chunk) {
    if (!batched_) return store_chunk(engine_, hash, chunk, flags_, compress_);
    in_batch_.insert(std::string(hash.begin(), hash.end()));
    constexpr auto kChunkType = static_cast<std::uint8_t>(EntryType::kChunk);
    if (!compress_) {
      batch_.push(kChunkType, Bytes(hash.begin(), hash.end()), Bytes(chunk.begin(), chunk.end()),
                  flags_, 0);
      return {};
    }
    auto compressed = compress_chunk(chunk);
    if (!compressed) return fail(compressed.error());
    batch_.push(kChunkType, Bytes(hash.begin(), hash.end()), std::move(*compressed), flags_, 1);
    return {};
  }

 private:
  StorageEngine& engine_;
  TypedEntryList& batch_;
  bool batched_;
  std::uint8_t flags_;
  bool compress_;
  std::unordered_set<std::string> in_batch_;
};

}  // namespace

std::string detect_content_type(ByteSpan data, const std::optional<std::string>& given) {
  if (given && !given->empty() && *given != "application/octet-stream") return *given;
  std::string sniffed = sniff_media_type(data.first(std::min(data.size(), kFileTypeSniffBytes)));
  if (sniffed == "application/x-empty" || sniffed == "application/octet-stream") {
    return !data.empty() && looks_like_text(data) ? "text/plain" : "application/octet-stream";
  }
  return sniffed;
}

Result<FileRecord> store_file(StorageEngine& engine, const RequestContext& context,
                              std::string_view path, ByteSpan data,
                              std::optional<std::string> content_type) {
  return store_file_inner(engine, context, path, data, std::move(content_type), false);
}

Result<FileRecord> store_file_inner(StorageEngine& engine, const RequestContext& context,
                                    std::string_view path, ByteSpan data,
                                    std::optional<std::string> content_type, bool compress) {
  const auto start = std::chrono::steady_clock::now();
  const std::string p = normalize_path(path);
  StoreBracket bracket(engine, start);
  if (p == "/") return fail(EngineError::invalid_input("Cannot store at root path"));

  const std::uint16_t algorithm = engine.hash_algorithm();
  const std::size_t h = hash_digest_length(algorithm);
  const std::uint8_t flags = is_system_path(p) ? 1 : 0;
  std::string type = detect_content_type(data, content_type);
  auto counters = engine.counters();

  // The chunks of a small file, its record copies, the changed directory nodes and links go
  // to the log in one write, made durable by the commit's one sync.
  TypedEntryList batch;
  ChunkSink chunks(engine, batch, data.size(), flags, compress);
  std::vector<Bytes> hashes;
  hashes.reserve((data.size() + kChunkSize - 1) / kChunkSize);
  const std::uint64_t generation = engine.reclaim_generation();
  for (std::size_t off = 0; off < data.size(); off += kChunkSize) {
    ByteSpan chunk = data.subspan(off, std::min(kChunkSize, data.size() - off));
    auto hash = chunk_hash(algorithm, chunk);
    if (!hash) return fail(hash.error());
    if (!chunks.missing(*hash)) {
      EngineCounters::add(counters->dedup_hits, 1);
    } else {
      if (auto stored = chunks.put(*hash, chunk); !stored) return fail(stored.error());
      EngineCounters::add(counters->chunks, 1);
      EngineCounters::add(counters->chunk_data, chunk.size());
    }
    hashes.push_back(std::move(*hash));
  }

  // From reading the old record to committing the ancestors, no other tree change may run;
  // the commit's sync runs once the tree lock is let go.
  StorageEngine::SyncLater synced(engine);
  TreeLock tree = lock_tree(engine);
  if (engine.reclaim_generation() != generation) {
    // A reclamation ran since the chunks were found present: it may have dropped some that
    // nothing reached then.
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      if (!chunks.missing(hashes[i])) continue;
      ByteSpan chunk =
          data.subspan(i * kChunkSize, std::min(kChunkSize, data.size() - i * kChunkSize));
      if (auto stored = chunks.put(hashes[i], chunk); !stored) return fail(stored.error());
    }
  }
  auto key = file_key(algorithm, p);
  if (!key) return fail(key.error());
  auto old = previous_record(engine, *key, p, h);
  if (!old) return fail(old.error());

  FileRecord record = FileRecord::make(p, type, data.size(), hashes);
  if (*old) record.created_at = (*old)->created_at;
  auto encoded = record.encode(h);
  if (!encoded) return fail(encoded.error());

  auto content_key = file_content_hash(algorithm, *encoded);
  if (!content_key) return fail(content_key.error());
  auto identity_key = file_identity_hash(algorithm, p, record.content_type, hashes);
  if (!identity_key) return fail(identity_key.error());
  constexpr auto kFileType = static_cast<std::uint8_t>(EntryType::kFileRecord);
  for (const Bytes* k : {&*content_key, &*identity_key, &*key}) {
    batch.push(kFileType, *k, *encoded, flags);
  }

  ChildEntry child;
  child.entry_type = kChildFile;
  child.hash = *identity_key;
  child.total_size = data.size();
  child.created_at = record.created_at;
  child.updated_at = record.updated_at;
  child.name = split_parent_name(p).value_or(std::string());
  child.content_type = type;
  child.indexed_at = now_millis();
  if (auto r = update_ancestors(engine, p, std::move(child), std::move(batch)); !r)
    return fail(r.error());
  if (tree.owns_lock()) tree.unlock();
  if (auto r = synced.wait(); !r) return fail(r.error());

  EngineCounters::add(counters->files_written, 1);
  EngineCounters::add(counters->bytes_written, data.size());
  if (!*old) {
    EngineCounters::add(counters->files, 1);
    EngineCounters::add(counters->logical_data, data.size());
  } else if (data.size() >= (*old)->total_size) {
    EngineCounters::add(counters->logical_data, data.size() - (*old)->total_size);
  } else {
    EngineCounters::sub_floor(counters->logical_data, (*old)->total_size - data.size());
  }

  announce_entries_created(context, record);
  return record;
}

Result<std::vector<FileRecord>> store_files_batch(StorageEngine& engine,
                                                  const RequestContext& context,
                                                  std::vector<FileToStore> files,
                                                  RecordCopies copies) {
  const auto start = std::chrono::steady_clock::now();
  StoreBracket bracket(engine, start);
  const std::uint16_t algorithm = engine.hash_algorithm();
  const std::size_t h = hash_digest_length(algorithm);
  auto counters = engine.counters();
  constexpr auto kFileType = static_cast<std::uint8_t>(EntryType::kFileRecord);

  // The last file of each path wins; the others are not written at all.
  std::vector<std::string> paths;
  paths.reserve(files.size());
  std::unordered_map<std::string, std::size_t> last_of;
  for (std::size_t i = 0; i < files.size(); ++i) {
    paths.push_back(normalize_path(files[i].path));
    if (paths.back() == "/") return fail(EngineError::invalid_input("Cannot store at root path"));
    last_of[paths.back()] = i;
  }
  // Whether each file is the last of its path, found once: each look-up hashes the whole path.
  std::vector<bool> is_last(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) is_last[i] = last_of[paths[i]] == i;

  TypedEntryList batch;
  BatchChunkCompressor compressor;
  const std::uint64_t generation = engine.reclaim_generation();
  std::unordered_set<std::string> chunks_in_batch;
  std::vector<std::vector<Bytes>> hashes(files.size());
  // A document nothing reads by version is held inline when small enough (see kInlineLimit);
  // its chunk hash is still worked out, as the record's identity hash is made of it.
  auto held_inline = [&](std::size_t i) {
    return copies == RecordCopies::kPathOnly && !files[i].data.empty() &&
           files[i].data.size() <= kInlineLimit;
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!is_last[i]) continue;
    const ByteSpan data = files[i].data;
    for (std::size_t off = 0; off < data.size(); off += kChunkSize) {
      ByteSpan chunk = data.subspan(off, std::min(kChunkSize, data.size() - off));
      auto hash = chunk_hash(algorithm, chunk);
      if (!hash) return fail(hash.error());
      if (held_inline(i)) {
        hashes[i].push_back(std::move(*hash));
        continue;
      }
      if (engine.has_entry(*hash) ||
          !chunks_in_batch.insert(std::string(hash->begin(), hash->end())).second) {
        EngineCounters::add(counters->dedup_hits, 1);
      } else {
        compressor.push(batch, *hash, chunk, is_system_path(paths[i]) ? 1 : 0);
        EngineCounters::add(counters->chunks, 1);
        EngineCounters::add(counters->chunk_data, chunk.size());
      }
      hashes[i].push_back(std::move(*hash));
    }
  }

  // A growth the batch needs runs now, before the tree lock: under it, every other tree change
  // would wait for it. The batch holds the chunks and each file's records, and the changed
  // directories, which are few beside them.
  const std::size_t records_per_file = copies == RecordCopies::kWithIdentity ? 2 : 1;
  engine.grow_for_batch(batch.size() + records_per_file * files.size());
  engine.wait_while_batches_held(batch.size() + records_per_file * files.size());
  // From reading the old records to committing the ancestors, no other tree change may run;
  // the commit's sync runs once the tree lock is let go.
  StorageEngine::SyncLater synced(engine);
  TreeLock tree = lock_tree(engine);
  if (engine.reclaim_generation() != generation) {
    // A reclamation ran since the chunks were found present: it may have dropped some that
    // nothing reached then.
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (held_inline(i)) continue;
      const ByteSpan data = files[i].data;
      for (std::size_t k = 0; k < hashes[i].size(); ++k) {
        const Bytes& hash = hashes[i][k];
        if (engine.has_entry(hash) ||
            !chunks_in_batch.insert(std::string(hash.begin(), hash.end())).second) {
          continue;
        }
        ByteSpan chunk =
            data.subspan(k * kChunkSize, std::min(kChunkSize, data.size() - k * kChunkSize));
        compressor.push(batch, hash, chunk, is_system_path(paths[i]) ? 1 : 0);
      }
    }
  }
  // Each file's record is made once the walk has met the child it replaces: the child holds
  // the creation time the record keeps and the size the counters need, so a store does not
  // read every file's old record (most of a batch's reads, beside the tree's own nodes).
  std::vector<FileRecord> records;
  records.reserve(files.size());
  std::vector<std::pair<std::string, ChildEntry>> children;
  std::vector<std::optional<OldFile>> olds(files.size());
  std::vector<std::size_t> file_of;  // the file of each record
  std::vector<Bytes> identity_keys;  // of each record
  std::unordered_map<std::string, std::size_t> record_of;
  std::vector<std::size_t> record_of_file(files.size());  // of each file that is last of its path
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!is_last[i]) continue;
    const std::string& p = paths[i];
    const std::string type = detect_content_type(files[i].data, files[i].content_type);
    FileRecord record = FileRecord::make(p, type, files[i].data.size(),
                                         held_inline(i) ? std::vector<Bytes>{} : hashes[i]);
    if (held_inline(i)) compressor.put_inline(record, files[i].data);
    // No copy under the content hash: only a conflict record can name one, and reclamation
    // drops every copy none names, so for the many small records of a batch it only doubled
    // what each record costs until then.
    auto identity_key = file_identity_hash(algorithm, p, record.content_type, hashes[i]);
    if (!identity_key) return fail(identity_key.error());
    ChildEntry child;
    child.entry_type = kChildFile;
    child.hash = *identity_key;
    child.total_size = files[i].data.size();
    child.created_at = record.created_at;
    child.updated_at = record.updated_at;
    child.name = split_parent_name(p).value_or(std::string());
    child.content_type = type;
    child.indexed_at = now_millis();
    children.emplace_back(p, std::move(child));
    record_of[p] = records.size();
    record_of_file[i] = records.size();
    file_of.push_back(i);
    identity_keys.push_back(std::move(*identity_key));
    records.push_back(std::move(record));
  }
  ChildChanges changes;
  changes.replacing = [&](std::string_view dir, const ChildEntry& old, ChildEntry& incoming) {
    if (old.entry_type != kChildFile || incoming.entry_type != kChildFile) return;
    // Met for every record a round changes: joined by hand, as formatting it cost more.
    std::string p;
    p.reserve(dir.size() + 1 + incoming.name.size());
    if (dir != "/") p.append(dir);
    p.push_back('/');
    p.append(incoming.name);
    const auto found = record_of.find(p);
    if (found == record_of.end()) return;
    const std::size_t i = file_of[found->second];
    olds[i] = OldFile{old.created_at, old.total_size};
    incoming.created_at = old.created_at;
  };
  changes.before_commit = [&](TypedEntryList& tree_batch) -> Result<void> {
    for (std::size_t r = 0; r < records.size(); ++r) {
      const std::size_t i = file_of[r];
      FileRecord& record = records[r];
      const std::string& p = paths[i];
      auto key = file_key(algorithm, p);
      if (!key) return fail(key.error());
      if (!olds[i]) {
        // No child of the name was replaced: most often a new file, whose key the index does
        // not hold (a look-up that reads nothing), else a record its directory does not name.
        auto old = previous_record(engine, *key, p, h);
        if (!old) return fail(old.error());
        if (*old) olds[i] = OldFile{(*old)->created_at, (*old)->total_size};
      }
      if (olds[i]) record.created_at = olds[i]->created_at;
      // Kept under its file_key only, the record need not name the path that key is made of.
      auto encoded = record.encode_compact(copies == RecordCopies::kPathOnly
                                               ? FileRecord::Path::kLeftOut
                                               : FileRecord::Path::kWritten);
      if (!encoded) return fail(encoded.error());
      const std::uint8_t flags = is_system_path(p) ? 1 : 0;
      if (copies == RecordCopies::kWithIdentity) {
        tree_batch.push(kFileType, identity_keys[r], *encoded, flags);
      }
      tree_batch.push(kFileType, *key, std::move(*encoded), flags);
    }
    return {};
  };
  if (auto r = update_ancestors_many(engine, std::move(children), std::move(batch), changes); !r) {
    return fail(r.error());
  }
  if (tree.owns_lock()) tree.unlock();
  if (auto r = synced.wait(); !r) return fail(r.error());

  std::vector<FileRecord> in_order;
  in_order.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The last file of a path is the last to take its record: moved, not copied.
    if (!is_last[i]) {
      in_order.push_back(records[record_of[paths[i]]]);
      continue;
    }
    in_order.push_back(std::move(records[record_of_file[i]]));
    const std::uint64_t size = files[i].data.size();
    EngineCounters::add(counters->files_written, 1);
    EngineCounters::add(counters->bytes_written, size);
    if (!olds[i]) {
      EngineCounters::add(counters->files, 1);
      EngineCounters::add(counters->logical_data, size);
    } else if (size >= olds[i]->total_size) {
      EngineCounters::add(counters->logical_data, size - olds[i]->total_size);
    } else {
      EngineCounters::sub_floor(counters->logical_data, olds[i]->total_size - size);
    }
    announce_entries_created(context, in_order.back());
  }
  return in_order;
}

}  // namespace zelkon::engine

// Reading files and resolving path links: missing files and chunks, the directory cache.
#include "engine/read_file.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>

#include "engine/digest.h"
#include "engine/directory_cache.h"
#include "engine/directory_test_util.h"
#include "engine/path_utils.h"
#include "engine/store_file.h"

namespace zelkon::engine {
namespace {

using testing::bytes_of;
using testing::CapturedLog;
using testing::TreeTest;

// Stores files through the engine and checks what the streaming read, the whole-file read, the
// chunk decoder and the directory link lookup give back. Tests on this fixture use the engine
// TreeTest supplies; the decoder tests call the decoder directly, one on a chunk taken from a
// database of its own, the other on frames built in memory. The directory cache is reached through
// free functions and belongs to no engine, so tests that depend on its contents clear it first.
// Several error texts and a log line are compared word for word, so rewording them breaks these
// tests.
class ReadFileTest : public TreeTest {
 protected:
  // A failed store is reported but does not end the test, since gtest's ASSERT macros cannot be
  // used in a function that returns a value. The caller then gets an empty record and must check
  // it before indexing its chunks.
  FileRecord store(std::string_view path, const Bytes& data) {
    auto r = store_file(engine(), RequestContext::system(), path, data, std::nullopt);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : FileRecord{};
  }
};

TEST_F(ReadFileTest, MissingFileNamesTheNormalisedPath) {
  auto r = read_file(engine(), "a//b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::NotFound);
  EXPECT_EQ(r.error().display(), "Not found: /a/b");
}

// The first next() already returns an empty optional, so the record has neither inline content nor
// chunk hashes; empty inline content would come out as one empty chunk.
TEST_F(ReadFileTest, EmptyFileStreamEndsAtOnce) {
  store("/e", {});
  auto stream = read_file_meta(engine(), "/e");
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->next().has_value());
  EXPECT_EQ(*read_file(engine(), "/e"), Bytes{});
}

TEST_F(ReadFileTest, StreamYieldsChunksInOrder) {
  Bytes data(kChunkSize * 2 + 10);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  store("/big", data);
  auto stream = read_file_meta(engine(), "/big");
  ASSERT_TRUE(stream);
  std::vector<std::size_t> sizes;
  // Only an empty optional ends the loop. A chunk that could not be read is still a value, one
  // holding an error, so it has to be checked inside.
  while (auto chunk = stream->next()) {
    ASSERT_TRUE(*chunk);
    sizes.push_back((*chunk)->size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kChunkSize, kChunkSize, 10}));
  EXPECT_EQ(*read_file(engine(), "/big"), data);
}

// read_file_meta raises both counters once the record is decoded, before a chunk is fetched, so a
// read that fails at the second chunk still counts as one file and its full size.
TEST_F(ReadFileTest, MissingChunkFailsTheReadButCountsIt) {
  Bytes data(kChunkSize * 3, 0);
  // Fills the chunks with 0, 1 and 2, so each has its own content hash and deleting the middle one
  // leaves the first readable.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i / kChunkSize);
  FileRecord r = store("/three", data);
  ASSERT_EQ(r.chunk_hashes.size(), 3u);
  ASSERT_TRUE(engine().mark_deleted(r.chunk_hashes[1]));
  const auto reads_before = engine().counters()->files_read.load();
  auto back = read_file(engine(), "/three");
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().display(), "Not found: Chunk not found: " + to_hex(r.chunk_hashes[1]));
  EXPECT_EQ(to_hex(r.chunk_hashes[1]).size(), 64u);
  EXPECT_EQ(engine().counters()->files_read.load(), reads_before + 1);
  // An absolute value, unlike the check above: it holds only while nothing else was read through
  // this engine before.
  EXPECT_EQ(engine().counters()->bytes_read.load(), data.size());
}

TEST_F(ReadFileTest, ChunksAreReturnedAsStoredOrDecompressed) {
  const Bytes plain = bytes_of("plain chunk bytes");
  FileRecord compressed = *store_file_inner(engine(), RequestContext::system(), "/c",
                                            Bytes(5000, 'c'), std::nullopt, true);
  auto entry = engine().get_entry(compressed.chunk_hashes[0]);
  // Without this check the read below would also pass on a chunk stored plain, and the
  // decompression in next() would go untested.
  EXPECT_EQ((*entry)->header.compression, 1);
  EXPECT_EQ(*read_file(engine(), "/c"), Bytes(5000, 'c'));
  store("/p", plain);
  EXPECT_EQ(*read_file(engine(), "/p"), plain);
}

TEST(DecompressChunk, RefusesDamagedAndTruncatedFrames) {
  EXPECT_FALSE(decompress_chunk(bytes_of("not zstd at all")));
  // Empty input is no error to zstd, which just waits for more; the truncated-frame check in
  // decompress_chunk is what refuses it.
  EXPECT_FALSE(decompress_chunk(Bytes{}));
  // A real frame cut in half is no error to the stream decoder; the read must still fail.
  testing::TempDir dir;
  auto engine = *StorageEngine::create(dir.file("d.zelkon"));
  FileRecord r = *store_file_inner(*engine, RequestContext::system(), "/x", Bytes(9000, 'k'),
                                   std::nullopt, true);
  Bytes frame = (*engine->get_entry(r.chunk_hashes[0]))->value;
  EXPECT_EQ(*decompress_chunk(frame), Bytes(9000, 'k'));
  auto cut = decompress_chunk(ByteSpan(frame).first(frame.size() / 2));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), EngineErrorKind::IoError);
}

// A frame whose header states `stated` bytes of content and whose one raw block holds
// `content`: a header that tells the truth or not, as a damaged or crafted record would.
Bytes raw_frame(std::uint64_t stated, const Bytes& content) {
  // Magic number; an eight-byte content size and no single segment, so a window byte (1 KiB).
  Bytes frame{0x28, 0xB5, 0x2F, 0xFD, 0xC0, 0x00};
  // Low byte first: 1 << 50 gives seven bytes 0, 0, 0, 0, 0, 0, 4 and a last 0.
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(stated >> (8 * i)));
  // The size sits above three flag bits: 300 bytes give 300 * 8 + 1 = 2401, written as 0x61, 0x09,
  // 0x00. A block may not exceed the window, so `content` must stay within 1024 bytes.
  const std::uint32_t block = 1U | static_cast<std::uint32_t>(content.size() << 3);  // last, raw
  for (int i = 0; i < 3; ++i) frame.push_back(static_cast<std::uint8_t>(block >> (8 * i)));
  frame.insert(frame.end(), content.begin(), content.end());
  return frame;
}

TEST(DecompressChunk, RefusesFramesThatDoNotHoldWhatTheyState) {
  const std::string_view dictionary = document_dictionary();
  const Bytes document = bytes_of(
      "{\n  \"path\": \"/Documents/report.txt\",\n  \"content_hash\": \"9f86d081884c7d65\",\n"
      "  \"size\": 4211,\n  \"modified_at\": 1700000123456,\n  \"sync_status\": \"synced\",\n"
      "  \"last_synced_at\": 1700000123999\n}");
  Bytes frame(ZSTD_compressBound(document.size()));
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  frame.resize(ZSTD_compress_usingDict(context.get(), frame.data(), frame.size(), document.data(),
                                       document.size(), dictionary.data(), dictionary.size(), 1));
  ASSERT_FALSE(ZSTD_isError(frame.size()));
  // The intact frames must decode first; otherwise the refusals below could come from a badly
  // built frame instead of the damage.
  ASSERT_EQ(*decompress_chunk(frame, FrameDictionary::kDocument), document);
  const Bytes content(300, 'r');
  ASSERT_EQ(*decompress_chunk(raw_frame(content.size(), content)), content);

  Bytes trailing = frame;
  // Input left after a finished frame is taken as the start of another one, which a single byte
  // cannot complete.
  trailing.push_back(0);
  struct Case {
    std::string_view name;
    Bytes compressed;
    FrameDictionary dictionary;
  };
  // The stated sizes 10 and 301 fit the one-call decoder, which gives up on them and leaves the
  // refusal to the stream decoder; 1 << 50 exceeds its room and goes to the stream decoder at
  // once.
  const Case cases[] = {
      {"document frame cut short", Bytes(frame.begin(), frame.end() - 1),
       FrameDictionary::kDocument},
      {"document frame with a byte after it", trailing, FrameDictionary::kDocument},
      {"document frame read without its dictionary", frame, FrameDictionary::kNone},
      // Taken at its word, this header would have the reader set aside a petabyte.
      {"states far more than it holds", raw_frame(std::uint64_t{1} << 50, content),
       FrameDictionary::kNone},
      {"states less than it holds", raw_frame(10, content), FrameDictionary::kNone},
      {"states more than it holds", raw_frame(content.size() + 1, content), FrameDictionary::kNone},
  };
  for (const Case& c : cases) {
    auto r = decompress_chunk(c.compressed, c.dictionary);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), EngineErrorKind::IoError) << c.name;
  }
}

TEST_F(ReadFileTest, ResolveChildEntryFollowsLinksThroughTheCache) {
  // The root made by ensure_root_directory holds its empty index inline.
  auto root = resolve_child_entry(engine(), *dir_key(1, "/"));
  ASSERT_TRUE(root && *root);
  EXPECT_TRUE((*root)->value.empty());

  const Bytes index = bytes_of("\x02 pretend index");
  // The index must lie under its own content hash: the cache takes a value read from the file
  // under no other key, and the second lookup would then not be a hit.
  const Bytes content_key = *dir_content_hash(1, index);
  ASSERT_TRUE(engine().store_entry(3, content_key, index, 0, 0));
  // A value exactly as long as a hash, 32 bytes here, is what makes this entry a link; the empty
  // root value above is returned as it is.
  ASSERT_TRUE(engine().store_entry(3, *dir_key(1, "/linked"), content_key, 0, 0));
  clear_directory_cache();
  auto first = resolve_child_entry(engine(), *dir_key(1, "/linked"));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->value, index);
  // Only the value is replaced by the target's; the entry keeps the key of its path.
  EXPECT_EQ((*first)->key, *dir_key(1, "/linked"));
  const auto hits = directory_cache_stats().hits;
  auto second = resolve_child_entry(engine(), *dir_key(1, "/linked"));
  EXPECT_EQ((*second)->value, index);
  EXPECT_EQ(directory_cache_stats().hits, hits + 1);

  CapturedLog log;
  // 32 bytes again, so it is followed as a link, but nothing is stored under that key. The result
  // is a success holding no entry, plus a warning, not an error.
  ASSERT_TRUE(engine().store_entry(3, *dir_key(1, "/dangling"), Bytes(32, 0x99), 0, 0));
  auto dangling = resolve_child_entry(engine(), *dir_key(1, "/dangling"));
  ASSERT_TRUE(dangling);
  EXPECT_FALSE(*dangling);
  EXPECT_EQ(log.lines,
            std::vector<std::string>{"WARN Hard link target not found for directory entry"});
}

TEST(DirectoryCache, StaysWithinItsByteBudgetAndRefusesForgedKeys) {
  clear_directory_cache();
  set_directory_cache_budget(4096);
  // 100 values of 200 bytes come to 20000 bytes; by their values alone at most 20 fit into 4096,
  // so early ones must be evicted.
  for (int i = 0; i < 100; ++i) {
    Bytes value(200, static_cast<std::uint8_t>(i));
    value[0] = 2;
    directory_cache_put(*dir_content_hash(1, value), value);
  }
  auto stats = directory_cache_stats();
  EXPECT_LE(stats.bytes, 4096u);
  EXPECT_GT(stats.entries, 0u);
  // The most recent entry is kept, the oldest went first.
  Bytes last(200, 99), first(200, 0);
  // These must equal the values of rounds 99 and 0 byte for byte, first byte included, because the
  // lookup key is computed from the content.
  last[0] = first[0] = 2;
  EXPECT_TRUE(directory_cache_get(*dir_content_hash(1, last)));
  EXPECT_FALSE(directory_cache_get(*dir_content_hash(1, first)));
  // A value read from a file is cached only under its own content hash.
  directory_cache_put_checked(Bytes(32, 7), last, 1);
  EXPECT_FALSE(directory_cache_get(Bytes(32, 7)));
  // Later tests in the process would otherwise run with the small budget. The checks above are all
  // EXPECT, so a failed one does not skip this.
  set_directory_cache_budget(kDirectoryCacheDefaultBytes);
  clear_directory_cache();
}

}  // namespace
}  // namespace zelkon::engine

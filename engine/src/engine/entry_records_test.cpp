// Tests of the FileRecord, ChildEntry, flat index and SymlinkRecord byte formats.
#include "engine/entry_records.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "engine_test_util.h"

namespace zelkon::engine {
namespace {

constexpr std::size_t H = 32;

ChildEntry sample_child(std::string name) {
  ChildEntry e;
  e.entry_type = kChildFile;
  e.hash = Bytes(H, 0xAB);
  e.total_size = 7;
  e.created_at = 11;
  e.updated_at = 12;
  e.name = std::move(name);
  e.content_type = "text/plain";
  e.indexed_at = 13;
  return e;
}

TEST(FileRecord, MinimalRecordIs38BytesAndKeepsNoContentType) {
  FileRecord r = FileRecord::make("/a", std::nullopt, 0, {});
  auto bytes = r.encode(H);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 38u);
  auto back = FileRecord::decode(*bytes, H, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->content_type, std::nullopt);
  EXPECT_EQ(*back, r);
}

TEST(FileRecord, RoundTripsWithChunksMetadataAndTrailingBytes) {
  FileRecord r = FileRecord::make("/d/x.json", "application/json", 9, {Bytes(H, 1), Bytes(H, 2)});
  r.metadata = {1, 2, 3};
  auto bytes = r.encode(H);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 36u + 9 + 16 + 3 + 2 * H);
  bytes->push_back(0x77);  // ignored
  auto back = FileRecord::decode(*bytes, H, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(FileRecord, DecodeFailures) {
  FileRecord r = FileRecord::make("/a", "t", 0, {Bytes(H, 1)});
  Bytes good = *r.encode(H);
  EXPECT_EQ(FileRecord::decode(good, H, 1).error().kind(), EngineErrorKind::InvalidEntryVersion);
  for (std::size_t cut : {0uL, 1uL, 3uL, 10uL, good.size() - 1}) {
    auto d = FileRecord::decode(ByteSpan(good).first(cut), H, 0);
    ASSERT_FALSE(d) << cut;
    EXPECT_EQ(d.error().kind(), EngineErrorKind::UnexpectedEof) << cut;
  }
  // A huge chunk count is refused before anything is reserved for it.
  Bytes huge = *FileRecord::make("/a", std::nullopt, 0, {}).encode(H);
  store_u32_le(huge.data() + huge.size() - 4, 0xFFFFFFFF);
  EXPECT_EQ(FileRecord::decode(huge, H, 0).error().kind(), EngineErrorKind::UnexpectedEof);
  // A path that is not UTF-8.
  Bytes bad = good;
  bad[2] = 0xFF;
  EXPECT_EQ(FileRecord::decode(bad, H, 0).error().kind(), EngineErrorKind::CorruptEntry);
}

TEST(FileRecord, InlineContentRoundTripsBehindTheHashesOfOlderRecords) {
  const FileRecord chunked = FileRecord::make("/d/x.json", "application/json", 9, {});
  const std::size_t base = chunked.encode(H)->size();
  struct Case {
    InlineEncoding encoding;
    Bytes value;
  };
  for (const Case& c :
       {Case{InlineEncoding::kPlain, {'a', 'b'}}, Case{InlineEncoding::kZstd, Bytes(300, 0x28)},
        Case{InlineEncoding::kPlain, {}}}) {
    FileRecord r = chunked;
    r.inline_encoding = c.encoding;
    r.inline_value = c.value;
    auto bytes = r.encode(H);
    ASSERT_TRUE(bytes);
    // The encoding byte and a u32 length after the (zero) chunk count, then the bytes.
    EXPECT_EQ(bytes->size(), base + 5 + c.value.size());
    auto back = FileRecord::decode(*bytes, H, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
    // Cut anywhere inside the inline block, the record is refused.
    auto cut = FileRecord::decode(ByteSpan(*bytes).first(bytes->size() - 1), H, 0);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), EngineErrorKind::UnexpectedEof);
  }
  // Older records: other bytes after the hashes are ignored, and a record with chunks never
  // reads an inline block.
  for (std::uint8_t trailing : {0x00, 0x04, 0x77}) {
    Bytes bytes = *chunked.encode(H);
    bytes.push_back(trailing);
    auto back = FileRecord::decode(bytes, H, 0);
    ASSERT_TRUE(back) << int{trailing};
    EXPECT_EQ(*back, chunked);
  }
  FileRecord with_chunks = FileRecord::make("/a", std::nullopt, 2, {Bytes(H, 1)});
  Bytes bytes = *with_chunks.encode(H);
  const Bytes inline_block = {1, 2, 0, 0, 0, 'a', 'b'};
  bytes.insert(bytes.end(), inline_block.begin(), inline_block.end());
  EXPECT_EQ(*FileRecord::decode(bytes, H, 0), with_chunks);
  // Both at once cannot be written.
  with_chunks.inline_encoding = InlineEncoding::kPlain;
  with_chunks.inline_value = {'a', 'b'};
  EXPECT_EQ(with_chunks.encode(H).error().kind(), EngineErrorKind::InvalidInput);
}

// A zstd frame of `n` bytes of text, which states its size.
Bytes zstd_frame(std::size_t n) {
  const std::string text(n, 'z');
  Bytes frame(ZSTD_compressBound(n));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), text.data(), n, 1));
  return frame;
}

// The compact form of every record shape: digest names (with and without a suffix), plain
// names, the state documents' type, another type and none, chunks, metadata, inline content
// of both encodings and empty, and times that run backwards.
TEST(FileRecord, CompactFormRoundTripsEveryShapeAndIsSmaller) {
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::vector<FileRecord> records;
  auto add = [&](std::string path, std::optional<std::string> type, std::vector<Bytes> chunks) {
    records.push_back(FileRecord::make(std::move(path), std::move(type), 321, std::move(chunks)));
  };
  add("/sync/files/r/" + digest + ".json", "application/json", {});
  add("/" + digest, "application/json", {});
  add("/sync/files/r/" + digest + "\u00e9", "text/plain", {Bytes(H, 1), Bytes(H, 2)});
  add("/sync/files/r/" + std::string(64, 'A') + ".json", std::nullopt, {});
  add("/sync/files/r/x" + digest, "application/jso", {});
  add("/d/x.json", "", {Bytes(H, 3)});
  records[0].inline_encoding = InlineEncoding::kZstdDocument;
  records[0].inline_value = Bytes(200, 0x28);
  records[1].inline_encoding = InlineEncoding::kPlain;
  records[1].inline_value = {'{', '}'};
  records[3].inline_encoding = InlineEncoding::kPlain;
  records[4].metadata = {1, 2, 3};
  records[5].created_at = ~std::uint64_t{0};
  records[5].updated_at = 5;
  // Records that hold their content and so write no size: a frame that states its size, plain
  // bytes, and a frame or bytes of another size than the record's (written with the size).
  add("/sync/files/r/" + digest + ".json", "application/json", {});
  add("/sync/files/r/" + digest + ".jsonl", "application/json", {});
  add("/sync/files/r/" + digest + ".json", "application/json", {});
  add("/b", std::nullopt, {});
  records[6].inline_encoding = InlineEncoding::kZstdDocument;
  records[6].inline_value = zstd_frame(321);
  records[7].inline_encoding = InlineEncoding::kPlain;
  records[7].inline_value = Bytes(321, 'p');
  records[8].inline_encoding = InlineEncoding::kZstd;
  records[8].inline_value = zstd_frame(320);
  records[9].inline_encoding = InlineEncoding::kPlain;
  records[9].inline_value = Bytes(320, 'p');
  for (const FileRecord& r : records) {
    SCOPED_TRACE(r.path);
    auto compact = r.encode_compact();
    ASSERT_TRUE(compact) << compact.error().display();
    auto back = FileRecord::decode(*compact, H, 0);
    ASSERT_TRUE(back) << back.error().display();
    FileRecord expected = r;
    if (expected.content_type && expected.content_type->empty()) expected.content_type.reset();
    EXPECT_EQ(*back, expected);
    EXPECT_LT(compact->size(), r.encode(H)->size());
    // Cut anywhere, the record is refused; a byte more is refused too.
    for (std::size_t cut = 0; cut < compact->size(); cut += 7) {
      EXPECT_FALSE(FileRecord::decode(ByteSpan(*compact).first(cut), H, 0)) << cut;
    }
    Bytes longer = *compact;
    longer.push_back(0);
    EXPECT_FALSE(FileRecord::decode(longer, H, 0));
  }
  // A state document's record: its digest and type cost 33 bytes instead of 82.
  EXPECT_LE(records[0].encode_compact()->size() + 60, records[0].encode(H)->size());
}

TEST(FileRecord, CompactFormDecodeFailures) {
  Bytes good = *FileRecord::make("/a", std::nullopt, 0, {}).encode_compact();
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  struct Case {
    Bytes data;
    std::string text;
  } cases[] = {
      {with(2, 0x80), "Unknown compact file record flags: 0x80"},
      // ".json" left out of a name that has no digest.
      {with(2, 0x10), "Unknown compact file record flags: 0x10"},
      {with(4, 0xFF), "Invalid UTF-8 string: "},
      {Bytes{0, 0, 0, 0}, "Compact file record without a path"},
      // Content held without its size: an unknown encoding, a frame that does not state it.
      {Bytes{0, 0, 0x2C, 2, '/', 'a', 0, 1, 0, 4, 0}, "Unknown inline encoding"},
      {Bytes{0, 0, 0x2C, 2, '/', 'a', 0, 1, 0, 2, 2, 0, 0},
       "Compact file record's inline frame does not state its content size"},
      // The content's size without the content.
      {Bytes{0, 0, 0x20, 2, '/', 'a', 0, 1, 0, 0, 0}, "Unknown compact file record flags: 0x20"},
  };
  for (const auto& c : cases) {
    auto d = FileRecord::decode(c.data, H, 0);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().kind(), EngineErrorKind::CorruptEntry) << c.text;
    EXPECT_EQ(d.error().text().rfind(c.text, 0), 0u) << d.error().text();
  }
  Bytes unknown_inline = *FileRecord::make("/a", std::nullopt, 0, {}).encode_compact();
  unknown_inline.push_back(4);
  EXPECT_EQ(FileRecord::decode(unknown_inline, H, 0).error().text(),
            "Unknown inline encoding in compact file record: 4");
  EXPECT_EQ(FileRecord::make("", std::nullopt, 0, {}).encode_compact().error().kind(),
            EngineErrorKind::InvalidInput);
}

// A state document's record as a batch keeps it under its path only: without the path, which
// its key is made of, the record is its frame (less its magic number) and 12 bytes.
TEST(FileRecord, CompactRecordMayLeaveItsPathOut) {
  FileRecord r = FileRecord::make("/sync/files/bench/" + std::string(64, 'e') + ".json",
                                  "application/json", 300, {});
  r.inline_encoding = InlineEncoding::kZstdDocument;
  r.inline_value = zstd_frame(300);
  auto with_path = r.encode_compact();
  auto without = r.encode_compact(FileRecord::Path::kLeftOut);
  ASSERT_TRUE(with_path && without);
  EXPECT_FALSE(FileRecord::path_left_out(*with_path));
  EXPECT_TRUE(FileRecord::path_left_out(*without));
  EXPECT_EQ(without->size(), r.inline_value.size() + 8);
  EXPECT_EQ(without->size() + 51, with_path->size());
  auto back = FileRecord::decode(*without, H, 0);
  ASSERT_TRUE(back) << back.error().display();
  FileRecord expected = r;
  expected.path.clear();
  EXPECT_EQ(*back, expected);
  // Decoded without its path, it is written again as it was.
  EXPECT_EQ(*back->encode_compact(FileRecord::Path::kLeftOut), *without);
  // Records of every other form say their path.
  EXPECT_FALSE(FileRecord::path_left_out(*r.encode(H)));
  EXPECT_FALSE(FileRecord::path_left_out(Bytes{0, 0}));
  // A path left out cannot have a digest name.
  Bytes digest_name = *without;
  digest_name[2] |= 0x01;
  EXPECT_EQ(FileRecord::decode(digest_name, H, 0).error().text(),
            fmt::format("Unknown compact file record flags: 0x{:02x}", digest_name[2]));
}

// Compact records written before shorter records (a u64 creation time, the size, metadata and
// chunk count always, whole zstd frames) still read.
TEST(FileRecord, CompactRecordsOfEarlierFilesStillRead) {
  const std::string digest(64, 'c');
  const Bytes frame = zstd_frame(300);
  Bytes old{0, 0, 0x03, 18};
  put_bytes(old, std::string_view("/sync/files/bench/"));
  put_hex_digest(old, digest);
  put_varint(old, 5);
  put_bytes(old, std::string_view(".json"));
  put_varint(old, 300);
  put_u64(old, 1700000000000);
  put_time_after(old, 1700000000500, 1700000000000);
  put_varint(old, 0);  // metadata
  put_varint(old, 0);  // chunk count
  old.push_back(3);
  put_varint(old, frame.size());
  put_bytes(old, frame);
  auto back = FileRecord::decode(old, H, 0);
  ASSERT_TRUE(back) << back.error().display();
  FileRecord expected;
  expected.path = "/sync/files/bench/" + digest + ".json";
  expected.content_type = "application/json";
  expected.total_size = 300;
  expected.created_at = 1700000000000;
  expected.updated_at = 1700000000500;
  expected.inline_encoding = InlineEncoding::kZstdDocument;
  expected.inline_value = frame;
  EXPECT_EQ(*back, expected);
  // The same record written now leaves out the size, the empty counts, ".json", two bytes of
  // the time and the frame's magic number: 16 of the 76 bytes around its frame.
  auto now = expected.encode_compact();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->size() + 16, old.size());
  EXPECT_EQ(now->size(), frame.size() + 60);
}

TEST(FileRecord, EncodeLimits) {
  FileRecord r;
  r.path = std::string(65536, 'p');
  EXPECT_EQ(r.encode(H).error().display(),
            "Invalid input: Path too long: 65536 bytes exceeds u16 max (65535)");
  r.path = "/a";
  r.content_type = std::string(65536, 't');
  EXPECT_NE(r.encode(H).error().text().find("Content type too long: 65536 bytes"),
            std::string::npos);
  r.content_type = std::string(65535, 't');
  EXPECT_TRUE(r.encode(H));
}

TEST(ChildEntry, RoundTripAndSizes) {
  ChildEntry e = sample_child("");
  e.content_type.reset();
  auto bytes = e.encode(H);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), H + 45);
  e = sample_child("a.txt");
  bytes = e.encode(H);
  auto back = ChildEntry::decode(*bytes, H, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, e);
  EXPECT_EQ(back->second, bytes->size());
}

TEST(ChildEntry, TrailingFieldsMayBeAbsent) {
  ChildEntry e = sample_child("n");
  e.reserved = 99;
  Bytes full = *e.encode(H);
  struct Case {
    std::size_t cut;
    std::uint64_t indexed_at;
    std::uint64_t reserved;
  } cases[] = {{16, 0, 0}, {8, 13, 0}, {3, 13, 0}, {0, 13, 99}};
  for (const auto& c : cases) {
    auto d = ChildEntry::decode(ByteSpan(full).first(full.size() - c.cut), H, 0);
    ASSERT_TRUE(d) << c.cut;
    EXPECT_EQ(d->first.indexed_at, c.indexed_at) << c.cut;
    EXPECT_EQ(d->first.reserved, c.reserved) << c.cut;
  }
  auto list = decode_child_entries(ByteSpan(full).first(full.size() - 16), H, 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].indexed_at, 0u);
}

TEST(ChildEntry, DecodeFailures) {
  Bytes full = *sample_child("name").encode(H);
  EXPECT_EQ(ChildEntry::decode(full, H, 3).error().number(), 3u);
  for (std::size_t cut : {0uL, H, H + 26, H + 29}) {
    auto d = ChildEntry::decode(ByteSpan(full).first(cut), H, 0);
    ASSERT_FALSE(d) << cut;
    EXPECT_EQ(d.error().kind(), EngineErrorKind::UnexpectedEof) << cut;
  }
  Bytes odd = full;
  odd[0] = 0xEE;  // any entry type byte is accepted
  EXPECT_TRUE(ChildEntry::decode(odd, H, 0));
  ChildEntry long_name = sample_child(std::string(65536, 'n'));
  EXPECT_EQ(long_name.encode(H).error().text(),
            "Name too long: 65536 bytes exceeds u16 max (65535)");
}

TEST(FlatIndex, RoundTripsInOrderAndFailsWhole) {
  std::vector<ChildEntry> list = {sample_child("b"), sample_child("a"), sample_child("c")};
  auto value = encode_child_entries(list, H);
  ASSERT_TRUE(value);
  auto back = decode_child_entries(*value, H, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
  EXPECT_TRUE(decode_child_entries({}, H, 0)->empty());
  // One byte short: the last record stops after indexed_at and 7 bytes are left over.
  Bytes cut(value->begin(), value->end() - 1);
  auto failed = decode_child_entries(cut, H, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineErrorKind::UnexpectedEof);
  EXPECT_EQ(decode_child_entries(*value, H, 1).error().kind(),
            EngineErrorKind::InvalidEntryVersion);
}

Bytes symlink_bytes(std::string_view path, std::string_view target, std::size_t pad = 16) {
  Bytes out;
  put_u16(out, static_cast<std::uint16_t>(path.size()));
  put_bytes(out, path);
  put_u16(out, static_cast<std::uint16_t>(target.size()));
  put_bytes(out, target);
  if (pad >= 16) {
    put_u64(out, 5);
    put_u64(out, 6);
    out.resize(out.size() + pad - 16, 0);
  } else {
    out.resize(out.size() + pad, 0);
  }
  return out;
}

TEST(SymlinkRecord, TableOfCases) {
  auto ok = SymlinkRecord::decode(symlink_bytes("/l", "/t", 20), 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->path, "/l");
  EXPECT_EQ(ok->target, "/t");
  EXPECT_EQ(ok->created_at, 5u);
  EXPECT_EQ(ok->updated_at, 6u);
  auto empty = SymlinkRecord::decode(symlink_bytes("", ""), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->path, "");
  struct Case {
    Bytes data;
    std::string text;
  } cases[] = {
      {Bytes{0, 0, 0}, "SymlinkRecord data too short"},
      {Bytes{9, 0, 'a', 0}, "SymlinkRecord data too short for path"},
      {symlink_bytes("", "", 0), "SymlinkRecord data too short for target + timestamps"},
      {symlink_bytes("\xFF", "", 16), "Invalid UTF-8 in symlink path"},
      {symlink_bytes("a", "\xC0", 16), "Invalid UTF-8 in symlink target"},
  };
  for (const auto& c : cases) {
    auto d = SymlinkRecord::decode(c.data, 0);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().kind(), EngineErrorKind::CorruptEntry);
    EXPECT_EQ(d.error().offset(), 0u);
    EXPECT_EQ(d.error().text(), c.text);
  }
  EXPECT_EQ(SymlinkRecord::decode(symlink_bytes("", ""), 2).error().kind(),
            EngineErrorKind::InvalidEntryVersion);
}

}  // namespace
}  // namespace zelkon::engine

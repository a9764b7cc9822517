// Deletion record decoding: layout, versions and truncated or invalid fields.
#include "engine/deletion_record.h"

#include <gtest/gtest.h>

namespace zelkon::engine {
namespace {

// Checks the decoder and encoder of deletion records against bytes laid out by hand: a two-byte
// path length, the path, an eight-byte time, a two-byte extra length and the extra text. Because
// this helper does not use the encoder, a layout mistake shared by encode and decode still shows
// up. The refusal cases damage such records or pass another version, and the round trip at the end
// ties both directions together.
Bytes record(std::string_view path, std::int64_t at, std::string_view extra) {
  Bytes out;
  put_u16(out, static_cast<std::uint16_t>(path.size()));
  put_bytes(out, path);
  put_u64(out, static_cast<std::uint64_t>(at));
  put_u16(out, static_cast<std::uint16_t>(extra.size()));
  put_bytes(out, extra);
  return out;
}

TEST(DeletionRecord, Decodes) {
  Bytes bytes = record("/a", 1700000000123, "");
  // 2 (path length) + 2 ("/a") + 8 (time) + 2 (extra length) + 0 = 14.
  ASSERT_EQ(bytes.size(), 14u);
  EXPECT_EQ((Bytes(bytes.begin(), bytes.begin() + 4)), (Bytes{0x02, 0x00, 0x2F, 0x61}));
  auto r = DeletionRecord::decode(bytes, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/a");
  EXPECT_EQ(r->deleted_at, 1700000000123);
  // A zero extra length decodes to no extra at all, not to an empty string.
  EXPECT_FALSE(r->extra);

  bytes = record("/dir/b.txt", -5, "why");
  bytes.push_back(0xEE);  // trailing bytes are ignored
  r = DeletionRecord::decode(bytes, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->deleted_at, -5);
  EXPECT_EQ(r->extra, "why");
}

TEST(DeletionRecord, Refusals) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint8_t version;
    std::string display;
  };
  // The length field still says 3 while two bytes of text remain.
  Bytes extra_runs_past = record("/a", 1, "xyz");
  extra_runs_past.pop_back();
  Bytes bad_utf8 = record("/\xFF", 1, "");
  const Case cases[] = {
      {"version", record("/a", 1, ""), 1, "Invalid entry version: 1"},
      {"empty", {}, 0, "Unexpected end of file"},
      {"one byte", {2}, 0, "Unexpected end of file"},
      {"path cut", {5, 0, '/', 'a'}, 0, "Unexpected end of file"},
      {"time cut", {2, 0, '/', 'a', 1, 2, 3}, 0, "Unexpected end of file"},
      {"extra past end", extra_runs_past, 0, "Unexpected end of file"},
      {"invalid utf-8", bad_utf8, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = DeletionRecord::decode(c.bytes, c.version);
    ASSERT_FALSE(r) << c.name;
    // An empty display marks the UTF-8 case, which is checked by kind, offset and message prefix
    // instead of the whole text.
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display) << c.name;
    } else {
      EXPECT_EQ(r.error().kind(), EngineErrorKind::CorruptEntry);
      EXPECT_EQ(r.error().offset(), 4u);  // 2 + n
      EXPECT_EQ(r.error().text().rfind("Invalid UTF-8 string: ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace zelkon::engine

namespace zelkon::engine {
namespace {

// The encoder writes exactly what the replay's decoder reads, with and without extra text.
TEST(DeletionRecord, EncodeRoundTrips) {
  // Eight different time bytes, so a wrong byte order cannot pass unnoticed.
  DeletionRecord a{"/a", 0x0102030405060708, std::nullopt};
  const Bytes bytes = a.encode();
  EXPECT_EQ(bytes, (Bytes{0x02, 0x00, 0x2F, 0x61, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                          0x00, 0x00}));
  for (const DeletionRecord& r :
       {a, DeletionRecord{"/d/\u00e9.txt", -7, "note"}, DeletionRecord::make("/x", {})}) {
    auto back = DeletionRecord::decode(r.encode(), 0);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->path, r.path);
    EXPECT_EQ(back->deleted_at, r.deleted_at);
    EXPECT_EQ(back->extra, r.extra);
  }
  // The bound is in milliseconds: a clock read in seconds, about 1.7 billion, would fail here.
  EXPECT_GT(DeletionRecord::make("/x", {}).deleted_at, 1600000000000);
  // An extra text that is present but empty is written as absent.
  EXPECT_FALSE(DeletionRecord::decode(DeletionRecord{"/a", 1, ""}.encode(), 0)->extra);
}

}  // namespace
}  // namespace zelkon::engine

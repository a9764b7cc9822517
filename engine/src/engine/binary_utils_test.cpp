// Cursor readers (bounds, cursor movement, UTF-8 validation), writers and the CRC-32.
#include "engine/binary_utils.h"

#include <gtest/gtest.h>

namespace zelkon::engine {
namespace {

TEST(ByteReaders, ShortInputLeavesCursor) {
  Bytes one = {0x34};
  std::size_t cursor = 0;
  auto r = read_u16(one, cursor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::UnexpectedEof);
  EXPECT_EQ(cursor, 0u);

  Bytes four = {1, 2, 3, 4};
  cursor = 2;
  EXPECT_FALSE(read_u32(four, cursor));
  EXPECT_EQ(cursor, 2u);
  EXPECT_FALSE(read_bytes(four, cursor, 3));
  EXPECT_EQ(cursor, 2u);
  // A huge count must not overflow the bounds check.
  EXPECT_FALSE(read_bytes(four, cursor, SIZE_MAX));
  cursor = 9;  // a cursor past the end is refused, not wrapped
  EXPECT_FALSE(read_u8(four, cursor));
  EXPECT_EQ(cursor, 9u);
}

TEST(ByteReaders, LittleEndian) {
  Bytes b = {0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 8};
  std::size_t cursor = 0;
  EXPECT_EQ(*read_u16(b, cursor), 0x1234);
  EXPECT_EQ(cursor, 2u);
  EXPECT_EQ(*read_u32(b, cursor), 0x12345678u);
  EXPECT_EQ(*read_u64(b, cursor), 0x0807060504030201ull);
  EXPECT_EQ(cursor, 14u);

  Bytes out;
  put_u16(out, 0x1234);
  put_u32(out, 0x12345678u);
  put_u64(out, 0x0807060504030201ull);
  EXPECT_EQ(out, b);
}

TEST(ByteReaders, Utf8) {
  Bytes text = {'h', 'i'};
  std::size_t cursor = 0;
  EXPECT_EQ(*read_utf8(text, cursor, 0), "");
  EXPECT_EQ(cursor, 0u);
  EXPECT_EQ(*read_utf8(text, cursor, 2), "hi");
  EXPECT_EQ(cursor, 2u);

  Bytes bad(12, 'a');
  bad[10] = 0xFF;
  bad[11] = 0xFE;
  cursor = 10;
  auto r = read_utf8(bad, cursor, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::CorruptEntry);
  EXPECT_EQ(r.error().offset(), 12u);
  EXPECT_EQ(r.error().text().rfind("Invalid UTF-8 string: ", 0), 0u) << r.error().text();
}

TEST(ByteReaders, Utf8Validator) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"\x80", false},              // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error(c.text).empty(), c.valid) << c.text;
}

TEST(ByteWriters, LengthLimits) {
  Bytes out;
  std::string big(70000, 'x');
  auto r = put_str16(out, big, "Name");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Invalid input: Name too long: 70000 bytes exceeds u16 max (65535)");
  ASSERT_TRUE(put_str16(out, "ab", "Name"));
  EXPECT_EQ(out, (Bytes{2, 0, 'a', 'b'}));
}

// The files already written hold these CRCs: the standard CRC-32 check values, and the same
// value when the CRC is taken over the bytes in two pieces, split anywhere.
TEST(Crc32, MatchesTheStandardValuesWholeOrInPieces) {
  struct Case {
    std::string_view text;
    std::uint32_t crc;
  };
  for (const Case& c : {Case{"", 0}, Case{"a", 0xE8B7BE43}, Case{"123456789", 0xCBF43926},
                        Case{"The quick brown fox jumps over the lazy dog", 0x414FA339}}) {
    const Bytes bytes(c.text.begin(), c.text.end());
    EXPECT_EQ(crc32_of(bytes), c.crc) << c.text;
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
      const ByteSpan all(bytes);
      EXPECT_EQ(crc32_of(crc32_of(all.first(split)), all.subspan(split)), c.crc)
          << c.text << " split at " << split;
    }
  }
}

}  // namespace
}  // namespace zelkon::engine

// Cursor readers (bounds, cursor movement, UTF-8 validation), writers and the CRC-32.
#include "engine/binary_utils.h"

#include <gtest/gtest.h>

namespace zelkon::engine {
namespace {

// A refused read has to leave the cursor as it was, so a caller can report the failing position or
// try another read from there.
TEST(ByteReaders, ShortInputLeavesCursor) {
  Bytes one = {0x34};
  std::size_t cursor = 0;
  auto r = read_u16(one, cursor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::UnexpectedEof);
  EXPECT_EQ(cursor, 0u);

  Bytes four = {1, 2, 3, 4};
  // From position 2 of 4 bytes two are left, so both the four-byte and the three-byte read below
  // must fail.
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
  // The fields lie back to back with the lowest byte first: 2 + 4 + 8 = 14 bytes, which is where
  // the cursor must end.
  Bytes b = {0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 8};
  std::size_t cursor = 0;
  EXPECT_EQ(*read_u16(b, cursor), 0x1234);
  EXPECT_EQ(cursor, 2u);
  EXPECT_EQ(*read_u32(b, cursor), 0x12345678u);
  EXPECT_EQ(*read_u64(b, cursor), 0x0807060504030201ull);
  EXPECT_EQ(cursor, 14u);

  // The writers must rebuild exactly the bytes the readers took apart, so neither side can change
  // its byte order alone.
  Bytes out;
  put_u16(out, 0x1234);
  put_u32(out, 0x12345678u);
  put_u64(out, 0x0807060504030201ull);
  EXPECT_EQ(out, b);
}

TEST(ByteReaders, Utf8) {
  Bytes text = {'h', 'i'};
  std::size_t cursor = 0;
  // A count of zero gives an empty string and consumes nothing, even with bytes still waiting.
  EXPECT_EQ(*read_utf8(text, cursor, 0), "");
  EXPECT_EQ(cursor, 0u);
  EXPECT_EQ(*read_utf8(text, cursor, 2), "hi");
  EXPECT_EQ(cursor, 2u);

  // The bad bytes sit at the end of a longer buffer, so the offset in the error can be told apart
  // from one counted within the text: it is 12, the position after the two bytes read from 10.
  Bytes bad(12, 'a');
  bad[10] = 0xFF;
  bad[11] = 0xFE;
  cursor = 10;
  auto r = read_utf8(bad, cursor, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::CorruptEntry);
  EXPECT_EQ(r.error().offset(), 12u);
  // `rfind` with position 0 tests only the start of the message, leaving the validator free to
  // word the rest.
  EXPECT_EQ(r.error().text().rfind("Invalid UTF-8 string: ", 0), 0u) << r.error().text();
}

TEST(ByteReaders, Utf8Validator) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The refused sequences stand at the edges of the encoding: C0 AF would spell U+002F, which fits
  // in one byte, ED A0 80 would be U+D800, and F4 90 80 80 would be U+110000, one past the last
  // code point.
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
  // `out` was not cleared after the refusal, so finding just the length 2 in two bytes and the
  // text also shows that the refused call wrote nothing.
  ASSERT_TRUE(put_str16(out, "ab", "Name"));
  EXPECT_EQ(out, (Bytes{2, 0, 'a', 'b'}));
}

// The files already written hold these CRCs: the standard CRC-32 check values, and the same
// value when the CRC is taken over the bytes in two pieces, split anywhere.
// The sizes the compact forms choose by are those of the bytes the writers put.
TEST(ByteWriters, VarintAndTimeSizesAreThoseOfTheBytesWritten) {
  const std::uint64_t max = ~std::uint64_t{0};
  // A varint byte carries seven bits of the value, so 127 and 128 as well as 16383 and 16384 lie
  // on either side of a step in size.
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128},
                          std::uint64_t{16383}, std::uint64_t{16384}, std::uint64_t{1} << 56,
                          (std::uint64_t{1} << 63) - 1, max}) {
    Bytes out;
    put_varint(out, v);
    EXPECT_EQ(varint_size(v), out.size()) << v;
  }
  const std::uint64_t t = 1700000000000;
  // Times just before and after `t` exercise small differences of both signs; 0 and the maximum
  // exercise very distant ones. Each must also read back exactly.
  for (std::uint64_t time : {t, t + 1, t - 1, t + 63, t + 64, t - 64, t - 65, t + 1000000,
                             std::uint64_t{0}, max}) {
    Bytes out;
    put_time_after(out, time, t);
    EXPECT_EQ(time_after_size(time, t), out.size()) << time;
    std::size_t cursor = 0;
    EXPECT_EQ(*read_time_after(out, cursor, t), time);
  }
}

TEST(HexDigests, OnlySixtyFourLowercaseDigitsReadAsADigest) {
  const std::string digits = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
  std::uint8_t bytes[32];
  ASSERT_TRUE(read_hex_digest(digits, bytes));
  std::string back;
  append_hex_digest(back, bytes);
  EXPECT_EQ(back, digits);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[15], 0xff);
  // Each text differs from the accepted one in a single respect, so a failure points at the rule
  // that broke.
  const struct {
    std::string text;
    const char* why;
  } refused[] = {
      {digits.substr(0, 63), "63 digits"},
      {digits + "0", "65 digits"},
      {"A" + digits.substr(1), "an uppercase digit"},
      {digits.substr(0, 63) + "g", "a letter past f last"},
      {digits.substr(0, 10) + "/" + digits.substr(11), "a slash, the byte below 0"},
      {digits.substr(0, 10) + ":" + digits.substr(11), "a colon, the byte above 9"},
      {"", "nothing"},
  };
  for (const auto& c : refused) EXPECT_FALSE(read_hex_digest(c.text, bytes)) << c.why;
}

TEST(Crc32, MatchesTheStandardValuesWholeOrInPieces) {
  struct Case {
    std::string_view text;
    std::uint32_t crc;
  };
  for (const Case& c : {Case{"", 0}, Case{"a", 0xE8B7BE43}, Case{"123456789", 0xCBF43926},
                        Case{"The quick brown fox jumps over the lazy dog", 0x414FA339}}) {
    const Bytes bytes(c.text.begin(), c.text.end());
    EXPECT_EQ(crc32_of(bytes), c.crc) << c.text;
    // Splits at 0 and at the full length make one piece empty, which must leave the running CRC
    // unchanged.
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
      const ByteSpan all(bytes);
      EXPECT_EQ(crc32_of(crc32_of(all.first(split)), all.subspan(split)), c.crc)
          << c.text << " split at " << split;
    }
  }
}

}  // namespace
}  // namespace zelkon::engine

// Tests of the converter kinds, their codec and the bucket choice of a value table.
#include "engine/nvt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/nvt_converters.h"
#include "engine/phonetic.h"
#include "engine/trigram.h"

namespace zelkon::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Builds a value in the byte order normalize() expects: i = 0 shifts by 56 and so stores the
// highest byte first.
Bytes be64(std::uint64_t v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

// A failed decode is recorded with its message and yields null. ASSERT_TRUE cannot be used, as it
// returns nothing from a function that must return a pointer, so callers that go on should be sure
// of their bytes or check the result.
std::unique_ptr<Converter> decode_ok(const Bytes& b) {
  auto c = Converter::decode(b);
  EXPECT_TRUE(c) << (c ? "" : c.error().display());
  return c ? std::move(*c) : nullptr;
}

TEST(HashConverter, Positions) {
  HashConverter h;
  // Seven bytes are one too few, so the result is 0.0 although every bit is set.
  EXPECT_EQ(h.normalize(Bytes(7, 0xFF)), 0.0);
  EXPECT_EQ(h.normalize(Bytes(32, 0)), 0.0);
  Bytes half(32, 0);
  half[0] = 0x80;
  // A leading 0x80 is 2^63, and 2^63 / 2^64 is exactly one half, so a plain equality is sound.
  EXPECT_EQ(h.normalize(half), 0.5);
  // 2^64 - 1 has no exact double and rounds up to 2^64, which is why the position reaches 1.0.
  EXPECT_EQ(h.normalize(Bytes(32, 0xFF)), 1.0);
  EXPECT_FALSE(h.is_order_preserving());
  EXPECT_EQ(h.default_bucket_count(), 1024u);
}

TEST(Nvt, BucketChoice) {
  Nvt nvt = Nvt::new_hash(45);
  EXPECT_EQ(nvt.bucket_for(Bytes(5, 0xFF)), 0u);    // shorter than 8 bytes
  EXPECT_EQ(nvt.bucket_for(Bytes(32, 0xFF)), 44u);  // position 1.0 is still the last bucket
  Bytes half(32, 0);
  half[0] = 0x80;
  // 0.5 * 45 = 22.5, rounded down.
  EXPECT_EQ(nvt.bucket_for(half), 22u);
  // Position 0.9999 of 45 buckets.
  EXPECT_EQ(nvt.bucket_for(be64(static_cast<std::uint64_t>(0.9999 * 18446744073709551616.0))), 44u);
  // With no buckets there is no last index to clamp to, and the answer must still be 0.
  EXPECT_EQ(Nvt::new_hash(0).bucket_for(Bytes(32, 0xFF)), 0u);

  // Saturation: a converter whose positions go far beyond 1.
  auto u8 = decode_ok({2, 0, 1});
  Nvt wide(std::move(u8), 10);
  // Bounds 0 and 1 put the value 200 at position 200, so the slot would be 2000 before the clamp
  // to 9.
  EXPECT_EQ(wide.bucket_for(Bytes{200}), 9u);
  // The copy clones the converter through its bytes, so both the bucket count and the bounds have
  // to come across.
  Nvt copy = wide;
  EXPECT_EQ(copy.bucket_count(), 10u);
  EXPECT_EQ(copy.converter().serialize(), (Bytes{2, 0, 1}));
}

TEST(Converters, NormalizeTable) {
  struct Case {
    const char* name;
    Bytes converter;
    Bytes value;
    double expected;
  };
  Bytes i64_params = {6};
  // Appends -100 and then 100, low byte first, as decode() expects the bounds. The shift keeps the
  // sign, so the upper bytes of -100 become 0xFF.
  for (std::int64_t v : {std::int64_t{-100}, std::int64_t{100}}) {
    for (int i = 0; i < 8; ++i) i64_params.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Builds converter bytes with little-endian bounds, while f64_value below builds a big-endian
  // value. The pair would reveal a mix-up of the two orders.
  auto f64 = [](double min, double max) {
    Bytes out = {7};
    for (double d : {min, max}) {
      std::uint64_t bits;
      std::memcpy(&bits, &d, 8);
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    return out;
  };
  auto f64_value = [](double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return be64(bits);
  };
  // The length field is little-endian: 4 in the second byte is 4 * 256 = 1024.
  const Bytes string1024 = {8, 0, 4, 0, 0};
  // Unsigned kinds may exceed 1, as the "above max" row shows, while the i64 row above its bound
  // stays at 1.0. The u8 rows with equal bounds show that a missing value takes precedence over
  // the 0.5. In the u16 row the upper bound 0, 1 is little-endian 256 and the value 0x00, 0x80 is
  // big-endian 128.
  const std::vector<Case> cases = {
      {"u8 below min", {2, 10, 20}, {5}, 0.0},
      {"u8 middle", {2, 10, 20}, {15}, 0.5},
      {"u8 above max not clamped", {2, 10, 20}, {30}, 2.0},
      {"u8 min == max", {2, 7, 7}, {200}, 0.5},
      {"u8 empty value", {2, 7, 7}, {}, 0.0},
      {"u16 big-endian value", {3, 0, 0, 0, 1}, {0x00, 0x80}, 128.0 / 256.0},
      {"u32 short value", {4, 0, 0, 0, 0, 1, 0, 0, 0}, {1, 2, 3}, 0.0},
      {"i64 below", i64_params, be64(static_cast<std::uint64_t>(-200)), 0.0},
      {"i64 zero", i64_params, be64(0), 0.5},
      {"i64 above", i64_params, be64(300), 1.0},
      {"f64 NaN", f64(0, 1), f64_value(std::nan("")), 0.0},
      {"f64 middle", f64(0, 4), f64_value(1), 0.25},
      {"f64 min == max", f64(3, 3), f64_value(1), 0.5},
      {"string a", string1024, bytes("a"), 0.7 * 97 / 255.0 + 0.3 / 1024},
      {"string long FF", string1024, Bytes(2048, 0xFF), 1.0},
      {"string empty", string1024, {}, 0.0},
  };
  for (const Case& c : cases) {
    auto conv = decode_ok(c.converter);
    // Stops before the null pointer that decode_ok() returns on failure would be used.
    ASSERT_TRUE(conv) << c.name;
    // Allows a few units in the last place, since the string rows compute the expected sum in
    // their own order of operations.
    EXPECT_DOUBLE_EQ(conv->normalize(c.value), c.expected) << c.name;
  }
}

TEST(Converters, DigestKindsAreLittleEndianOverBlake3) {
  auto trigram = decode_ok({11});
  auto phonetic = decode_ok({12, 1});
  const Bytes value = bytes("hello");
  // Both kinds must give the position of the shared helper, so the phonetic algorithm has no
  // influence on it.
  EXPECT_EQ(trigram->normalize(value), digest_position(value));
  EXPECT_EQ(phonetic->normalize(value), digest_position(value));
  EXPECT_GE(digest_position(value), 0.0);
  EXPECT_LE(digest_position(value), 1.0);
  EXPECT_EQ(trigram->default_bucket_count(), 4096u);
  EXPECT_EQ(decode_ok({12, 0})->default_bucket_count(), 8192u);
  EXPECT_EQ(phonetic->default_bucket_count(), 16384u);
}

TEST(Converters, DecodeFailures) {
  struct Case {
    Bytes input;
    const char* reason;
  };
  // The U8, U16 and U32 rows are each exactly one byte short, which pins the length check at its
  // edge. Tag 10 lies between two valid tags and must still be refused; 3 is the first phonetic
  // algorithm out of range.
  const Case cases[] = {
      {{}, "Converter data is empty"},
      {{2, 1}, "U8Converter data too short"},
      {{3, 1, 2, 3}, "U16Converter data too short"},
      {{4, 1, 2, 3, 4, 5, 6, 7}, "U32Converter data too short"},
      {{5, 0}, "U64Converter data too short"},
      {{6, 0}, "I64Converter data too short"},
      {{7, 0}, "F64Converter data too short"},
      {{8}, "StringConverter data too short"},
      {{9, 1, 2}, "TimestampConverter data too short"},
      {{12}, "Phonetic converter missing algorithm byte"},
      {{12, 3}, "Unknown phonetic algorithm: 3"},
      {{10}, "Unknown converter type tag: 0x0A"},
      {{0}, "Unknown converter type tag: 0x00"},
      {{0xFF}, "Unknown converter type tag: 0xFF"},
  };
  for (const Case& c : cases) {
    auto r = Converter::decode(c.input);
    // Reading the error below is only meaningful after a failure, so the test stops here if the
    // decode succeeded.
    ASSERT_FALSE(r) << c.reason;
    EXPECT_EQ(r.error().display(), std::string("Corrupt entry at offset 0: ") + c.reason);
  }
}

TEST(Converters, NamesAndExtraBytes) {
  auto s = decode_ok({8, 0, 0, 0, 0});
  // The cast is unchecked and relies on tag 8 having produced a StringConverter. A stored length
  // of 0 must come back as 1024.
  EXPECT_EQ(static_cast<StringConverter&>(*s).max_len(), 1024u);
  EXPECT_EQ(decode_ok({1, 9, 9})->name(), "hash");
  // The surplus 99 is dropped on decoding, so it does not return in the serialised form.
  EXPECT_EQ(decode_ok({2, 1, 2, 99})->serialize(), (Bytes{2, 1, 2}));
  const std::pair<Bytes, const char*> strategies[] = {
      {{12, 0}, "soundex"}, {{12, 1}, "dmetaphone"}, {{12, 2}, "dmetaphone_alt"}};
  for (const auto& [b, strategy] : strategies) {
    auto c = decode_ok(b);
    EXPECT_EQ(c->name(), "phonetic");
    EXPECT_EQ(c->strategy(), strategy);
  }
  // A kind without variants is expected to report its name as its strategy.
  EXPECT_EQ(decode_ok({5, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})->strategy(), "u64");
  // Kinds that do not split values return the whole input as one key, even when it is longer than
  // the number they read.
  EXPECT_EQ(decode_ok({2, 0, 9})->index_keys(bytes("xy")), std::vector<Bytes>{bytes("xy")});
}

TEST(Converters, CloneKeepsKindParametersAndResults) {
  // One row for each tag that decode() accepts, so a new kind needs a row here. The i64 row spans
  // the full signed range, whose width overflows 64-bit arithmetic.
  const std::vector<Bytes> serialised = {
      {1},
      {2, 3, 200},
      {3, 1, 0, 0, 1},
      {4, 1, 0, 0, 0, 0, 0, 1, 0},
      {5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {6, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
      {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F},
      {8, 0x10, 0, 0, 0},
      {9, 0, 0, 0, 0, 0, 0, 0, 0, 0xE8, 3, 0, 0, 0, 0, 0, 0},
      {11},
      {12, 2},
  };
  // An empty value, one too short for most numeric kinds, one of exactly 8 bytes and a date as
  // text reach different branches of normalize().
  const std::vector<Bytes> values = {Bytes{}, bytes("a"), be64(12345), bytes("1970-01-01")};
  for (const Bytes& s : serialised) {
    auto original = decode_ok(s);
    ASSERT_TRUE(original);
    auto copy = clone_converter(*original);
    EXPECT_EQ(copy->type_tag(), s[0]);
    // Equal bytes show that the parameters survived; the positions compared below show that they
    // are also used alike.
    EXPECT_EQ(copy->serialize(), s);
    EXPECT_EQ(copy->name(), original->name());
    for (const Bytes& v : values) {
      const double a = original->normalize(v);
      const double b = copy->normalize(v);
      // NaN differs from itself, so two NaN results are accepted explicitly as a match.
      EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << int(s[0]);
    }
  }
}

TEST(ParseTimestamp, Forms) {
  // Midnight of 1 January 2024 in UTC, in milliseconds; several forms of the same moment are
  // compared with it.
  const std::int64_t jan2024 = 1704067200000;
  struct Case {
    Bytes value;
    std::int64_t ms;
  };
  // Text without a zone is taken as UTC, and an offset is removed: 01:00 at +01:00 is midnight.
  // Digits past the millisecond are cut, so .123456789 adds 123. Text that is no date or number
  // gives 0, which is also the value of the epoch itself. Exactly 8 bytes are read as a big-endian
  // number even if they look like a date.
  const std::vector<Case> cases = {
      {bytes("1970-01-01T00:00:01Z"), 1000},
      {bytes("1970-01-02"), 86400000},
      {bytes("2024-01-01T00:00:00.5"), jan2024 + 500},
      {bytes("2024-01-01T00:00:00"), jan2024},
      {bytes("2024-01-01 01:00:00+01:00"), jan2024},
      {bytes("2024-01-01t00:00:00.123456789z"), jan2024 + 123},
      {bytes("  \u00A0 2024-01-01T00:00:00Z \n"), jan2024},
      {bytes("-5"), -5},
      {bytes("+42"), 42},
      {bytes("+-5"), 0},
      {bytes("not a date"), 0},
      {bytes("2024-02-30"), 0},
      {bytes("99999999999999999999"), 0},
      {Bytes{0, 0, 0, 0, 0, 0, 3, 0xE8}, 1000},
      {bytes("20240101"), 0x3230323430313031},  // 8 bytes: never read as text
      {Bytes{0xFF, 0xFE, 0x31}, 0},
      {bytes("   "), 0},
      {bytes("1969-12-31T23:59:59Z"), -1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_timestamp_ms(c.value), c.ms) << std::string(c.value.begin(), c.value.end());
  }
}

TEST(TimestampConverter, PositionBetweenBounds) {
  TimestampConverter t(0, 2000);
  EXPECT_DOUBLE_EQ(t.normalize(bytes("1970-01-01T00:00:01Z")), 0.5);
  // A date far past the upper bound of 2000 ms is clamped to the end.
  EXPECT_DOUBLE_EQ(t.normalize(bytes("2030-01-01")), 1.0);
  // Equal bounds give the middle whatever the value parses to, so unreadable text does not end up
  // at 0 here.
  EXPECT_DOUBLE_EQ(TimestampConverter(5, 5).normalize(bytes("x")), 0.5);
}

}  // namespace
}  // namespace zelkon::engine

namespace zelkon::engine {
namespace {

TEST(Converters, WordConvertersYieldTheEncodersKeys) {
  const Bytes value = {'S', 'm', 'i', 't', 'h', ' ', 'J', 'o', 'n', 'e', 's'};
  auto trigram = Converter::decode(Bytes{11});
  ASSERT_TRUE(trigram.has_value());
  // Checked on its own because the comparison below would also hold if both sides were empty.
  EXPECT_FALSE((*trigram)->index_keys(value).empty());
  EXPECT_EQ((*trigram)->index_keys(value), trigram_keys(value));
  // These are the three algorithms decode() accepts; the number passed to phonetic_keys() has to
  // be the one stored in the converter's second byte.
  for (std::uint8_t algorithm : {0, 1, 2}) {
    auto phonetic = Converter::decode(Bytes{12, algorithm});
    ASSERT_TRUE(phonetic.has_value());
    EXPECT_FALSE((*phonetic)->index_keys(value).empty()) << int(algorithm);
    EXPECT_EQ((*phonetic)->index_keys(value), phonetic_keys(algorithm, value)) << int(algorithm);
  }
}

}  // namespace
}  // namespace zelkon::engine

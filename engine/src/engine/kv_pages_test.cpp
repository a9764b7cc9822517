// Tests of the bucket page codec and the type codes.
#include "engine/kv_pages.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "engine/binary_utils.h"

namespace zelkon::engine {
namespace {

constexpr std::size_t kH = 32;

KvEntry entry(std::uint8_t seed, std::uint8_t flags = 1) {
  KvEntry e;
  e.hash.assign(kH, seed);
  e.hash[0] = static_cast<std::uint8_t>(seed * 7);
  e.offset = 66048 + seed * 100ull;
  e.length = 100 + seed;
  e.flags = flags;
  return e;
}

std::vector<KvEntry> entries(int n) {
  std::vector<KvEntry> out;
  for (int i = 0; i < n; ++i) out.push_back(entry(static_cast<std::uint8_t>(i)));
  return out;
}

// Stores a valid CRC for the page as it is now.
void resign(std::vector<std::uint8_t>& page) {
  for (int i = 4; i < 8; ++i) page[i] = 0;
  const auto crc = static_cast<std::uint32_t>(crc32_z(0, page.data(), page.size()));
  for (int i = 0; i < 4; ++i) page[4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

std::string decode_error(const std::vector<std::uint8_t>& page) {
  auto r = KvPage::decode(page, kH);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), EngineErrorKind::CorruptEntry);
  EXPECT_EQ(r.error().offset(), 0u);
  return r.error().text();
}

TEST(KvPage, RoundTripKeepsEntriesAndUnknownFlagBits) {
  auto list = entries(5);
  list[2].flags = 0xD2;     // bits the engine never sets are carried through
  list[3].hash.resize(20);  // a short hash is padded with zeros
  auto page = KvPage::encode(list, kH);
  ASSERT_EQ(page.size(), 1450u);
  auto back = KvPage::decode(page, kH);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 5u);
  list[3].hash.resize(kH, 0);
  EXPECT_EQ(*back, list);
}

TEST(KvPage, EmptyPages) {
  auto encoded = KvPage::encode({}, kH);
  EXPECT_EQ(encoded[0], 0x19);
  EXPECT_EQ(encoded[8], 0);
  ASSERT_TRUE(KvPage::decode(encoded, kH));
  EXPECT_TRUE(KvPage::decode(encoded, kH)->empty());
  // An all-zero page (a fresh block) is empty without any CRC check.
  std::vector<std::uint8_t> zero(1450, 0);
  ASSERT_TRUE(KvPage::decode(zero, kH));
  EXPECT_TRUE(KvPage::decode(zero, kH)->empty());
}

TEST(KvPage, DecodeFailuresCarryTheirTexts) {
  EXPECT_EQ(decode_error(std::vector<std::uint8_t>(9, 0)), "Page data too short for header");

  std::vector<std::uint8_t> no_magic(1450, 0);
  no_magic[8] = 3;
  EXPECT_EQ(decode_error(no_magic), "page magic mismatch (got 0x00000000, expected 0x6b2f3c19)");

  auto page = KvPage::encode(entries(3), kH);
  auto damaged = page;
  damaged[100] ^= 0x01;
  auto resigned = damaged;
  resign(resigned);
  EXPECT_EQ(decode_error(damaged), fmt::format("page CRC mismatch (stored {:08x}, computed {:08x})",
                                               load_u32_le(&page[4]), load_u32_le(&resigned[4])));

  // Count 33 behind a valid CRC.
  auto too_many = KvPage::encode(entries(32), kH);
  too_many[8] = 33;
  resign(too_many);
  EXPECT_EQ(decode_error(too_many), "Page entry count 33 exceeds maximum 32");

  // A buffer cut short of its entries, signed so that only the length check fails.
  auto full = KvPage::encode(entries(4), kH);
  std::vector<std::uint8_t> cut(full.begin(), full.begin() + 100);
  resign(cut);
  EXPECT_EQ(decode_error(cut), "Page data too short: need 190 bytes for 4 entries, got 100");
}

TEST(KvPage, EveryByteOutsideTheCrcFieldIsCovered) {
  auto page = KvPage::encode(entries(2), kH);
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (i >= 4 && i < 8) continue;
    auto damaged = page;
    damaged[i] ^= 0x40;
    EXPECT_FALSE(KvPage::decode(damaged, kH)) << "byte " << i;
  }
}

// The page CRC is the file format's: zlib's CRC-32 of the page with the field zeroed, whatever
// implementation computes it.
TEST(KvPage, CrcIsZlibsOverThePageWithTheFieldZeroed) {
  for (int n : {0, 1, 17, 32}) {
    auto page = KvPage::encode(entries(n), kH);
    auto oracle = page;
    resign(oracle);
    EXPECT_EQ(page, oracle) << n << " entries";
  }
}

TEST(KvPage, EncodeKeepsTheFirst32) {
  auto list = entries(40);
  auto back = KvPage::decode(KvPage::encode(list, kH), kH);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 32u);
  EXPECT_EQ((*back)[31], list[31]);
}

TEST(KvPage, InsertReplacesOrRefusesWhenFull) {
  auto list = entries(32);
  KvEntry replacement = list[7];
  replacement.offset = 1;
  replacement.flags = 0x22;
  EXPECT_TRUE(KvPage::insert_entry(list, replacement));
  EXPECT_EQ(list.size(), 32u);
  EXPECT_EQ(list[7], replacement);

  const auto before = list;
  EXPECT_FALSE(KvPage::insert_entry(list, entry(200)));
  EXPECT_EQ(list, before);

  std::vector<KvEntry> small;
  EXPECT_TRUE(KvPage::insert_entry(small, entry(1)));
  EXPECT_EQ(small.size(), 1u);
}

// upsert() and seal() on the page bytes give the page that insert_entry() and encode() give,
// also when the page is full (refused, unchanged) and when an entry is replaced.
TEST(KvPage, InPlaceUpsertMatchesInsertAndEncode) {
  KvEntry replacement = entry(3);
  replacement.offset = 1;
  replacement.length = 77;
  replacement.flags = 0x21;
  struct Case {
    int entries;
    KvEntry added;
    bool accepted;
  } cases[] = {{0, entry(9), true},   {5, entry(9), true},    {5, replacement, true},
               {31, entry(99), true}, {32, entry(99), false}, {32, replacement, true}};
  for (const Case& c : cases) {
    auto list = entries(c.entries);
    auto page = KvPage::encode(list, kH);
    EXPECT_EQ(KvPage::upsert(page, kH, c.added), c.accepted) << c.entries;
    KvPage::seal(page, kH);
    EXPECT_EQ(KvPage::insert_entry(list, c.added), c.accepted);
    EXPECT_EQ(page, KvPage::encode(list, kH)) << c.entries << " entries";
  }
  // An empty page of zeros, as a new block holds, takes its first entry.
  std::vector<std::uint8_t> zeros(KvPage::encode({}, kH).size(), 0);
  ASSERT_TRUE(KvPage::is_valid(zeros, kH));
  EXPECT_TRUE(KvPage::upsert(zeros, kH, entry(4)));
  KvPage::seal(zeros, kH);
  EXPECT_EQ(zeros, KvPage::encode(std::vector<KvEntry>{entry(4)}, kH));
}

// is_valid() agrees with decode(), and find() with a search of the decoded entries.
TEST(KvPage, ValidityAndInPlaceLookupAgreeWithDecode) {
  auto list = entries(5);
  list[3].flags = 0x21;  // deleted
  const auto page = KvPage::encode(list, kH);
  auto damaged = page;
  damaged[200] ^= 0x08;
  auto too_many = KvPage::encode(entries(32), kH);
  too_many[8] = 33;
  resign(too_many);
  auto no_magic = std::vector<std::uint8_t>(1450, 0);
  no_magic[8] = 1;
  const std::vector<std::vector<std::uint8_t>> pages = {page,
                                                        damaged,
                                                        too_many,
                                                        no_magic,
                                                        std::vector<std::uint8_t>(1450, 0),
                                                        std::vector<std::uint8_t>(9, 0)};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(KvPage::is_valid(pages[i], kH), KvPage::decode(pages[i], kH).has_value()) << i;
  }

  for (bool include_deleted : {false, true}) {
    for (const KvEntry& e : list) {
      auto found = KvPage::find(page, kH, e.hash, include_deleted);
      if (e.deleted() && !include_deleted) {
        EXPECT_FALSE(found);
        continue;
      }
      ASSERT_TRUE(found);
      EXPECT_EQ(found->offset, e.offset);
      EXPECT_EQ(found->length, e.length);
      EXPECT_EQ(found->flags, e.flags);
    }
    EXPECT_FALSE(KvPage::find(page, kH, entry(77).hash, include_deleted));
    // A hash of another length never matches a page entry.
    std::vector<std::uint8_t> cut(list[0].hash.begin(), list[0].hash.begin() + 20);
    EXPECT_FALSE(KvPage::find(page, kH, cut, include_deleted));
  }
}

TEST(KvTypeCode, TableOfEntryTypes) {
  const std::uint8_t expected[] = {0, 1, 2, 3, 4, 5, 7, 9};
  for (std::uint8_t t = 1; t <= 8; ++t) EXPECT_EQ(kv_type_code(t), expected[t - 1]) << int(t);
  EXPECT_EQ(kv_type_code(0), 0xFF);
  EXPECT_EQ(kv_type_code(9), 0xFF);
}

}  // namespace
}  // namespace zelkon::engine

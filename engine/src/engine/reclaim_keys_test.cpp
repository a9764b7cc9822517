// The key table and entry list a reclamation holds its keys in: every key and its bits found
// again through growths, and lists put in log order with their keys and bits kept together.
#include "engine/reclaim_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <fmt/core.h>

#include "engine/digest.h"

namespace zelkon::engine {
namespace {

Bytes key_of(std::uint32_t i) {
  const Digest d = blake3(fmt::format("key {}", i));
  return Bytes(d.begin(), d.end());
}

// The bits a key carries in these tests: every third key one, every fifth another.
std::uint8_t bits_of(std::uint32_t i) {
  return static_cast<std::uint8_t>((i % 3 == 0 ? 1 : 0) | (i % 5 == 0 ? 4 : 0));
}

void expect_every_key(const KeyTable& table, std::uint32_t keys, const char* name) {
  ASSERT_EQ(table.size(), keys) << name;
  for (std::uint32_t i = 0; i < keys; ++i) {
    const auto n = table.find(key_of(i));
    ASSERT_TRUE(n) << name << ", key " << i;
    ASSERT_EQ(*n, i) << name;
    const ByteSpan stored = table.key(i);
    ASSERT_TRUE(std::equal(stored.begin(), stored.end(), key_of(i).begin())) << name << ", " << i;
    ASSERT_EQ(table.bits(i), bits_of(i)) << name << ", key " << i;
    ASSERT_EQ(table.has(key_of(i), 1), i % 3 == 0) << name << ", key " << i;
  }
  EXPECT_FALSE(table.find(key_of(keys))) << name;
  EXPECT_FALSE(table.has(key_of(keys), 0xff)) << name;
  EXPECT_FALSE(table.find(Bytes(31, 1))) << name << ": a key of another length";
}

TEST(KeyTable, FindsEveryKeyAndItsBitsThroughGrowthsAndBlocks) {
  KeyTable table(32);
  // Several doublings of the slot array, and keys in three blocks of them.
  constexpr std::uint32_t kKeys = 40'000;
  for (std::uint32_t i = 0; i < kKeys; ++i) {
    auto [n, added] = table.insert(key_of(i));
    ASSERT_TRUE(added) << i;
    ASSERT_EQ(n, i);
    // A bit set and taken back leaves the others.
    table.set_bits(n, bits_of(i) | 2);
    table.clear_bits(n, 2);
  }
  expect_every_key(table, kKeys, "added one by one");
  // A key present is not added twice, and keeps its bits.
  EXPECT_EQ(table.insert(key_of(3)), std::make_pair(3u, false));
  EXPECT_EQ(table.insert(key_of(20'000)), std::make_pair(20'000u, false));
  expect_every_key(table, kKeys, "added again");
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.find(key_of(0)));
  EXPECT_EQ(table.insert(key_of(7)), std::make_pair(0u, true));
}

// Room made ahead, before the first key, among keys already in, or smaller than the table:
// every key is found under its number with its bits.
TEST(KeyTable, KeepsEveryKeyThroughRoomMadeAhead) {
  struct Case {
    const char* name;
    std::uint32_t before;  // keys added before the room is made
    std::size_t room;
  };
  const Case cases[] = {
      {"before the first key", 0, 20'000},
      {"among keys already in", 1500, 20'000},
      {"smaller than the table", 18'000, 100},
      {"exactly the keys", 0, 17'000},
  };
  constexpr std::uint32_t kKeys = 17'000;  // over one block
  for (const Case& c : cases) {
    KeyTable table(32);
    for (std::uint32_t i = 0; i < std::min(c.before, kKeys); ++i) {
      table.set_bits(table.insert(key_of(i)).first, bits_of(i));
    }
    table.reserve(c.room);
    for (std::uint32_t i = std::min(c.before, kKeys); i < kKeys; ++i) {
      auto [n, added] = table.insert(key_of(i));
      ASSERT_TRUE(added) << c.name << ", key " << i;
      ASSERT_EQ(n, i) << c.name;
      table.set_bits(n, bits_of(i));
    }
    expect_every_key(table, kKeys, c.name);
  }
}

// Lists of keys and lists of key numbers: after the sort each entry keeps its key (or number),
// place and bits, one per offset, and dropping the tail leaves exactly those before it.
TEST(EntryList, SortsByOffsetKeepingKeysAndBitsTogetherAndOneEntryPerOffset) {
  struct Case {
    const char* name;
    bool numbered;
    std::uint64_t drop_from;  // kept: offsets below it
  };
  const Case cases[] = {
      {"keys", false, ~std::uint64_t{0}},
      {"key numbers", true, ~std::uint64_t{0}},
      {"key numbers, the tail dropped", true, 100 + 7 * 1800},
      {"keys, all dropped", false, 100},
  };
  KeyTable numbered(32);
  for (std::uint32_t i = 0; i < 100 + 7 * 2500; ++i) numbered.insert(key_of(i));
  for (const Case& c : cases) {
    EntryList list = c.numbered ? EntryList::numbers() : EntryList(32);
    std::vector<std::uint64_t> offsets;
    for (std::uint32_t i = 0; i < 3000; ++i) offsets.push_back(100 + 7 * (i % 2500));
    std::mt19937 random(7);
    std::shuffle(offsets.begin(), offsets.end(), random);
    for (std::uint64_t offset : offsets) {
      // The key, length and bits follow from the offset, so a mixed-up move shows.
      const auto i = static_cast<std::uint32_t>(offset);
      const KvPage::Location at{offset, i + 1, static_cast<std::uint8_t>(i % 7)};
      const auto bits = static_cast<std::uint8_t>(i % 3);
      if (c.numbered) {
        list.push(i, at, bits);
      } else {
        list.push(key_of(i), at, bits);
      }
    }
    list.sort_by_offset();
    list.drop_from(c.drop_from);
    const std::uint64_t below = std::min<std::uint64_t>(2500, (c.drop_from - 100 + 6) / 7);
    ASSERT_EQ(list.size(), below) << c.name;
    for (std::size_t j = 0; j < list.size(); ++j) {
      const std::uint64_t offset = list.at(j).offset;
      const auto i = static_cast<std::uint32_t>(offset);
      if (j > 0) {
        ASSERT_GT(offset, list.at(j - 1).offset) << c.name << ", " << j;
      }
      EXPECT_EQ(list.at(j).length, i + 1) << c.name << ", " << j;
      EXPECT_EQ(list.at(j).flags, i % 7) << c.name << ", " << j;
      EXPECT_EQ(list.bits(j), i % 3) << c.name << ", " << j;
      if (c.numbered) {
        EXPECT_EQ(list.number(j), i) << c.name << ", " << j;
        EXPECT_EQ(list.entry(j, numbered).hash, key_of(i)) << c.name << ", " << j;
      } else {
        EXPECT_EQ(list.entry(j).hash, key_of(i)) << c.name << ", " << j;
      }
    }
  }
}

}  // namespace
}  // namespace zelkon::engine

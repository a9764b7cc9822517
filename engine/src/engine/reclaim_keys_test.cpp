// The key table and entry list a reclamation holds its keys in: every key found again through
// growths and erasures, and lists put in log order with their keys and bits kept together.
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

TEST(KeyTable, FindsEveryKeyThroughGrowthsAndErasures) {
  KeyTable table(32);
  constexpr std::uint32_t kKeys = 5000;  // several doublings of the slot array
  for (std::uint32_t i = 0; i < kKeys; ++i) {
    auto [n, added] = table.insert(key_of(i));
    ASSERT_TRUE(added) << i;
    ASSERT_EQ(n, i);
  }
  for (std::uint32_t i = 0; i < kKeys; i += 3) table.erase(key_of(i));
  for (std::uint32_t i = 0; i < kKeys; ++i) {
    const auto n = table.find(key_of(i));
    if (i % 3 == 0) {
      EXPECT_FALSE(n) << i;
    } else {
      ASSERT_TRUE(n) << i;
      EXPECT_EQ(*n, i);
      const ByteSpan stored = table.key(*n);
      EXPECT_TRUE(std::equal(stored.begin(), stored.end(), key_of(i).begin())) << i;
    }
  }
  // An erased key comes back under its number; one present is not added twice.
  EXPECT_EQ(table.insert(key_of(3)), std::make_pair(3u, true));
  EXPECT_EQ(table.insert(key_of(4)), std::make_pair(4u, false));
  EXPECT_FALSE(table.find(key_of(kKeys)));
  EXPECT_FALSE(table.find(Bytes(31, 1))) << "a key of another length";
  std::size_t listed = 0;
  table.for_each([&](ByteSpan) { ++listed; });
  EXPECT_EQ(listed, kKeys - (kKeys + 2) / 3 + 1);
}

// Room made ahead, before the first key, among keys already in, or smaller than the table:
// every key is found under its number, and the count leaves out the erased ones.
TEST(KeyTable, KeepsEveryKeyThroughRoomMadeAhead) {
  struct Case {
    const char* name;
    std::uint32_t before;  // keys added before the room is made
    std::size_t room;
  };
  const Case cases[] = {
      {"before the first key", 0, 6000},
      {"among keys already in", 1500, 6000},
      {"smaller than the table", 4000, 100},
      {"exactly the keys", 0, 5000},
  };
  constexpr std::uint32_t kKeys = 5000;
  for (const Case& c : cases) {
    KeyTable table(32);
    for (std::uint32_t i = 0; i < c.before; ++i) table.insert(key_of(i));
    table.reserve(c.room);
    for (std::uint32_t i = c.before; i < kKeys; ++i) {
      auto [n, added] = table.insert(key_of(i));
      ASSERT_TRUE(added) << c.name << ", key " << i;
      ASSERT_EQ(n, i) << c.name;
    }
    for (std::uint32_t i = 0; i < kKeys; i += 2) table.erase(key_of(i));
    table.insert(key_of(0));
    EXPECT_EQ(table.size(), kKeys / 2 + 1) << c.name;
    for (std::uint32_t i = 0; i < kKeys; ++i) {
      const auto n = table.find(key_of(i));
      if (i % 2 == 0 && i != 0) {
        EXPECT_FALSE(n) << c.name << ", key " << i;
        continue;
      }
      ASSERT_TRUE(n) << c.name << ", key " << i;
      EXPECT_EQ(*n, i) << c.name;
    }
  }
}

TEST(EntryList, SortsByOffsetKeepingKeysAndBitsTogetherAndOneEntryPerOffset) {
  EntryList list(32);
  std::vector<std::uint64_t> offsets;
  for (std::uint32_t i = 0; i < 3000; ++i) offsets.push_back(100 + 7 * (i % 2500));
  std::mt19937 random(7);
  std::shuffle(offsets.begin(), offsets.end(), random);
  for (std::uint64_t offset : offsets) {
    // The key, length and bits follow from the offset, so a mixed-up move shows.
    const auto i = static_cast<std::uint32_t>(offset);
    list.push(key_of(i), KvPage::Location{offset, i + 1, static_cast<std::uint8_t>(i % 7)},
              static_cast<std::uint8_t>(i % 3));
  }
  list.sort_by_offset();
  ASSERT_EQ(list.size(), 2500u);
  for (std::size_t j = 0; j < list.size(); ++j) {
    const std::uint64_t offset = list.at(j).offset;
    const auto i = static_cast<std::uint32_t>(offset);
    if (j > 0) ASSERT_GT(offset, list.at(j - 1).offset) << j;
    EXPECT_EQ(list.at(j).length, i + 1) << j;
    EXPECT_EQ(list.at(j).flags, i % 7) << j;
    EXPECT_EQ(list.bits(j), i % 3) << j;
    EXPECT_EQ(list.entry(j).hash, key_of(i)) << j;
  }
}

}  // namespace
}  // namespace zelkon::engine

// VoidMap: best fit, remainders and the two indexes kept in step.
#include "engine/void_map.h"

#include <gtest/gtest.h>

namespace zelkon::engine {
namespace {

using Voids = std::vector<Void>;

// Runs the map through tables of gaps and compares what is taken and what is left, using pairs()
// for the full content. All maps here use algorithm 1, and the expected remainders rest on its
// minimum size of 63: 100 - 64 = 36 is dropped, while 126 - 63 = 63 stays as a gap at 1063.
TEST(VoidMap, TakeBestFit) {
  struct Case {
    const char* name;
    Voids start;
    std::uint32_t needed;
    std::optional<Void> taken;
    Voids left;
  };
  const Case cases[] = {
      {"empty", {}, 10, std::nullopt, {}},
      {"smallest fitting size, lowest offset",
       {{1000, 100}, {5000, 70}, {9000, 70}},
       70,
       Void{5000, 70},
       {{1000, 100}, {9000, 70}}},
      {"small remainder dropped", {{1000, 100}}, 64, Void{1000, 100}, {}},
      {"remainder of one header kept", {{1000, 126}}, 63, Void{1000, 126}, {{1063, 63}}},
      {"nothing large enough",
       {{1000, 100}, {2000, 150}},
       200,
       std::nullopt,
       {{1000, 100}, {2000, 150}}},
  };
  for (const auto& c : cases) {
    VoidMap map(1);
    for (auto v : c.start) map.insert(v.offset, v.size);
    EXPECT_EQ(map.take(c.needed), c.taken) << c.name;
    EXPECT_EQ(map.pairs(), c.left) << c.name;
  }
}

TEST(VoidMap, InsertKeepsIndexesInStep) {
  VoidMap map(1);
  map.insert(500, 0);
  EXPECT_EQ(map.size(), 0u);
  map.insert(500, 80);
  map.insert(500, 80);
  EXPECT_EQ(map.pairs(), (Voids{{500, 80}}));
  map.insert(500, 90);
  EXPECT_EQ(map.pairs(), (Voids{{500, 90}}));
  // Size 80 no longer lists offset 500: a take of 80 gets the 90-byte gap.
  EXPECT_EQ(map.take(80), (Void{500, 90}));
  // The 10 bytes left over are below the minimum size, so no gap remains.
  EXPECT_EQ(map.size(), 0u);
}

TEST(VoidMap, TotalBytes) {
  VoidMap map(1);
  EXPECT_EQ(map.total_bytes(), 0u);
  map.insert(1000, 100);
  map.insert(5000, 70);
  EXPECT_EQ(map.total_bytes(), 170u);
}

// The order of insertion varies, so joining is tested towards the lower neighbour, the higher one
// and both at once.
TEST(VoidMap, TouchingGapsAreJoined) {
  struct Case {
    const char* name;
    Voids inserted;
    Voids left;
  };
  // In "apart" the single byte at 1100 keeps the gaps separate. In the last case the gaps touch,
  // but their sum exceeds 32 bits.
  const Case cases[] = {
      {"after", {{1000, 100}, {1100, 50}}, {{1000, 150}}},
      {"before", {{1100, 50}, {1000, 100}}, {{1000, 150}}},
      {"between two", {{1000, 100}, {1200, 70}, {1100, 100}}, {{1000, 270}}},
      {"apart", {{1000, 100}, {1101, 50}}, {{1000, 100}, {1101, 50}}},
      {"too large to join",
       {{0, 0xFFFFFFF0u}, {0xFFFFFFF0u, 100}},
       {{0, 0xFFFFFFF0u}, {0xFFFFFFF0u, 100}}},
  };
  for (const auto& c : cases) {
    VoidMap map(1);
    for (auto v : c.inserted) map.insert(v.offset, v.size);
    EXPECT_EQ(map.pairs(), c.left) << c.name;
    // The joined gap is found by its whole size.
    if (c.left.size() == 1) {
      EXPECT_EQ(map.take(c.left[0].size), c.left[0]) << c.name;
    }
  }
}

TEST(VoidMap, LargestListsTheBiggestGapsInOffsetOrder) {
  VoidMap map(1);
  // Starts lie 10000 apart, so the gaps do not touch and ten stay ten.
  for (std::uint64_t i = 0; i < 10; ++i)
    map.insert(10000 * i, static_cast<std::uint32_t>(100 + i % 4));
  // Sizes 100, 101, 102, 103, 100, ...: both of 103, then the first of 102.
  EXPECT_EQ(map.largest(3), (Voids{{20000, 102}, {30000, 103}, {70000, 103}}));
  // A limit above the number of gaps returns them all.
  EXPECT_EQ(map.largest(100).size(), 10u);
}

}  // namespace
}  // namespace zelkon::engine

// VoidMap: best fit, remainders and the two indexes kept in step.
#include "engine/void_map.h"

#include <gtest/gtest.h>

namespace zelkon::engine {
namespace {

using Voids = std::vector<Void>;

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
  EXPECT_EQ(map.size(), 0u);
}

TEST(VoidMap, TotalBytes) {
  VoidMap map(1);
  EXPECT_EQ(map.total_bytes(), 0u);
  map.insert(1000, 100);
  map.insert(5000, 70);
  EXPECT_EQ(map.total_bytes(), 170u);
}

}  // namespace
}  // namespace zelkon::engine

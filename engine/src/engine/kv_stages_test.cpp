// Tests of the stage table: block sizes, bucket counts and the stage that holds a count.
#include "engine/kv_stages.h"

#include <gtest/gtest.h>

namespace zelkon::engine {
namespace {

TEST(KvStages, BlockSizesAndBuckets) {
  struct Case {
    std::uint8_t stage;
    std::uint64_t size;
  };
  const Case cases[] = {{0, 65536},        {1, 512 * 1024},   {2, 4ull << 20},   {3, 32ull << 20},
                        {4, 128ull << 20}, {5, 512ull << 20}, {6, 1ull << 30},   {7, 2ull << 30},
                        {8, 4ull << 30},   {9, 8ull << 30},   {10, 16ull << 30}, {39, 1ull << 63},
                        {40, ~0ull},       {255, ~0ull}};
  for (const Case& c : cases) {
    EXPECT_EQ(kv_stage_block_size(c.stage, 1450).block_size, c.size) << int(c.stage);
  }
  EXPECT_EQ(kv_stage_block_size(0, 1450).bucket_count, 45u);
  EXPECT_EQ(kv_stage_block_size(1, 1450).bucket_count, 361u);
  EXPECT_EQ(kv_page_size(32), 1450u);
  EXPECT_EQ(kv_page_size(64), 2474u);
}

TEST(KvStages, StageForEntryCount) {
  struct Case {
    std::uint64_t count;
    std::uint8_t stage;
  };
  const std::uint64_t stage8_capacity = ((4ull << 30) / 1450) * 32;
  const Case cases[] = {{0, 0},
                        {1439, 0},
                        {1440, 1},
                        {11551, 1},
                        {11552, 2},
                        {stage8_capacity - 1, 8},
                        {stage8_capacity, 9},
                        {~0ull, 9}};
  for (const Case& c : cases) EXPECT_EQ(stage_for_entry_count(c.count, 32), c.stage) << c.count;
}

// The stage whose pages take a count with no page full: never below the stage whose average
// load takes it, rising with the count, and the largest stage for a count that only the
// average load of the last stage below it takes, or none.
TEST(KvStages, StageWithNoFullPage) {
  const std::uint64_t stage8_capacity = ((4ull << 30) / 1450) * 32;
  struct Case {
    std::uint64_t count;
    std::uint8_t stage;
  };
  const Case cases[] = {{0, 0}, {stage8_capacity - 1, kMaxKvStage}, {~0ull, kMaxKvStage}};
  for (const Case& c : cases) EXPECT_EQ(stage_with_no_full_page(c.count, 32), c.stage) << c.count;
  std::uint8_t last = 0;
  for (std::uint64_t count = 1; count < stage8_capacity; count = count * 3 / 2 + 1) {
    const std::uint8_t stage = stage_with_no_full_page(count, 32);
    EXPECT_GE(stage, stage_for_entry_count(count, 32)) << count;
    EXPECT_GE(stage, last) << count;
    last = stage;
  }
  EXPECT_EQ(last, kMaxKvStage);
}

}  // namespace
}  // namespace zelkon::engine

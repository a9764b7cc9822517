// Engine counters: floored decrements and record installation.
#include "engine/engine_counters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zelkon::engine {
namespace {

// Checks the saturating subtraction, the atomic updates under contention and the swapping of whole
// counter records. Decrements stop at zero instead of wrapping, and installing a record leaves the
// previous one intact for whoever still holds it.
TEST(EngineCounters, FlooredDecrements) {
  EngineCounters c;
  EngineCounters::sub_floor(c.files, 1);
  EXPECT_EQ(c.files.load(), 0u);
  EngineCounters::add(c.logical_data, 100);
  // Taking 250 from 100 gives 0, not a wrapped unsigned value near 2^64.
  EngineCounters::sub_floor(c.logical_data, 250);
  EXPECT_EQ(c.logical_data.load(), 0u);
  EngineCounters::add(c.logical_data, 100);
  EngineCounters::sub_floor(c.logical_data, 30);
  EXPECT_EQ(c.logical_data.load(), 70u);
}

TEST(EngineCounters, ConcurrentUpdatesAreNotLost) {
  EngineCounters c;
  // Four threads times 1000 decrements use up exactly 4000, so one lost decrement would leave
  // files above zero.
  EngineCounters::add(c.files, 4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        EngineCounters::add(c.chunks, 1);
        EngineCounters::sub_floor(c.files, 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.chunks.load(), 4000u);
  EXPECT_EQ(c.files.load(), 0u);
}

TEST(CountersCell, InstallReplacesRecord) {
  CountersCell cell;
  auto first = cell.load();
  EngineCounters::add(first->files, 3);
  auto next = std::make_shared<EngineCounters>();
  cell.install(next);
  EXPECT_EQ(cell.load()->files.load(), 0u);
  EXPECT_EQ(first->files.load(), 3u);  // holders of the old record keep it
}

}  // namespace
}  // namespace zelkon::engine

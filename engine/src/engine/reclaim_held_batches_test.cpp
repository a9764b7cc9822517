// A compaction beside batches that write as fast as its rounds copy: the round under the tree
// lock would copy as much as the last round beside them, with every store waiting. Large
// batches wait while it takes one more round; a single store goes on, and everything stored
// reads back after the swap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine/engine_test_util.h"
#include "engine/read_file.h"
#include "engine/reclaim.h"
#include "engine/reclaim_test_util.h"
#include "engine/storage_engine.h"
#include "engine/store_file.h"

namespace zelkon::engine {
namespace {

// A hang guard, never a measure.
constexpr auto kHoldDeadline = std::chrono::seconds(20);

// 300 files of 4 KiB that do not compress: far more log than a round beside the writers
// counts as little.
std::vector<FileToStore> held_batch_files(int round) {
  std::vector<FileToStore> files;
  std::uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(round + 1);
  for (int f = 0; f < 300; ++f) {
    Bytes data(4096);
    for (std::uint8_t& b : data) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      b = static_cast<std::uint8_t>(state >> 56);
    }
    files.push_back({fmt::format("/batches/{}.bin", f), std::move(data), {}});
  }
  return files;
}

TEST(ReclaimBesideBatches, LargeBatchesWaitForTheLastRoundAndSingleStoresGoOn) {
  testing::TempDir dir;
  const std::string path = dir.file("held.zelkon");
  auto created = StorageEngine::create(path);
  ASSERT_TRUE(created);
  StorageEngine& db = **created;
  testing::CapturedLog quiet;
  const RequestContext ctx = RequestContext::system();
  // Room in the index for everything the test writes: a growth would start the run again.
  for (int round = 0; round < 8; ++round) {
    std::vector<FileToStore> files = held_batch_files(-1 - round);
    for (auto& f : files) f.path = fmt::format("/seed/{}{}", round, f.path.substr(8));
    ASSERT_TRUE(store_files_batch(db, ctx, std::move(files)));
  }

  int round = 0;
  bool held_seen = false;
  bool batch_waited = false;
  bool single_went_on = false;
  bool batch_failed = false;
  std::future<bool> held_batch;
  set_reclaim_step_hook_for_testing([&](int step) {
    if (step == 9) {
      // Large batches are held: one waits, and a single store goes on beside the round.
      held_seen = true;
      held_batch = std::async(std::launch::async, [&db, &ctx, r = ++round] {
        return store_files_batch(db, ctx, held_batch_files(r)).has_value();
      });
      const auto until = std::chrono::steady_clock::now() + kHoldDeadline;
      while (db.batches_held_back() == 0 && std::chrono::steady_clock::now() < until &&
             held_batch.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      }
      batch_waited = db.batches_held_back() > 0;
      auto single = std::async(std::launch::async, [&db, &ctx] {
        const std::string text = "a single store beside the held batch";
        return store_file(db, ctx, "/single.txt", testing::span_of(text), std::nullopt).has_value();
      });
      single_went_on = single.wait_for(kHoldDeadline) == std::future_status::ready && single.get();
      return;
    }
    // Step 2: the copy is done; step 7: a round copies what was written since the one before.
    // Each round beside the writers finds a large batch written during the one before.
    if ((step != 2 && step != 7) || held_seen) return;
    // Not in the round under the tree lock, where a batch would wait for the round. A try of
    // the lock may fail spuriously.
    auto tree_free = std::async(std::launch::async, [&] {
      for (int attempt = 0; attempt < 100; ++attempt) {
        if (db.tree_mutex().try_lock()) {
          db.tree_mutex().unlock();
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    });
    if (tree_free.wait_for(kHoldDeadline) != std::future_status::ready || !tree_free.get()) return;
    auto batch = std::async(std::launch::async, [&db, &ctx, r = ++round] {
      return store_files_batch(db, ctx, held_batch_files(r)).has_value();
    });
    if (batch.wait_for(kHoldDeadline) != std::future_status::ready || !batch.get()) {
      batch_failed = true;
    }
  });
  auto stats = db.reclaim_space();
  set_reclaim_step_hook_for_testing({});
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_FALSE(batch_failed) << "a batch beside the rounds failed or hung";
  ASSERT_TRUE(held_seen) << "no batch was held back though the rounds did not catch up (" << round
                         << " batches)";
  EXPECT_TRUE(batch_waited) << "the large batch did not wait";
  EXPECT_TRUE(single_went_on) << "a single store waited beside a held batch";
  ASSERT_TRUE(held_batch.valid());
  ASSERT_EQ(held_batch.wait_for(kHoldDeadline), std::future_status::ready);
  EXPECT_TRUE(held_batch.get()) << "the held batch failed";
  std::vector<FileToStore> last = held_batch_files(round);
  const std::string last_batch(last[0].data.begin(), last[0].data.end());
  auto read = [&](const std::string& file) {
    auto data = read_file(db, file);
    EXPECT_TRUE(data) << file << ": " << data.error().display();
    return data ? std::string(data->begin(), data->end()) : std::string();
  };
  EXPECT_EQ(read("/batches/0.bin"), last_batch);
  if (single_went_on) {
    EXPECT_EQ(read("/single.txt"), "a single store beside the held batch");
  }
}

}  // namespace
}  // namespace zelkon::engine

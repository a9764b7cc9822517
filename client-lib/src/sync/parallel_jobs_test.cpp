// The kept threads of a pass: every job of a batch runs once, on several threads, and nothing
// runs after wait() or the end.
#include "sync/parallel_jobs.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelkon::sync {
namespace {

TEST(ParallelJobsTest, EachJobOfEachBatchRunsOnceAndWaitSeesThemAllDone) {
  ParallelJobs jobs(4);
  jobs.wait();  // nothing started: returns at once
  for (std::size_t count : {1u, 3u, 64u, 0u, 200u}) {
    std::vector<std::atomic<int>> runs(count);
    jobs.start(count, [&](std::size_t i) { runs[i].fetch_add(1); });
    jobs.wait();
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " " << i;
  }
}

TEST(ParallelJobsTest, JobsRunSideBySideAndTheEndWaitsForARunningBatch) {
  std::atomic<int> running = 0, most = 0, done = 0;
  {
    ParallelJobs jobs(4);
    jobs.start(8, [&](std::size_t) {
      const int now = running.fetch_add(1) + 1;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      running.fetch_sub(1);
      done.fetch_add(1);
    });
  }  // not waited for: the end does
  EXPECT_EQ(done.load(), 8);
  EXPECT_GT(most.load(), 1);
  EXPECT_LE(most.load(), 4);
}

}  // namespace
}  // namespace zelkon::sync

// The apply thread: one apply at a time, and a stop that cancels the running one and waits for
// it, so that nothing of it runs once the client's end has passed the stop.
#include "update/apply_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zelkon::update {
namespace {
using namespace std::chrono_literals;

// Waits until `done` or a deadline; tests never hang.
template <class Predicate>
bool eventually(Predicate done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ApplyWorker, OneApplyAtATime) {
  ApplyWorker worker;
  std::atomic<bool> finish{false}, failed{false};
  ASSERT_TRUE(worker.try_start(remote::CancelToken(), [&] {
    while (!finish) std::this_thread::sleep_for(1ms);
    failed = true;
    worker.release();  // as a failed apply does
  }));
  EXPECT_FALSE(worker.try_start(remote::CancelToken(), [] {}));
  finish = true;
  ASSERT_TRUE(eventually([&] { return failed.load(); }));
  // Once the failed apply let go, the next one runs; one that succeeded keeps the worker.
  std::atomic<bool> second{false};
  ASSERT_TRUE(
      eventually([&] { return worker.try_start(remote::CancelToken(), [&] { second = true; }); }));
  ASSERT_TRUE(eventually([&] { return second.load(); }));
  EXPECT_FALSE(worker.try_start(remote::CancelToken(), [] {}));
}

TEST(ApplyWorker, StopCancelsTheRunningApplyAndWaitsForItsEnd) {
  ApplyWorker worker;
  remote::CancelToken cancel;
  std::atomic<bool> started{false}, ended{false};
  ASSERT_TRUE(worker.try_start(cancel, [&] {
    started = true;
    while (!cancel.cancelled()) std::this_thread::sleep_for(1ms);
    // What an apply does after its download was cancelled: clean up, report.
    std::this_thread::sleep_for(50ms);
    ended = true;
  }));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  worker.stop();
  EXPECT_TRUE(cancel.cancelled());
  EXPECT_TRUE(ended) << "stop returned while the apply still ran";
  bool ran = false;
  EXPECT_FALSE(worker.try_start(remote::CancelToken(), [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(ApplyWorker, StopGivesUpOnAnApplyThatOverrunsTheLimit) {
  std::atomic<bool> release{false}, ended{false};
  const auto begin = std::chrono::steady_clock::now();
  {
    ApplyWorker worker(50ms);
    ASSERT_TRUE(worker.try_start(remote::CancelToken(), [&] {
      while (!release) std::this_thread::sleep_for(1ms);
      ended = true;
    }));
    worker.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  }
  // The thread left behind ends later without the worker that started it.
  release = true;
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  std::this_thread::sleep_for(20ms);
}

}  // namespace
}  // namespace zelkon::update

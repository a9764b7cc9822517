// The writer lock: a background reader lets a waiting writer in before its next hold.
#include "engine/writer_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelkon::engine {
namespace {

// A hang guard, never a measure.
constexpr auto kDeadline = std::chrono::seconds(30);

// Polls `ready` until it holds or the deadline passes.
bool eventually(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The order in which threads got the lock.
struct Order {
  std::mutex lock;
  std::vector<std::string> took;
  void note(std::string who) {
    std::lock_guard guard(lock);
    took.push_back(std::move(who));
  }
  std::size_t count() {
    std::lock_guard guard(lock);
    return took.size();
  }
  bool has(const std::string& who) {
    std::lock_guard guard(lock);
    return std::find(took.begin(), took.end(), who) != took.end();
  }
};

// A reader holds the lock and a writer waits for it; a background reader that comes next must
// not get in ahead of the writer (glibc would let it, and with a compaction's holds one after
// another the writer waited for all of them). It gets in as soon as the writer is done.
TEST(WriterLock, ABackgroundReaderLetsAWaitingWriterInFirst) {
  WriterLock lock;
  Order order;
  std::shared_lock reading(lock);
  std::thread writer([&] {
    std::unique_lock guard(lock);
    order.note("writer");
  });
  EXPECT_TRUE(eventually([&] { return lock.writers_waiting() == 1; }));
  std::thread background([&] {
    std::shared_lock guard(lock.background());
    order.note("background");
  });
  // Either it backs off, or (as a plain shared mutex would) it reads beside the waiting writer.
  EXPECT_TRUE(eventually([&] { return lock.backing_off() == 1 || order.has("background"); }));
  EXPECT_FALSE(order.has("background")) << "the background reader got in while a writer waited";
  reading.unlock();
  writer.join();
  background.join();
  EXPECT_EQ(order.took, (std::vector<std::string>{"writer", "background"}));
  EXPECT_EQ(lock.writers_waiting(), 0);
  EXPECT_EQ(lock.backing_off(), 0);
}

// A background reader waits for the writers that waited when it asked, not for those that came
// after it: a stream of commits would otherwise hold a compaction off for as long as it lasts.
// Each writer keeps the lock until it is let go, so that the other still waits meanwhile.
TEST(WriterLock, ABackgroundReaderWaitsOnlyForTheWritersAheadOfIt) {
  WriterLock lock;
  Order order;
  std::mutex gate_lock;
  std::condition_variable gate;
  bool let_go = false;
  auto writer = [&](std::string name) {
    return std::thread([&, name] {
      std::unique_lock guard(lock);
      order.note(name);
      std::unique_lock wait(gate_lock);
      gate.wait_for(wait, kDeadline, [&] { return let_go; });
    });
  };
  std::shared_lock reading(lock);
  std::thread first = writer("first writer");
  EXPECT_TRUE(eventually([&] { return lock.writers_waiting() == 1; }));
  std::thread background([&] {
    std::shared_lock guard(lock.background());
    order.note("background");
  });
  EXPECT_TRUE(eventually([&] { return lock.backing_off() == 1; }));
  std::thread second = writer("second writer");
  EXPECT_TRUE(eventually([&] { return lock.writers_waiting() == 2; }));
  reading.unlock();
  // One writer holds the lock, the other waits: the one ahead of the reader has been served,
  // whichever it was (both wait on the same lock), so the reader no longer holds back.
  EXPECT_TRUE(eventually([&] { return order.count() == 1 && lock.writers_waiting() == 1; }));
  EXPECT_TRUE(eventually([&] { return lock.backing_off() == 0; }))
      << "the background reader still waits for a writer that came after it";
  {
    std::lock_guard guard(gate_lock);
    let_go = true;
  }
  gate.notify_all();
  first.join();
  second.join();
  background.join();
  EXPECT_EQ(order.took.size(), 3u);
}

// With no writer waiting, a background reader takes the lock beside another reader at once.
TEST(WriterLock, ABackgroundReaderReadsBesideAReaderWhenNoWriterWaits) {
  WriterLock lock;
  Order order;
  std::shared_lock reading(lock);
  std::thread background([&] {
    std::shared_lock guard(lock.background());
    order.note("background");
  });
  EXPECT_TRUE(eventually([&] { return order.has("background"); }));
  EXPECT_EQ(lock.backing_off(), 0);
  reading.unlock();
  background.join();
}

}  // namespace
}  // namespace zelkon::engine

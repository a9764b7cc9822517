// The lock every tree change holds: recursive, aware of its owner, and able to run work once
// its owner lets it go.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace zelkon::engine {

// A recursive mutex that knows which thread holds it, so that work a holder asks for but that
// must not run under the lock (a growth of the index block, which would hold every other tree
// change for as long as it copies the log) is put off until the holder lets it go. `released`
// runs on the releasing thread after the outermost unlock, with the lock free.
class TreeMutex {
 public:
  explicit TreeMutex(std::function<void()> released = {}) : released_(std::move(released)) {}
  TreeMutex(const TreeMutex&) = delete;
  TreeMutex& operator=(const TreeMutex&) = delete;

  void lock() {
    mutex_.lock();
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    // depth_ is touched only by the holder.
    const bool outermost = --depth_ == 0;
    if (outermost) owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
    if (outermost && released_) released_();
  }
  // Only the calling thread can have stored its own id, so a relaxed load answers for it.
  bool held_by_this_thread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;
  std::function<void()> released_;
};

}  // namespace zelkon::engine

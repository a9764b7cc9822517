// The engine's writer lock: a shared mutex whose writers say that they wait, so that a
// background reader lets them in before its next hold.
#pragma once

#include <atomic>
#include <shared_mutex>

namespace zelkon::engine {

// glibc's shared mutex prefers readers: a new shared hold is granted while a writer waits, and
// the writer gets the lock only once the holds happen to run out. A compaction takes the lock
// shared thousands of times in a row, and beside a reader thread its holds overlap the
// reader's, so a commit could wait for hundreds of milliseconds. A lock that turned new
// readers away while a writer waits would deadlock a thread that takes the shared lock twice
// (the writer waits for its first hold, its second hold for the writer). So only the
// background readers, which never nest their holds, wait for the writers: each of their holds
// starts once no writer waits, and a writer waits at most for the holds under way.
//
// Lockable (std::unique_lock, std::shared_lock) as std::shared_mutex; background() gives the
// view a background reader locks shared.
class WriterLock {
 public:
  WriterLock() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void lock() {
    writers_waiting_.fetch_add(1);
    mutex_.lock();
    if (writers_waiting_.fetch_sub(1) == 1) writers_waiting_.notify_all();
  }
  void unlock() { mutex_.unlock(); }
  void lock_shared() { mutex_.lock_shared(); }
  void unlock_shared() { mutex_.unlock_shared(); }

  // A shared hold that lets every writer waiting now in first. Only for a thread that does not
  // hold the lock already (either way): a writer may wait for that hold, and the thread for it.
  // A writer that comes after the wait has ended waits at most for this one hold.
  class Background {
   public:
    void lock_shared() {
      for (int waiting = lock_.writers_waiting_.load(); waiting != 0;
           waiting = lock_.writers_waiting_.load()) {
        lock_.backing_off_.fetch_add(1);
        lock_.writers_waiting_.wait(waiting);
        lock_.backing_off_.fetch_sub(1);
      }
      lock_.mutex_.lock_shared();
    }
    void unlock_shared() { lock_.mutex_.unlock_shared(); }

   private:
    friend class WriterLock;
    explicit Background(WriterLock& lock) : lock_(lock) {}
    WriterLock& lock_;
  };
  Background& background() { return background_; }

  // Tests: writers waiting for the lock, and background readers waiting for them.
  int writers_waiting() const { return writers_waiting_.load(); }
  int backing_off() const { return backing_off_.load(); }

 private:
  std::shared_mutex mutex_;
  std::atomic<int> writers_waiting_{0};
  std::atomic<int> backing_off_{0};
  Background background_{*this};
};

}  // namespace zelkon::engine

// The engine's writer lock: a shared mutex whose writers say that they wait, so that a
// background reader lets them in before its next hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

namespace zelkon::engine {

// glibc's shared mutex prefers readers: a new shared hold is granted while a writer waits, and
// the writer gets the lock only once the holds happen to run out. A compaction takes the lock
// shared thousands of times in a row, and beside a reader thread its holds overlap the
// reader's, so a commit could wait for hundreds of milliseconds. A lock that turned new
// readers away while a writer waits would deadlock a thread that takes the shared lock twice
// (the writer waits for its first hold, its second hold for the writer). So only the
// background readers, which never nest their holds, wait for the writers: each of their holds
// starts once every writer that waited when it was asked for has had the lock. A writer then
// waits at most for the holds under way when it came, and a background reader only for the
// writers ahead of it, never for a stream of writers that keeps coming.
//
// Lockable (std::unique_lock, std::shared_lock) as std::shared_mutex; background() gives the
// view a background reader locks shared.
class WriterLock {
 public:
  WriterLock() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void lock() {
    writers_arrived_.fetch_add(1);
    mutex_.lock();
    writers_served_.fetch_add(1);
    writers_served_.notify_all();
  }
  void unlock() { mutex_.unlock(); }
  void lock_shared() { mutex_.lock_shared(); }
  bool try_lock_shared() { return mutex_.try_lock_shared(); }
  void unlock_shared() { mutex_.unlock_shared(); }

  // A shared hold after the writers waiting now. Only for a thread that does not hold the lock
  // already (either way): a writer may wait for that hold, and the thread for the writer.
  class Background {
   public:
    void lock_shared() {
      const std::uint32_t ahead = lock_.writers_arrived_.load();
      // The counters wrap: the writers left is their difference, read as signed.
      auto waiting = [ahead](std::uint32_t served) {
        return static_cast<std::int32_t>(ahead - served) > 0;
      };
      if (std::uint32_t served = lock_.writers_served_.load(); waiting(served)) {
        lock_.backing_off_.fetch_add(1);
        do {
          lock_.writers_served_.wait(served);
          served = lock_.writers_served_.load();
        } while (waiting(served));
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
  int writers_waiting() const {
    const std::uint32_t served = writers_served_.load();  // first: never ahead of `arrived`
    return static_cast<std::int32_t>(writers_arrived_.load() - served);
  }
  int backing_off() const { return backing_off_.load(); }

 private:
  std::shared_mutex mutex_;
  // Writers that asked for the lock, and those that got it.
  std::atomic<std::uint32_t> writers_arrived_{0};
  std::atomic<std::uint32_t> writers_served_{0};
  std::atomic<int> backing_off_{0};
  Background background_{*this};
};

}  // namespace zelkon::engine

// EngineCounters: running figures of an open database, updated lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace zelkon::engine {

class EngineCounters {
 public:
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> directories{0};
  std::atomic<std::uint64_t> symlinks{0};
  std::atomic<std::uint64_t> chunks{0};
  std::atomic<std::uint64_t> snapshots{0};
  std::atomic<std::uint64_t> forks{0};
  std::atomic<std::uint64_t> logical_data{0};
  std::atomic<std::uint64_t> chunk_data{0};
  std::atomic<std::uint64_t> total_void_bytes{0};
  std::atomic<std::uint64_t> files_written{0};
  std::atomic<std::uint64_t> files_read{0};
  std::atomic<std::uint64_t> bytes_written{0};
  std::atomic<std::uint64_t> bytes_read{0};
  std::atomic<std::uint64_t> dedup_hits{0};
  std::atomic<std::uint64_t> write_buffer_len{0};
  std::atomic<std::uint64_t> void_count{0};

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
    counter.fetch_add(amount, std::memory_order_relaxed);
  }
  // Lowers by `amount` but never below 0.
  static void sub_floor(std::atomic<std::uint64_t>& counter, std::uint64_t amount);
  static void set(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
    counter.store(value, std::memory_order_relaxed);
  }
};

// The engine's current record; readers and updaters load it without a lock, open installs a
// whole new record.
class CountersCell {
 public:
  CountersCell() : current_(std::make_shared<EngineCounters>()) {}
  std::shared_ptr<EngineCounters> load() const { return std::atomic_load(&current_); }
  void install(std::shared_ptr<EngineCounters> record) {
    std::atomic_store(&current_, std::move(record));
  }

 private:
  std::shared_ptr<EngineCounters> current_;
};

}  // namespace zelkon::engine

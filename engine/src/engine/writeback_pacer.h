// Paces the write-back of a long run of writes that one sync makes durable at its end (a
// compaction's new file, a growth's copy of the log).
#pragma once

#include <cstdint>

namespace zelkon::engine {

// Left alone, the page cache gathers such a run (hundreds of MiB when the machine has the
// memory) and writes it all once its sync asks, or whenever the kernel's own thresholds are
// reached: the disk's queue then holds that flood, and every other sync on the same disk, a
// commit's above all, waits behind it. The pacer starts the write-back of each step of the run
// as soon as it is written and waits for the step before it, so that no more than two steps
// are ever waiting to reach the disk and the writer goes at the disk's pace. It makes nothing
// durable: the run's own sync still does, and a write-back error shows there too.
class WritebackPacer {
 public:
  static constexpr std::uint64_t kDefaultStep = std::uint64_t{2} << 20;  // 2 MiB

  explicit WritebackPacer(std::uint64_t step = kDefaultStep) : step_(step) {}

  // [offset, offset + length) of the file open as `fd` was just written. A run that moves to
  // another handle leaves what it wrote through the one before to the kernel.
  void wrote(int fd, std::uint64_t offset, std::uint64_t length);

 private:
  int fd_ = -1;
  std::uint64_t step_;
  // Written, with no write-back started yet.
  std::uint64_t from_ = 0;
  std::uint64_t to_ = 0;
  // Write-back started, not yet waited for.
  std::uint64_t started_from_ = 0;
  std::uint64_t started_to_ = 0;

  void start_pending();
};

}  // namespace zelkon::engine

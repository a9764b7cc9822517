// ReadWindow: reads a stretch of the file front to back through one buffer, so that a walk
// entry by entry costs a system call per window instead of several per entry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "engine/binary_utils.h"
#include "engine/engine_error.h"
#include "engine/file_io.h"

namespace zelkon::engine {

class ReadWindow {
 public:
  // 64 KiB: the few commits behind a checkpoint take one read, and the buffer stays in the
  // heap instead of a map of its own that each open would fault in page by page.
  static constexpr std::uint64_t kWindow = 64 << 10;

  // Reads stop at `end`.
  ReadWindow(int fd, std::uint64_t end) : fd_(fd), end_(end) {}

  // The bytes [at, at + n), valid until the next call; n larger than a window is read alone.
  Result<ByteSpan> bytes(std::uint64_t at, std::uint64_t n) {
    if (at < start_ || at + n > start_ + filled_) {
      std::uint64_t length = std::max(n, std::min(kWindow, end_ > at ? end_ - at : 0));
      // Never zeroed: the read fills what is handed out, and a failed one hands out nothing.
      if (length > capacity_) {
        buffer_.reset(new std::uint8_t[length]);
        capacity_ = length;
      }
      filled_ = 0;
      auto r = pread_exact(fd_, buffer_.get(), length, at);
      // A window that meets bytes the disk cannot read fails only a read that asks for them.
      if (!r && length > n) {
        length = n;
        r = pread_exact(fd_, buffer_.get(), length, at);
      }
      if (!r) return fail(r.error());
      start_ = at;
      filled_ = length;
    }
    return ByteSpan(buffer_.get() + (at - start_), static_cast<std::size_t>(n));
  }

 private:
  int fd_;
  std::uint64_t end_;
  std::uint64_t start_ = 0;
  std::uint64_t filled_ = 0;
  std::uint64_t capacity_ = 0;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

}  // namespace zelkon::engine

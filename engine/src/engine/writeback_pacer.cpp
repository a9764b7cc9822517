#include "engine/writeback_pacer.h"

#include <fcntl.h>

namespace zelkon::engine {

void WritebackPacer::wrote(int fd, std::uint64_t offset, std::uint64_t length) {
  if (fd < 0 || length == 0) return;
  if (fd != fd_) {
    fd_ = fd;
    from_ = to_ = started_from_ = started_to_ = 0;
  }
  if (offset != to_ || from_ == to_) {
    // A write elsewhere (a void put into the run, a header) starts a stretch of its own.
    if (from_ != to_) start_pending();
    from_ = offset;
  }
  to_ = offset + length;
  if (to_ - from_ >= step_) start_pending();
}

void WritebackPacer::start_pending() {
  // Errors are left to the run's own sync, which reports a failed write-back as well.
  (void)::sync_file_range(fd_, static_cast<off64_t>(from_), static_cast<off64_t>(to_ - from_),
                          SYNC_FILE_RANGE_WRITE);
  if (started_to_ > started_from_) {
    (void)::sync_file_range(
        fd_, static_cast<off64_t>(started_from_), static_cast<off64_t>(started_to_ - started_from_),
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
  started_from_ = from_;
  started_to_ = to_;
  from_ = to_;
}

}  // namespace zelkon::engine

// EntryScanner: walks the log entry by entry without the index, skipping damaged entries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "engine/binary_utils.h"
#include "engine/engine_error.h"
#include "engine/file_io.h"
#include "engine/log_entry.h"

namespace zelkon::engine {

struct ScannedEntry {
  EntryHeader header;
  Bytes key;
  Bytes value;  // as stored (still compressed when the compression byte is 1)
  std::uint64_t offset = 0;
};

// One step of a scan: the end (monostate), an entry, or an error for a skipped stretch.
using ScanItem = std::variant<std::monostate, ScannedEntry, EngineError>;

class EntryScanner {
 public:
  // A resynchronisation reads this much at a time behind a corrupt header, up to the end.
  static constexpr std::uint64_t kResyncWindow = 1048576;

  // Reads the header pair of `fd` (which the scanner takes over) to find the log and positions
  // the scan at its start; `to_eof` scans past the committed log to the end of the file.
  static Result<EntryScanner> create(UniqueFd fd, bool report_errors, bool to_eof);
  // A scan of [start, end) of `fd`, for callers that have checked the range themselves.
  static EntryScanner over_range(UniqueFd fd, std::uint64_t start, std::uint64_t end,
                                 bool report_errors);

  // For a scan of bytes a growth of the index block may move under it (a compaction reads the
  // log with no lock held): when the scan meets bytes that hold no whole entry and `moved()`
  // then says they moved, the scan ends there without a warning, for nothing is damaged. The
  // caller learns it from the same state `moved()` looks at.
  void end_quietly_when(std::function<bool()> moved) { moved_ = std::move(moved); }

  // The next entry, an error item (report mode only) or the end. Every call either advances
  // the position or ends the scan, so a caller that continues after errors always terminates.
  ScanItem next();

  std::uint64_t position() const { return position_; }
  std::uint64_t end() const { return end_; }

 private:
  EntryScanner(UniqueFd fd, std::uint64_t start, std::uint64_t end, bool report_errors)
      : fd_(std::move(fd)), position_(start), end_(end), report_errors_(report_errors) {}

  // Reads a header at `at`; UnexpectedEof when fewer bytes than a header remain.
  Result<EntryHeader> read_header_at(std::uint64_t at);
  // Searches behind a corrupt header at `p` for the next acceptable entry start.
  std::optional<std::uint64_t> resync(std::uint64_t p);
  // Ends the scan when the damage just met is bytes moving under it (see end_quietly_when).
  bool ended_by_move();

  UniqueFd fd_;
  std::uint64_t position_ = 0;
  std::uint64_t end_ = 0;
  bool report_errors_ = false;
  bool finished_ = false;
  std::function<bool()> moved_;
};

}  // namespace zelkon::engine

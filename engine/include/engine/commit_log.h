// Commit entries: the entry that closes a commit in the log, and the roll-forward over them
// that finds, behind a header's log end, the commits that reached the disk whole.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/binary_utils.h"
#include "engine/engine_error.h"

namespace zelkon::engine {

// A commit entry has entry type 7. Entries a batch appends carry this bit in their entry
// flags byte: past the last whole commit they were never committed and a rebuild drops them.
inline constexpr std::uint8_t kCommitEntryType = 7;
inline constexpr std::uint8_t kBatchEntryFlag = 0x02;

// A write below the end of the log (a chunk put into a free gap) that a commit makes durable.
struct GapWrite {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t crc = 0;  // CRC-32 of the bytes written
};

// The value of a commit entry.
struct CommitMarker {
  std::uint64_t start = 0;  // where the commit's stretch of the log begins
  std::uint32_t crc = 0;    // CRC-32 of the log from `start` up to this entry
  Bytes head;               // HEAD after the commit
  std::vector<GapWrite> gaps;

  Bytes encode() const;
  static std::optional<CommitMarker> decode(ByteSpan value);
};

// The key of the commit entry of a commit starting at `start`.
Bytes commit_marker_key(std::uint64_t start);

// CRC-32 of [start, end) of the file.
Result<std::uint32_t> crc_of_range(int fd, std::uint64_t start, std::uint64_t end);

struct RollForward {
  std::uint64_t end = 0;      // end of the last whole commit (the start when none)
  std::size_t commits = 0;    // whole commits found
  std::optional<Bytes> head;  // HEAD of the last of them
  // An entry a rebuild would index (neither a commit entry, a void nor a batch entry) lies
  // behind `end`: a single store that no commit closed.
  bool loose_behind = false;
};

// Walks the log from `from` (a header's log end) entry by entry and accepts each commit whose
// commit entry is intact, starts where the walk's commit started, and whose CRCs match the
// log and its gap writes; it stops at the first stretch that is not such a commit.
Result<RollForward> roll_forward(int fd, std::uint64_t from);

}  // namespace zelkon::engine

// The 256-byte database file header, its two copies at 0 and 256, and the two-slot write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/binary_utils.h"
#include "engine/engine_error.h"

namespace zelkon::engine {

inline constexpr std::size_t kFileHeaderSize = 256;
// Copy A at 0, copy B at 256; the key-value block or the log starts behind them.
inline constexpr std::uint64_t kHeaderRegionSize = 512;
inline constexpr std::uint8_t kFileFormatVersion = 3;
// The only algorithm the engine computes: BLAKE3 with 32-byte output.
inline constexpr std::uint16_t kHashBlake3 = 1;

// Digest length H of a hash algorithm id (32 for 1, 2, 4; 64 for 3, 5; 0 when invalid).
std::size_t hash_digest_length(std::uint16_t hash_algorithm);
// Size of an entry header, 31 + H (0 when the id is invalid).
std::uint32_t entry_header_size(std::uint16_t hash_algorithm);

struct FileHeader {
  std::uint8_t format_version = kFileFormatVersion;
  std::uint16_t hash_algorithm = kHashBlake3;
  std::uint64_t generation = 0;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::uint64_t kv_block_offset = 0;
  std::uint64_t kv_block_length = 0;
  std::uint8_t kv_block_version = 1;
  // End of the log this header knows to be committed, where a roll-forward over commit
  // entries starts; 0 in headers of older engines (no roll-forward). Encoding takes
  // `hot_tail_offset` whenever that is set, so the two never disagree on disk.
  std::uint64_t log_end = 0;
  // Where the checkpoint entry of the last checkpoint lies: a void entry ending at `log_end`
  // whose value is the hot tail of the index at that point, kept in the log so that commits
  // appended behind it (which overwrite the hot tail at `hot_tail_offset`) leave it whole.
  // 0 when none (older engines write 0 in these bytes).
  std::uint64_t checkpoint_offset = 0;
  std::vector<std::uint8_t> head_hash;
  std::uint64_t entry_count = 0;
  bool expansion_in_progress = false;
  // The length of the file the last compaction left, from which its growth is measured
  // across opens; 0 when unknown (no compaction ran yet, or an older engine wrote the header).
  std::uint64_t compacted_length = 0;
  // Set only by the header that makes a grown block real: the end of the log entry that
  // straddled the new block end. Its tail behind the block end is not yet a void (voiding it
  // earlier would destroy the original a roll-back needs); until a header with 0 here is
  // durable, an open writes that void before anything reads the log. 0 otherwise (older
  // engines write 0 in these bytes).
  std::uint64_t front_void_end = 0;
  std::uint64_t hot_tail_offset = 0;
  std::uint8_t kv_block_stage = 0;
  std::uint8_t target_stage = 0;
  std::uint8_t database_kind = 0;
  std::vector<std::uint8_t> base_version_hash;
  std::vector<std::uint8_t> target_version_hash;
  // Set by a growth's journal and carried by every header until the growth ends: the end of
  // the room set aside behind the log for the copy, where appends went on. A roll-back whose
  // header names no log end behind the room, and that finds no entry appended there, cuts the
  // file back to that log end, so that a growth cut short keeps no room. 0 otherwise (older
  // engines write 0 in these bytes, and their roll-back keeps the room).
  std::uint64_t growth_room_end = 0;

  // A fresh header: times now, generation 0, zero digests of the algorithm's length. The
  // 64-byte algorithms (3, 5) cannot fit their three digests in 256 bytes and are refused.
  static Result<FileHeader> create_new(std::uint16_t hash_algorithm);

  std::size_t digest_length() const { return hash_digest_length(hash_algorithm); }

  std::array<std::uint8_t, kFileHeaderSize> encode() const;
  static Result<FileHeader> decode(ByteSpan bytes);

  friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

struct HeaderPair {
  FileHeader header;
  std::uint64_t active_slot = 0;  // 0: copy A at offset 0, 1: copy B at offset 256
};

// Reads both copies; the valid copy with the larger generation wins (A on a tie). With no
// valid copy, copy A's error is returned.
Result<HeaderPair> read_header_pair(int fd);

// Creation only: zeroes copy B, writes copy A with generation 1, syncs.
Result<void> write_initial_header(int fd, FileHeader& header);

// Writes the next generation into the inactive slot between two data syncs, so a crash at any
// point leaves the older valid copy in place. `header.generation` is raised even on failure.
Result<void> write_header(int fd, FileHeader& header, std::uint64_t active_slot);
// Writes the next generation into the slot other than `durable_slot` without any sync. Only
// for a header whose log end is already durable: wherever the disk leaves the write (torn,
// old or new), the durable copy or a valid newer one names synced data.
Result<void> write_header_unsynced(int fd, FileHeader& header, std::uint64_t durable_slot);

// Milliseconds since 1970-01-01 UTC from the system clock.
std::uint64_t now_millis();

}  // namespace zelkon::engine

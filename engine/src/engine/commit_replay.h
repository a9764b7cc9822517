// The open's replay of whole commits on top of the last checkpoint: the index entries, deleted
// paths and filled gaps of the commits behind a header's log end, read back from the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "engine/file_header.h"
#include "engine/hot_tail.h"
#include "engine/kv_pages.h"

namespace zelkon::engine {

class DiskKVStore;

struct ReplayedDeletion {
  std::string path;
  std::uint64_t offset = 0;  // of the deletion record
};

// Sets the deleted bit of each key the record deletes whose live entry was written before the
// record: deleted bits live in the index only, and the records in the log bring them back.
void replay_deletion(DiskKVStore& kv, const ReplayedDeletion& deletion);

struct CommitReplay {
  // Index entries in log order (a later one supersedes an earlier one of the same hash).
  std::vector<KvEntry> entries;
  // Deletion records in log order.
  std::vector<ReplayedDeletion> deletions;
  // Chunks the commits wrote into free gaps: (offset, length) taken from the gap list.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> filled_gaps;
};

// The hot tail kept in the checkpoint entry `header` names, when that entry is a whole void
// entry ending at the header's log end whose digest holds and whose value decodes.
std::optional<HotTail> read_checkpoint(int fd, const FileHeader& header, std::size_t digest_length);

// Reads the entries of [from, to), a stretch of whole commits roll_forward() accepted: every
// entry but voids and commit entries is indexed, as are the chunks the commit entries list
// among their gap writes.
Result<CommitReplay> replay_commits(int fd, std::uint64_t from, std::uint64_t to);

}  // namespace zelkon::engine

// The roots a reclamation found in the log, kept beside the database so that a run cut short
// by a restart goes on from where it was instead of reading the whole log again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/binary_utils.h"
#include "engine/digest.h"
#include "engine/disk_kv_store.h"
#include "engine/file_header.h"
#include "engine/reclaim_keys.h"

namespace zelkon::engine {

// The file the roots describe: its inode, its creation time and the place of its index block.
// A compaction (a new file), a growth (which moves the start of the log) or another database
// under the name gives another identity.
struct ReclaimRootsIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t created_at = 0;
  std::uint64_t kv_block_offset = 0;
  std::uint64_t kv_block_length = 0;
  friend bool operator==(const ReclaimRootsIdentity&, const ReclaimRootsIdentity&) = default;
};

// The content the roots were found in: the digest of the last bytes of the log below `end`,
// the end of the last commit when the run began. The identity alone cannot tell the file from
// an older copy of it put back in place (`cp`, `rsync --inplace`, a file restored from a
// snapshot) or from the same file cut below its end and written on: in either, live entries
// the roots do not list lie below their end, and a run taking the roots would drop them. The
// bytes below the end of the last commit are never written again but for chunks in free gaps
// (a commit entry ends there, whose own CRC and HEAD tie it to what it closed); such a rare
// write only makes a run read the roots anew.
struct ReclaimRootsAnchor {
  std::uint64_t end = 0;
  Digest digest{};
  friend bool operator==(const ReclaimRootsAnchor&, const ReclaimRootsAnchor&) = default;
};

// Every entry below `end` that a reclamation read and found to be a root (see entry_role()),
// with its place in the log. Whether an entry is a root follows from its bytes alone, and the
// log below the end of the last commit is never written again (only chunks go into its gaps,
// and chunks are no roots; a growth changes the identity), so a later run takes the roots
// below `end` from here: an entry the index points at there is a root when it is listed at
// that place, and none otherwise.
//
// Beside them, the entries the walks from snapshots reached, listed only once every walk that
// reached them has gone through all they name: a later run marks them walked from the start,
// so that it reads only the trees of snapshots taken since. (HEAD's tree changes with every
// store: a list of it would keep every tree a run met.) An entry whose key is the hash of its
// content (`fixed_content`) names the same entries wherever the index now finds it; any other
// is taken only where it was listed, below the end of the last commit, and is walked again
// when it moved. The snapshots the walks went from are listed too: once one of them is no
// longer where it was listed, the list is not taken at all, since it cannot tell what only
// that snapshot's tree reached.
struct ReclaimRoots {
  // The bits of a listed entry.
  static constexpr std::uint8_t kSnapshot = 1;      // a root, or a walk's start: a snapshot
  static constexpr std::uint8_t kFixedContent = 2;  // walked: its key is its content's hash
  ReclaimRootsIdentity identity;
  ReclaimRootsAnchor anchor;
  std::uint64_t end = 0;  // at most anchor.end
  EntryList roots;        // in log order
  EntryList walked;
};

// `<database>.reclaim-roots`.
std::string reclaim_roots_path(const std::string& database_path);
// The identity of the open file `fd` under `header`'s block.
Result<ReclaimRootsIdentity> reclaim_roots_identity(int fd, std::uint64_t created_at,
                                                    std::uint64_t kv_block_offset,
                                                    std::uint64_t kv_block_length);
// The anchor of the log of `fd` at `end` (see ReclaimRootsAnchor), under the block `header`
// names; an error when the file does not reach `end`.
Result<ReclaimRootsAnchor> reclaim_roots_anchor(int fd, const FileHeader& header,
                                                std::uint64_t end);
// Writes the roots under a temporary name and renames it over the file. Not synced: a file
// the disk lost or half wrote fails its CRC on loading and is ignored.
Result<void> save_reclaim_roots(const std::string& database_path, const ReclaimRoots& roots,
                                std::size_t digest_length);
// The roots kept for `identity`; none when there is no file, it fails its checks, it
// describes another file, or the log of `fd` (whose block `header` names) no longer holds
// the bytes its anchor was taken from.
std::optional<ReclaimRoots> load_reclaim_roots(const std::string& database_path,
                                               const ReclaimRootsIdentity& identity, int fd,
                                               const FileHeader& header, std::size_t digest_length);
void remove_reclaim_roots(const std::string& database_path);
// Removes the kept roots unless their file names `identity` and its anchor holds in the log
// of `fd` (the CRC is left to load_reclaim_roots()), and a temporary file a write of them left.
void remove_reclaim_roots_of_other_files(const std::string& database_path,
                                         const ReclaimRootsIdentity& identity, int fd,
                                         const FileHeader& header);

}  // namespace zelkon::engine

// Reclaiming space: what the database still needs, and the compacted file that replaces it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include "engine/binary_utils.h"
#include "engine/disk_kv_store.h"
#include "engine/engine_error.h"
#include "engine/file_header.h"
#include "engine/log_entry.h"

namespace zelkon::engine {

class StorageEngine;

// What one reclamation found and did. Bytes count whole log entries.
struct ReclaimStats {
  // The old file as it stood at the swap, writes made during the run included: what the
  // new file replaced.
  std::uint64_t file_bytes_before = 0;
  std::uint64_t file_bytes_after = 0;
  std::uint64_t entries_kept = 0;
  std::uint64_t entries_dropped = 0;
  std::uint64_t kept_bytes = 0;
  // Entries that only the trees of snapshots reach (HEAD, path entries and conflict records
  // reach none of them): what the snapshots pin.
  std::uint64_t snapshot_only_entries = 0;
  std::uint64_t snapshot_only_bytes = 0;
  // Live entries of the marked log whose role (root or not) the run read from the log, and
  // those whose role it took from the roots an earlier run left (see reclaim_roots.h): a run
  // cut short by a restart is not done again from the beginning.
  std::uint64_t roles_read = 0;
  std::uint64_t roles_remembered = 0;
  // Entries the walks from the roots read, and those of snapshots' trees taken as walked from
  // an earlier run (not read again).
  std::uint64_t walk_reads = 0;
  std::uint64_t walks_remembered = 0;
  // Entries an earlier run had copied into the new file (see reclaim_target.h) that this run
  // took over as they were, and earlier copies it found stale and voided.
  std::uint64_t entries_taken_over = 0;
  std::uint64_t entries_voided = 0;
  // Entries written while the copy ran, copied by the catch-up, and its rounds.
  std::uint64_t caught_up_entries = 0;
  std::uint64_t catch_up_rounds = 0;
  double seconds = 0;
  // How long tree changes waited: the last catch-up round and the swap.
  double locked_seconds = 0;
};

// The name the compacted file is built under, beside the database, until it replaces it.
std::string reclaim_staging_path(const std::string& database_path);

// Removes what stopped reclamations left beside the database at `database_path` (open as
// `fd`, under `header`) that no later run can go on with: roots kept for another file, or
// half renamed, and a copy whose header no run takes. No run may be going (the caller holds
// the database's lock and has started none).
void remove_unusable_reclaim_leftovers(const std::string& database_path, int fd,
                                       const FileHeader& header);

// The steps of a reclamation:
//   1 the marking is done, 2 the entries are copied (no lock is held: writers go on),
//   3 the catch-up under the tree lock has copied what was written meanwhile, 4 the new file
//   is complete and synced, 5 it has replaced the database (rename), 6 the directory is synced;
//   and 7 a catch-up round is about to read what was appended since the round before (several
//   times a run: the rounds beside the writers hold no lock, the last two the tree lock, and
//   the very last every lock), 8 the live entries whose roles are to be read are listed (no
//   lock is held: writers go on), 9 the rounds did not catch up with the writers and large
//   batches are held back for one more (no lock is held: single stores go on).
// Crash tests: a reclamation ends the process (_exit with kReclaimCrashExitCode) right after
// the numbered step. 0 disables it.
inline constexpr int kReclaimCrashExitCode = 87;
void set_reclaim_crash_point_for_testing(int step);
// Tests: called on the reclamation's thread at every step, before the crash point.
using ReclaimStepHook = std::function<void(int step)>;
void set_reclaim_step_hook_for_testing(ReclaimStepHook hook);
void reclaim_crash_point(int step);

// The set of key hashes the database still needs, filled by a walk from its roots.
using KeySet = std::unordered_set<Bytes, KvHashKey, KvHashEqual>;

// Reads an entry by its key hash; none when the index does not hold it.
using EntryReader = std::function<Result<std::optional<Entry>>(ByteSpan)>;

// Marks `root` and everything it reaches: a directory index (flat, B-tree node or path link)
// reaches its children, a file record its chunks, a snapshot its tree. Entries already in
// `marked` are not walked again, so trees shared between versions are walked once. Adds the
// bytes of every entry newly marked to `bytes`. A key the index does not hold is skipped.
Result<void> mark_reachable(const EntryReader& read, ByteSpan root, std::size_t digest_length,
                            KeySet& marked, std::uint64_t& entries, std::uint64_t& bytes);

// Whether a live index entry is a root of the walk rather than something only a tree
// reaches: entries under a path (file records under their `file_key`, path links), snapshots,
// symbolic links and anything not provably content-addressed. Content-addressed entries
// (chunks, the content and identity copies of file records, directory contents, B-tree
// nodes) are kept only when something reaches them.
enum class EntryRole : std::uint8_t { kRoot, kReachableOnly, kDrop };
EntryRole entry_role(const Entry& entry, std::uint16_t algorithm);

}  // namespace zelkon::engine

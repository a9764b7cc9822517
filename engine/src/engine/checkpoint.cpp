// Checkpoints: the points where the write buffer goes to the index pages and the state of the
// index is kept in the log, behind which commits only append.
#include "engine/deletion_record.h"
#include "engine/digest.h"
#include "engine/log.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kModule = "storage_engine";

// Log appended since the last checkpoint that makes the next commit one: it bounds what an
// open after a kill reads back and checks, whatever the size of the entries.
constexpr std::uint64_t kMaxCheckpointDistance = 64ull << 20;

}  // namespace

bool StorageEngine::checkpoint_due_locked(bool at_commit) const {
  // While a growth holds the pages frozen, a crash rebuilds the index from the log whatever
  // a checkpoint would keep, and the growth's own checkpoint follows: a commit needs only its
  // sync (one that cannot chain from the last commit writes a synced header instead).
  if (kv_->pages_frozen()) return false;
  if (kv_->flush_due() || !tombstones_uncovered_.empty()) return true;
  const FileHeader& h = writer_.header();
  if (writer_.append_offset() > h.log_end &&
      writer_.append_offset() - h.log_end > kMaxCheckpointDistance) {
    return true;
  }
  // A header without a checkpoint entry keeps the index state only in the hot tail at its
  // log end, which this commit's entries overwrote: until a checkpoint, a kill rebuilds.
  return at_commit && h.checkpoint_offset == 0;
}

Result<void> StorageEngine::checkpoint_locked(ByteSpan head, bool keep_entry, bool flush) {
  if (kv_->pages_frozen()) {
    // A growth reads the pages or lays them out anew, and until it ends an open rebuilds the
    // index from the log (the journal rolls the growth back, or the grown block's header names
    // no hot tail). So no hot tail is written: none lies at or behind the log end, which the
    // header names, and the log and HEAD alone are made durable.
    FileHeader header = writer_.header();
    header.head_hash.assign(head.begin(), head.end());
    header.hot_tail_offset = writer_.append_offset();
    header.entry_count = kv_->entry_count();
    kv_->hot_tail_offset = writer_.append_offset();
    return writer_.update_header_synced(header);
  }
  // The pages first (the flush syncs the log before it writes a page): afterwards the buffer
  // holds only entries the pages refused or could not take.
  if (flush) {
    if (auto r = kv_->flush(); !r) return r;
  }
  {
    std::shared_lock voids_guard(voids_lock_);
    kv_->voids.clear();
    for (const auto& v : voids_.largest(kHotTailVoidLimit)) {
      kv_->voids.push_back(HotVoid{v.offset, v.size});
    }
  }
  FileHeader header = writer_.header();
  header.checkpoint_offset = 0;
  if (keep_entry) {
    // The same hot tail inside a void entry: commits appended behind the checkpoint overwrite
    // the hot tail at the log end, not this copy, and an open replays them on top of it.
    const Bytes image = kv_->hot_tail_image();
    auto kept = writer_.append_entry(static_cast<std::uint8_t>(EntryType::kVoid), {}, image, 0, 0);
    if (!kept) return fail(kept.error());
    header.checkpoint_offset = kept->first;
  }
  kv_->hot_tail_offset = writer_.append_offset();
  // A shutdown leaves the file ending at its hot tail; a checkpoint between commits keeps the
  // zeros ahead of the log, which the next commits would otherwise write again. The header
  // write syncs the log and the hot tail before it writes the header: a sync of the hot tail
  // alone would only repeat it, with every store waiting.
  auto tail = keep_entry ? kv_->write_hot_tail_for_commit() : kv_->write_hot_tail_synced(true);
  if (!tail) return tail;
  header.head_hash.assign(head.begin(), head.end());
  header.hot_tail_offset = kv_->hot_tail_offset;
  header.entry_count = kv_->entry_count();
  if (auto r = writer_.update_header_checkpoint(header); !r) return r;
  tombstones_uncovered_.clear();
  deletion_covered_.clear();
  gaps_written_.clear();
  return {};
}

void StorageEngine::note_deletion_record(ByteSpan value) {
  auto record = DeletionRecord::decode(value, 0);
  if (!record) return;
  for (const Digest& key : keys_deleted_by(record->path)) {
    const std::span<const std::uint8_t> hash(key);
    tombstones_uncovered_.erase(Bytes(hash.begin(), hash.end()));
    deletion_covered_.emplace(hash.begin(), hash.end());
  }
}

}  // namespace zelkon::engine

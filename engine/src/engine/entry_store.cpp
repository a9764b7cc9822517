// Storing, reading, tombstoning and listing single entries; transactions; directory cache.
#include <algorithm>

#include "engine/digest.h"
#include "engine/log.h"
#include "engine/storage_engine.h"
#include "engine/storage_engine_internals.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kModule = "storage_engine";

// Gaps are reused only for chunks. A chunk's key is the hash of its content, so every copy of
// a key carries the same bytes and the order of copies in the log does not matter. Any other
// entry written into an earlier gap would sit before older copies of its key, and the index
// rebuild (which keeps the last copy in log order) would roll the key back to an old value.
bool may_reuse_gap(std::uint8_t entry_type) {
  return entry_type == static_cast<std::uint8_t>(EntryType::kChunk);
}

}  // namespace

Result<std::uint64_t> StorageEngine::store_entry(std::uint8_t entry_type, ByteSpan key,
                                                 ByteSpan value, std::uint8_t flags,
                                                 std::uint8_t compression) {
  std::optional<std::uint8_t> target;
  std::uint64_t offset = 0;
  {
    std::unique_lock writer_guard(writer_lock_);
    std::lock_guard kv_guard(kv_lock_);
    if (auto r = refuse_after_failed_sync(); !r) return fail(r.error());
    const Published before = published_locked();
    if (key.size() > kMaxEntryPart) {
      return fail(EngineError::invalid_input(
          fmt::format("key length {} exceeds maximum {} bytes", key.size(), kMaxEntryPart)));
    }
    if (value.size() > kMaxEntryPart) {
      return fail(EngineError::invalid_input(
          fmt::format("value length {} exceeds maximum {} bytes", value.size(), kMaxEntryPart)));
    }
    const std::uint32_t total =
        writer_.header_size() + static_cast<std::uint32_t>(key.size() + value.size());
    std::optional<Void> gap;
    // A reclamation copies the log below its end as it found it, and a growth copies its
    // start with no lock held: nothing is written there meanwhile.
    if (may_reuse_gap(entry_type) && !reclaiming_.load() && !growing_.load()) {
      std::unique_lock voids_guard(voids_lock_);
      // A commit entry behind the last checkpoint checks the bytes of its gap writes: what is
      // left of a gap written since then waits for the next checkpoint before it is written
      // again, or the replay of that commit would find its gap changed and stop there.
      gap = gaps_written_.empty() ? voids_.take(total)
                                  : voids_.take_unless(total, [this](const Void& g) {
                                      return gap_written_since_checkpoint(g.offset, g.size);
                                    });
    }
    std::uint32_t length = 0;
    if (gap) {
      auto written =
          writer_.write_entry_at(gap->offset, entry_type, key, value, flags, compression);
      if (!written) return fail(written.error());
      offset = gap->offset;
      length = *written;
      gaps_written_.emplace(gap->offset, gap->offset + gap->size);
      // The rest of the gap gets a void entry of its own, so that the log stays a walk of
      // whole entries and a rebuild's scan sees free space there, not the tail of an old entry.
      if (const std::uint32_t rest = gap->size - length; rest >= writer_.header_size()) {
        if (auto v = writer_.write_void(offset + length, rest); !v) return fail(v.error());
      }
      // The hot tail's list must no longer offer the gap before any hot tail is written.
      std::shared_lock voids_guard(voids_lock_);
      kv_->voids.clear();
      for (const auto& v : voids_.largest(kHotTailVoidLimit)) {
        kv_->voids.push_back(HotVoid{v.offset, v.size});
      }
    } else {
      auto appended = writer_.append_entry(entry_type, key, value, flags, compression);
      if (!appended) return fail(appended.error());
      offset = appended->first;
      length = appended->second;
    }
    kv_->hot_tail_offset = std::max(kv_->hot_tail_offset, writer_.append_offset());
    KvEntry entry{Bytes(key.begin(), key.end()), offset, length, entry_type_code(entry_type)};
    if (auto r = kv_->insert(std::move(entry)); !r) return fail(r.error());
    snapshot_keys_.note(entry_type_code(entry_type), key);
    if (entry_type == static_cast<std::uint8_t>(EntryType::kDeletionRecord)) {
      note_deletion_record(value);
    }
    auto checkpointed = checkpoint_if_due_locked();
    if (auto r = stop_if_sync_failed(before); !r) return fail(r.error());
    if (!checkpointed) return fail(checkpointed.error());
    EngineCounters::set(counters_.load()->write_buffer_len, kv_->write_buffer_len());
    target = std::exchange(kv_->pending_target_stage, std::nullopt);
  }
  expand_after_store(target);
  return offset;
}

bool StorageEngine::gap_written_since_checkpoint(std::uint64_t offset, std::uint32_t size) const {
  // The ranges do not overlap one another: the first one starting before the end is the only
  // candidate.
  auto it = gaps_written_.lower_bound(offset + size);
  if (it == gaps_written_.begin()) return false;
  --it;
  return it->second > offset;
}

Result<std::uint64_t> StorageEngine::store_entry_flagged(std::uint8_t entry_type, ByteSpan key,
                                                         ByteSpan value, std::uint8_t kv_flags) {
  std::unique_lock writer_guard(writer_lock_);
  std::lock_guard kv_guard(kv_lock_);
  if (auto r = refuse_after_failed_sync(); !r) return fail(r.error());
  const Published before = published_locked();
  auto appended = writer_.append_entry(entry_type, key, value, 0, 0);
  if (!appended) return fail(appended.error());
  kv_->hot_tail_offset = std::max(kv_->hot_tail_offset, writer_.append_offset());
  KvEntry entry{Bytes(key.begin(), key.end()), appended->first, appended->second, kv_flags};
  if (auto r = kv_->insert(std::move(entry)); !r) return fail(r.error());
  snapshot_keys_.note(kv_flags, key);
  auto checkpointed = checkpoint_if_due_locked();
  if (auto r = stop_if_sync_failed(before); !r) return fail(r.error());
  if (!checkpointed) return fail(checkpointed.error());
  EngineCounters::set(counters_.load()->write_buffer_len, kv_->write_buffer_len());
  return appended->first;
}

void StorageEngine::expand_after_store(std::optional<std::uint8_t> target, bool wait) {
  if (!target) return;
  if (tree_mutex_.held_by_this_thread()) {
    std::uint8_t asked = put_off_growth_.load();
    while (asked < *target && !put_off_growth_.compare_exchange_weak(asked, *target)) {
    }
    return;
  }
  if (auto r = grow_block(*target, wait); !r) {
    log(LogLevel::kError, kModule, "Online KV expansion failed: {}. Will retry on next overflow.",
        r.error().display());
  }
}

void StorageEngine::run_put_off_growth() {
  // Waits for a growth under way: the one put off may be for a larger stage.
  if (const std::uint8_t stage = put_off_growth_.exchange(0); stage != 0) {
    expand_after_store(stage, true);
  }
}

Result<void> StorageEngine::mark_deleted(ByteSpan hash) { return mark_deleted_as(hash, true); }

Result<void> StorageEngine::mark_deleted_for_commit(ByteSpan hash) {
  std::lock_guard kv_guard(kv_lock_);
  if (auto r = refuse_after_failed_sync(); !r) return r;
  if (!kv_->lookup_for_write(hash)) {
    return fail(EngineError::not_found(fmt::format("Entry not found for hash: {}", to_hex(hash))));
  }
  // Set by the commit, after any checkpoint it takes before its entries: a checkpoint taken
  // now would make the mark durable ahead of the deletion record that brings it back.
  marks_for_commit_.emplace_back(hash.begin(), hash.end());
  return {};
}

void StorageEngine::apply_marks_for_commit() {
  for (const Bytes& hash : std::exchange(marks_for_commit_, {})) {
    if (auto r = mark_deleted_locked(hash, false); !r) {
      log(LogLevel::kWarn, kModule, "A delete's mark found no entry: {}", r.error().display());
    }
  }
}

void StorageEngine::publish_index() {
  std::lock_guard kv_guard(kv_lock_);
  // The operation ended without its commit: its marks were never set.
  marks_for_commit_.clear();
  // After a failed sync readers keep what they were given back.
  if (!write_failed_.load()) kv_->publish_snapshot();
}

Result<void> StorageEngine::mark_deleted_as(ByteSpan hash, bool publish) {
  std::lock_guard kv_guard(kv_lock_);
  if (auto r = refuse_after_failed_sync(); !r) return r;
  return mark_deleted_locked(hash, publish);
}

Result<void> StorageEngine::mark_deleted_locked(ByteSpan hash, bool publish) {
  if (!kv_->set_flags(hash, kKvDeletedFlag, publish)) {
    return fail(EngineError::not_found(fmt::format("Entry not found for hash: {}", to_hex(hash))));
  }
  snapshot_keys_.forget(hash);
  if (!deletion_covered_.contains(hash)) tombstones_uncovered_.emplace(hash.begin(), hash.end());
  if (reclaiming_.load()) deleted_while_reclaiming_.emplace_back(hash.begin(), hash.end());
  return {};
}

Result<std::optional<Entry>> StorageEngine::read_by_hash(ByteSpan hash, bool include_deleted,
                                                         bool verify, bool log_failure) const {
  // The snapshot is loaded under the writer lock: a growth of the index block moves log data
  // while it holds that lock exclusively, so a snapshot taken before it would point at bytes
  // that the block now covers.
  // A change holds the writer lock mostly for its sync, which takes long when the disk is
  // busy (a compaction writing its file beside): a read of an entry already on the disk does
  // not wait for it.
  std::shared_lock writer_guard(writer_lock_, std::try_to_lock);
  if (!writer_guard.owns_lock()) {
    if (auto entry = read_beside_writer(hash, include_deleted, verify)) {
      return std::optional<Entry>(std::move(*entry));
    }
    writer_guard.lock();
  }
  auto snap = snapshot();
  if (!snap) return std::optional<Entry>{};
  auto located = snap->locate(hash, include_deleted, writer_.log_map());
  if (!located) return fail(located.error());
  std::optional<KvPage::Location> found = *located;
  if (!found) return std::optional<Entry>{};
  auto entry = writer_.read_entry(found->offset, verify, found->length);
  if (entry && !std::equal(entry->key.begin(), entry->key.end(), hash.begin(), hash.end())) {
    // A stale or damaged index entry must never hand out another entry's value.
    entry = fail(EngineError::corrupt_entry(
        found->offset,
        fmt::format("entry at offset {} does not carry the key {}", found->offset, to_hex(hash))));
  }
  if (!entry) {
    if (log_failure) {
      log(LogLevel::kDebug, kModule,
          "get_entry: read failed at KV offset (offset={}, hash={}, type_flags={}, "
          "kv_block_end={})",
          found->offset, to_hex(hash.first(std::min<std::size_t>(8, hash.size()))), found->flags,
          0);
    }
    return fail(entry.error());
  }
  return std::optional<Entry>(std::move(*entry));
}

std::optional<Entry> StorageEngine::read_beside_writer(ByteSpan hash, bool include_deleted,
                                                       bool verify) const {
  const std::uint64_t changes = layout_changes_.load(std::memory_order_acquire);
  if ((changes & 1) != 0) return std::nullopt;
  const std::shared_ptr<const ReadPath> path = read_path_.load();
  auto snap = snapshot();
  if (!path || !snap) return std::nullopt;
  auto located = snap->locate(hash, include_deleted);
  // None found is answered under the lock: a delete marks the index before its sync ends.
  if (!located || !*located) return std::nullopt;
  const KvPage::Location at = **located;
  const std::uint32_t header_size = entry_header_size(hash_algorithm_);
  if (header_size == 0 || at.length < header_size ||
      at.offset + at.length > path->synced_end->load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  Bytes bytes(at.length);
  if (!pread_exact(path->fd.get(), bytes.data(), bytes.size(), at.offset)) return std::nullopt;
  std::size_t cursor = 0;
  auto header = EntryHeader::decode(bytes, cursor);
  if (!header || cursor != header_size || header->total_length != at.length ||
      std::uint64_t{header->key_length} + header->value_length > at.length - header_size) {
    return std::nullopt;
  }
  const auto key_at = bytes.begin() + header_size;
  const auto value_at = key_at + header->key_length;
  if (!std::equal(key_at, value_at, hash.begin(), hash.end())) return std::nullopt;
  const std::uint32_t value_length = header->value_length;
  Entry entry{std::move(*header), Bytes(key_at, value_at),
              Bytes(value_at, value_at + value_length)};
  if (verify && !verify_entry_hash(entry.header, entry.key, entry.value)) return std::nullopt;
  // The bytes read must be those the index loaded with them describes.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (layout_changes_.load(std::memory_order_relaxed) != changes) return std::nullopt;
  return entry;
}

// Every read by hash verifies the digest: a damaged entry is reported, never handed out.
Result<std::optional<Entry>> StorageEngine::get_entry(ByteSpan hash) const {
  return read_by_hash(hash, false, true, true);
}
Result<std::optional<Entry>> StorageEngine::get_entry_value(ByteSpan hash) const {
  return read_by_hash(hash, false, true, false);
}
Result<std::optional<Entry>> StorageEngine::get_entry_value_including_deleted(ByteSpan hash) const {
  return read_by_hash(hash, true, true, false);
}
Result<std::optional<Entry>> StorageEngine::read_entry_including_deleted(ByteSpan hash) const {
  return read_by_hash(hash, true, true, false);
}

bool StorageEngine::has_entry(ByteSpan hash) const {
  auto snap = snapshot();
  return snap && snap->get(hash).has_value();
}

bool StorageEngine::is_entry_deleted(ByteSpan hash) const {
  auto snap = snapshot();
  if (!snap) return false;
  auto found = snap->get_including_deleted(hash);
  return found && found->deleted();
}

Result<std::vector<std::pair<Bytes, Bytes>>> StorageEngine::entries_by_type(
    std::uint8_t type_code) const {
  std::vector<std::pair<Bytes, Bytes>> out;
  std::shared_lock writer_guard(writer_lock_);  // see read_by_hash
  auto snap = snapshot();
  if (!snap) return out;
  std::vector<KvEntry> entries;
  // After a failed sync readers were given back an older index, which the noted keys may no
  // longer describe: the pages are scanned instead.
  if (type_code == kKvSnapshotTypeCode && !write_failed_.load()) {
    for (Bytes& key : snapshot_keys_.keys()) {
      auto found = snap->locate(key, false);
      if (!found) {
        log(LogLevel::kWarn, kModule, "Skipping snapshot {} during entries_by_type: {}",
            to_hex(key), found.error().display());
        continue;
      }
      // A key whose entry has left the index, or was replaced by another kind, is not listed.
      if (!*found || ((*found)->flags & kKvTypeMask) != type_code) continue;
      entries.push_back(
          KvEntry{std::move(key), (*found)->offset, (*found)->length, (*found)->flags});
    }
  } else {
    entries = snap->hashes_of_type(type_code);
  }
  for (const auto& e : entries) {
    auto entry = writer_.read_entry(e.offset, true, e.length);
    if (entry && entry->key != e.hash) {
      entry = fail(EngineError::corrupt_entry(
          e.offset,
          fmt::format("entry at offset {} does not carry the key {}", e.offset, to_hex(e.hash))));
    }
    if (!entry) {
      log(LogLevel::kWarn, kModule,
          "Skipping corrupt entry at offset {} during entries_by_type: {}", e.offset,
          entry.error().display());
      continue;
    }
    out.emplace_back(e.hash, std::move(entry->value));
  }
  return out;
}

void StorageEngine::begin_transaction() {
  std::lock_guard kv_guard(kv_lock_);
  kv_->transaction_depth += 1;
}

void StorageEngine::flush_hot_buffer() {
  std::unique_lock writer_guard(writer_lock_);
  std::lock_guard kv_guard(kv_lock_);
  const std::uint32_t before = kv_->transaction_depth;
  kv_->transaction_depth = before > 0 ? before - 1 : 0;
  // A deleted bit that no deletion record brings back lives only in the index: the
  // operation's end makes it durable.
  if (before <= 1 && !tombstones_uncovered_.empty() && !batch_open_ && !write_failed_.load()) {
    const Published published = published_locked();
    auto r = checkpoint_locked(writer_.header().head_hash, true);
    (void)stop_if_sync_failed(published);
    if (!r) {
      log(LogLevel::kWarn, kModule, "Failed to write a checkpoint after transaction: {}",
          r.error().display());
    }
  }
}

Result<void> StorageEngine::checkpoint_if_due_locked() {
  // Single stores are not part of a commit: a full buffer is flushed at once, unless a batch
  // waits for its commit (whose checkpoint then flushes it).
  if (batch_open_ || !checkpoint_due_locked(false)) return {};
  return checkpoint_locked(writer_.header().head_hash, true);
}

std::optional<Bytes> StorageEngine::dir_cache_get(ByteSpan key) const {
  std::shared_lock guard(dir_cache_lock_);
  auto it = dir_cache_.find(key);
  if (it == dir_cache_.end()) return std::nullopt;
  return it->second;
}

void StorageEngine::dir_cache_put(Bytes key, Bytes value) {
  std::unique_lock guard(dir_cache_lock_);
  dir_cache_.insert_or_assign(std::move(key), std::move(value));
}

}  // namespace zelkon::engine

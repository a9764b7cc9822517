// The online growth of the key-value block: moving the log out of the larger block's way.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "engine/deletion_record.h"
#include "engine/digest.h"
#include "engine/kv_expand.h"
#include "engine/kv_stages.h"
#include "engine/log.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kModule = "storage_engine";
// Keys longer than this are no index keys; such an entry is never the index's target.
constexpr std::uint32_t kMaxIndexKey = 1024;
constexpr std::size_t kMagicSearchChunk = 65536;

std::atomic<int> crash_step{0};

// The entry header in the fixed bytes read at `pos` when it is readable and its entry lies
// wholly before `log_end`.
std::optional<EntryHeader> entry_header_in(const std::uint8_t* fixed, std::uint64_t pos,
                                           std::uint64_t log_end) {
  auto header = EntryHeader::decode_fixed(ByteSpan(fixed, kEntryFixedSize));
  if (!header) return std::nullopt;
  const std::uint64_t header_size = header->header_size();
  const std::uint64_t total = header->total_length;
  if (header_size == 0 || total < header_size || total > log_end - pos ||
      std::uint64_t{header->key_length} + header->value_length > total - header_size) {
    return std::nullopt;
  }
  return *header;
}

// The same, read from the file.
std::optional<EntryHeader> entry_header_at(int fd, std::uint64_t pos, std::uint64_t log_end) {
  std::uint8_t fixed[kEntryFixedSize];
  if (pos >= log_end || !pread_exact(fd, fixed, sizeof fixed, pos)) return std::nullopt;
  return entry_header_in(fixed, pos, log_end);
}

// The first offset in (pos, log_end) that starts a readable entry header, or log_end.
std::uint64_t next_entry_header(int fd, std::uint64_t pos, std::uint64_t log_end) {
  std::vector<std::uint8_t> buf;
  for (std::uint64_t at = pos + 1; at < log_end; at += kMagicSearchChunk) {
    const std::uint64_t n = std::min<std::uint64_t>(kMagicSearchChunk + 3, log_end - at);
    buf.assign(n, 0);
    const ssize_t got = ::pread(fd, buf.data(), n, static_cast<off_t>(at));
    if (got < 4) return log_end;
    for (std::uint64_t i = 0; i + 4 <= static_cast<std::uint64_t>(got) && i < kMagicSearchChunk;
         ++i) {
      if (load_u32_le(&buf[i]) == kEntryMagic && entry_header_at(fd, at + i, log_end)) {
        return at + i;
      }
    }
  }
  return log_end;
}

// Reads the zone front to back through one window of the file, so that walking it costs a
// read per window instead of two per entry.
class ZoneReader {
 public:
  static constexpr std::size_t kWindow = 1 << 20;

  ZoneReader(int fd, std::uint64_t log_end) : fd_(fd), log_end_(log_end) {}

  // The `length` bytes at `pos`, valid until the next call; null when the file does not hold
  // them before the log end or they do not fit the window.
  const std::uint8_t* at(std::uint64_t pos, std::size_t length) {
    if (length > kWindow || pos >= log_end_ || length > log_end_ - pos) return nullptr;
    if (pos < start_ || pos + length > start_ + bytes_.size()) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, log_end_ - pos));
      bytes_.resize(want);
      const ssize_t got = ::pread(fd_, bytes_.data(), want, static_cast<off_t>(pos));
      bytes_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      start_ = pos;
      if (bytes_.size() < length) return nullptr;
    }
    return bytes_.data() + (pos - start_);
  }

 private:
  int fd_;
  std::uint64_t log_end_;
  std::uint64_t start_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// Index entries naming offsets in [start, stop) (deleted ones included), sorted by offset: one
// streamed pass over the pages instead of a lookup by key for every entry of the zone, whose
// page reads would fill the map of the whole old block.
std::vector<std::pair<std::uint64_t, std::uint8_t>> indexed_offsets(const KvSnapshot& index,
                                                                    std::uint64_t start,
                                                                    std::uint64_t stop) {
  std::vector<std::pair<std::uint64_t, std::uint8_t>> offsets;
  index.for_each_location_including_deleted([&](const KvPage::Location& at) {
    if (at.offset >= start && at.offset < stop) offsets.emplace_back(at.offset, at.flags);
    return true;
  });
  std::sort(offsets.begin(), offsets.end());
  return offsets;
}

// Whether a deletion record may move behind the log's end: a rebuild replays it against every
// entry of its path before it, so it must not land behind a live entry of that path written
// after it (a store of the path again), which it would then delete.
bool deletion_may_move(const KvSnapshot& index, const std::uint8_t* entry,
                       const EntryHeader& header, std::uint64_t pos) {
  const std::uint64_t value_at = std::uint64_t{header.header_size()} + header.key_length;
  auto record =
      DeletionRecord::decode(ByteSpan(entry + value_at, header.value_length), header.entry_version);
  if (!record) return true;  // deletes nothing on a rebuild either
  for (const Digest& key : keys_deleted_by(record->path)) {
    const auto live = index.get(std::span<const std::uint8_t>(key));
    if (live && live->offset > pos) return false;
  }
  return true;
}

// Walks the log from the old block end to the first entry boundary at or behind the new block
// end (or the end of the log) and returns its stretches; `zone_end` is where the walk stopped.
// The zone's copy lands behind every later entry, where a rebuild from the log takes it for
// the last word on its key, so only what is the last word now is copied: live entries the
// index points at, and deletion records that delete no later entry. Superseded versions,
// deleted entries (whose deletion record may lie before the copy) and deletion records a
// later store of their path overrides become voids. The bytes between readable entries hold
// none. An entry counts as pointed at when an index entry names its offset (a damaged index
// entry naming it under another key keeps its bytes: copied, never made a void).
std::vector<KvZoneEntry> walk_zone(int fd, const KvSnapshot& index, std::uint64_t start,
                                   std::uint64_t stop, std::uint64_t log_end,
                                   std::uint64_t& zone_end) {
  const auto indexed = indexed_offsets(index, start, stop);
  std::vector<KvZoneEntry> zone;
  ZoneReader reader(fd, log_end);
  std::uint64_t pos = start;
  while (pos < stop && pos < log_end) {
    std::optional<EntryHeader> header;
    if (const std::uint8_t* fixed = reader.at(pos, kEntryFixedSize)) {
      header = entry_header_in(fixed, pos, log_end);
    } else {
      header = entry_header_at(fd, pos, log_end);
    }
    if (!header) {
      const std::uint64_t next = next_entry_header(fd, pos, log_end);
      zone.push_back({pos, next - pos, KvZoneEntry::Kind::kDamaged});
      pos = next;
      continue;
    }
    bool keep = false;
    if (header->key_length <= kMaxIndexKey) {
      auto it = std::lower_bound(indexed.begin(), indexed.end(),
                                 std::pair<std::uint64_t, std::uint8_t>{pos, 0});
      keep = it != indexed.end() && it->first == pos && (it->second & kKvDeletedFlag) == 0;
    }
    if (keep && header->entry_type == static_cast<std::uint8_t>(EntryType::kDeletionRecord)) {
      const std::uint8_t* whole = reader.at(pos, header->total_length);
      Bytes read_back;
      if (whole == nullptr) {
        read_back.resize(header->total_length);
        if (pread_exact(fd, read_back.data(), read_back.size(), pos)) whole = read_back.data();
      }
      // An unreadable record is copied as it is: it deletes nothing a rebuild would keep.
      if (whole != nullptr) keep = deletion_may_move(index, whole, *header, pos);
    }
    zone.push_back({pos, header->total_length,
                    keep ? KvZoneEntry::Kind::kIndexed : KvZoneEntry::Kind::kSuperseded});
    pos += header->total_length;
  }
  zone_end = pos;
  return zone;
}

}  // namespace

void set_growth_crash_point_for_testing(int step) { crash_step.store(step); }

void growth_crash_point(int step) {
  if (crash_step.load() == step) ::_exit(kGrowthCrashExitCode);
}

Result<void> StorageEngine::expand_kv_online(std::uint8_t target_stage) {
  // Both locks are held for the whole growth: nothing is written, read through the writer or
  // indexed meanwhile. Readers of the index keep the old snapshot until the new one is swapped
  // in; a reader must load its snapshot while holding the writer lock to never read an offset
  // that the growth has moved.
  auto grow = [&]() -> Result<void> {
    std::unique_lock writer_guard(writer_lock_);
    std::lock_guard kv_guard(kv_lock_);
    if (auto r = refuse_after_failed_sync(); !r) return r;
    const Published before = published_locked();
    auto grown = grow_locked(target_stage);
    if (auto r = stop_if_sync_failed(before); !r) return r;
    return grown;
  };
  auto grown = grow();
  // The void map moved with the data; the counters and the hot-tail list follow it.
  if (grown) publish_void_state();
  return grown;
}

Result<void> StorageEngine::grow_locked(std::uint8_t target_stage) {
  DiskKVStore& store = *kv_;
  if (target_stage <= store.stage() || target_stage > kMaxKvStage) {
    store.pending_target_stage.reset();
    return {};
  }
  // Log entries move from here on: a reclamation running beside it starts again.
  kv_growths_.fetch_add(1);
  const std::uint64_t hs = writer_.header_size();
  const std::uint64_t stage_size = kv_stage_size(target_stage);
  const FileHeader start_header = writer_.header();
  const std::uint64_t kv_offset = start_header.kv_block_offset;
  const int fd = writer_.fd();

  KvGrowthPlan plan;
  plan.old_end = kv_offset + start_header.kv_block_length;
  // The block takes the stage's full size, as at creation and in an index rebuild: a block
  // cut to whole pages here would be widened to the full size by the next rebuild, which
  // would then lose the entries at the start of the log.
  plan.new_end = kv_offset + stage_size;
  plan.log_end = writer_.append_offset();
  std::vector<KvZoneEntry> zone =
      walk_zone(fd, *store.snapshot(), plan.old_end, plan.new_end, plan.log_end, plan.zone_end);
  // Behind the log, or, when the whole log lies inside the new block, right behind the block.
  plan.destination = std::max(plan.log_end, plan.new_end);
  plan.shift = plan.destination - plan.old_end;
  plan.new_hot_tail_offset = plan.destination + (plan.zone_end - plan.old_end);
  const std::uint64_t zone_size = plan.zone_end - plan.old_end;
  log(LogLevel::kInfo, kModule,
      "Online KV expansion: relocating {} bytes of WAL data (growth_zone_size={}, old_kv_end={}, "
      "new_kv_end={}, hot_tail_offset={})",
      zone_size, zone_size, plan.old_end, plan.new_end, plan.log_end);

  // Journal: from here until the final header, an open rolls the growth back. The journal also
  // commits the log up to its end, so the rollback keeps every entry written so far.
  FileHeader journal = writer_.header();
  journal.expansion_in_progress = true;
  journal.target_stage = target_stage;
  journal.hot_tail_offset = plan.log_end;
  if (auto w = writer_.update_header_synced(journal); !w) return w;
  growth_crash_point(1);

  // Once copying starts, a failure must not let later appends overwrite the copies: an open
  // rolls the growth back and then needs them, and the index is rebuilt from the log.
  struct KeepCopies {
    AppendWriter& writer;
    DiskKVStore& store;
    std::uint64_t end;
    bool armed = true;
    ~KeepCopies() {
      if (!armed) return;
      writer.set_append_offset(std::max(writer.append_offset(), end));
      store.hot_tail_offset = std::max(store.hot_tail_offset, end);
      store.mark_needs_rebuild();
    }
  } keep_copies{writer_, store, plan.new_hot_tail_offset};

  // Copy the indexed entries of the zone behind the log; superseded ones become voids there.
  std::uint64_t run_start = plan.old_end;
  std::uint64_t cursor = plan.old_end;
  auto copy_run = [&]() -> Result<void> {
    if (cursor > run_start) {
      if (auto c = writer_.copy_range(run_start, run_start + plan.shift, cursor - run_start); !c) {
        return c;
      }
    }
    return {};
  };
  // Index entries still naming a zone entry that becomes a void (a deletion record a later
  // store overrides) leave the index with it.
  std::vector<std::uint64_t> voided;
  for (const KvZoneEntry& e : zone) {
    if (e.kind == KvZoneEntry::Kind::kSuperseded) {
      voided.push_back(e.offset);
      if (auto c = copy_run(); !c) return c;
      if (auto v = writer_.write_void(e.offset + plan.shift, static_cast<std::uint32_t>(e.length));
          !v) {
        return v;
      }
      run_start = e.offset + e.length;
    }
    cursor = e.offset + e.length;
  }
  if (auto c = copy_run(); !c) return c;
  // Not needed past the copy, and the placing of every entry below is the growth's peak.
  std::vector<KvZoneEntry>().swap(zone);
  if (auto len = file_length(fd); !len) {
    return fail(len.error());
  } else if (*len < plan.new_hot_tail_offset) {
    if (auto t = truncate_fd(fd, plan.new_hot_tail_offset); !t) return t;
  }
  if (auto s = writer_.sync(); !s) return s;
  growth_crash_point(2);

  // Only now is the log in front of the zone's end overwritten: every entry there has a copy.
  const auto [gap_start, gap_end] = plan.front_gap();
  if (gap_end - gap_start >= hs) {
    if (auto v =
            writer_.write_void_synced(gap_start, static_cast<std::uint32_t>(gap_end - gap_start));
        !v) {
      return v;
    }
  }
  growth_crash_point(3);

  // The final header: from here an open sees the new block. Its pages are not trusted until
  // the hot tail exists at the new place (written last by the store), so a crash before that
  // rebuilds the index from the log that now starts at the new end.
  FileHeader grown = writer_.header();
  grown.kv_block_length = stage_size;
  grown.kv_block_stage = target_stage;
  grown.expansion_in_progress = false;
  grown.target_stage = 0;
  grown.hot_tail_offset = plan.new_hot_tail_offset;
  if (auto w = writer_.update_header_synced(grown); !w) return w;
  writer_.set_append_offset(plan.new_hot_tail_offset);
  growth_crash_point(4);

  // Recorded gaps follow the data, and none may point into the new block.
  store.voids = relocate_voids(store.voids, kv_offset, plan);
  {
    std::unique_lock voids_guard(voids_lock_);
    std::vector<HotVoid> gaps;
    for (const Void& v : voids_.pairs()) gaps.push_back({v.offset, v.size});
    VoidMap relocated(hash_algorithm_);
    for (const HotVoid& v : relocate_voids(gaps, kv_offset, plan))
      relocated.insert(v.offset, v.size);
    voids_ = std::move(relocated);
  }

  keep_copies.armed = false;
  if (auto f = store.finalize_expansion(target_stage, plan.old_end, plan.zone_end, plan.shift,
                                        plan.new_hot_tail_offset, voided);
      !f) {
    return f;
  }
  grown = writer_.header();
  grown.hot_tail_offset = plan.new_hot_tail_offset;
  if (auto w = writer_.update_header_synced(grown); !w) return w;
  if (auto s = writer_.sync(); !s) return s;
  log(LogLevel::kInfo, kModule, "Online KV block expansion complete");
  return {};
}

}  // namespace zelkon::engine

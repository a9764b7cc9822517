// The online growth of the key-value block: moving the log out of the larger block's way.
#include <fcntl.h>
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
#include "engine/storage_engine_internals.h"
#include "engine/writeback_pacer.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kModule = "storage_engine";
// Keys longer than this are no index keys; such an entry is never the index's target.
constexpr std::uint32_t kMaxIndexKey = 1024;
constexpr std::size_t kMagicSearchChunk = 65536;

std::atomic<int> crash_step{0};
std::mutex hook_lock;
GrowthStepHook step_hook;  // guarded by hook_lock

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

// Every live entry of `index` but those at the sorted offsets `voided`, moved by `shift`: the
// index once the block is swapped. Streamed from the pages, as indexed_offsets().
std::shared_ptr<const KvRun> live_entries_moved(const KvSnapshot& index, const KvOffsetShift& shift,
                                                std::span<const std::uint64_t> voided) {
  // The builder lives only while it builds: its buffers, as large as the run, are freed before
  // the pages are filled, which is the peak of a growth's memory.
  KvRun::Builder collect;
  collect.reserve(index.entry_count(),
                  index.entry_count() * kv_digest_length(index.hash_algorithm()));
  index.for_each_live_entry([&](std::span<const std::uint8_t> hash, const KvPage::Location& at) {
    if (!std::binary_search(voided.begin(), voided.end(), at.offset)) {
      collect.add(hash, {shift.apply(at.offset), at.length, at.flags});
    }
    return true;
  });
  return collect.build();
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

// Lays out the log from `pos` to the first entry boundary at or behind `stop` (or to
// `log_end`) as stretches, appended to `zone`; `pos` ends where the walk stopped. Readable
// entries come out as kIndexed until classify_zone() has looked them up; entries whose key is
// too long for an index key are never the index's target and come out as kSuperseded. The
// bytes between readable entries hold none and come out as kDamaged.
void lay_out_zone(int fd, std::uint64_t& pos, std::uint64_t stop, std::uint64_t log_end,
                  std::vector<KvZoneEntry>& zone) {
  ZoneReader reader(fd, log_end);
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
    zone.push_back({pos, header->total_length,
                    header->key_length <= kMaxIndexKey ? KvZoneEntry::Kind::kIndexed
                                                       : KvZoneEntry::Kind::kSuperseded,
                    header->entry_type});
    pos += header->total_length;
  }
}

// The zone's copy lands behind every entry written before the growth began, where a rebuild
// from the log takes it for the last word on its key, so only what is the last word is copied:
// live entries the index points at, and deletion records that delete no later entry.
// Superseded versions, deleted entries (whose deletion record may lie before the copy) and
// deletion records a later store of their path overrides become voids. An entry counts as
// pointed at when an index entry names its offset (a damaged index entry naming it under
// another key keeps its bytes: copied, never made a void). `index` may be newer than the
// start of the growth: what was written since lies behind the copy, so a key it finds
// superseded or deleted meanwhile is left out of the copy as rightly as one the growth found.
void classify_zone(int fd, const KvSnapshot& index,
                   const std::vector<std::pair<std::uint64_t, std::uint8_t>>& indexed,
                   std::uint64_t log_end, std::vector<KvZoneEntry>& zone) {
  for (KvZoneEntry& e : zone) {
    if (e.kind != KvZoneEntry::Kind::kIndexed) continue;
    auto it = std::lower_bound(indexed.begin(), indexed.end(),
                               std::pair<std::uint64_t, std::uint8_t>{e.offset, 0});
    bool keep = it != indexed.end() && it->first == e.offset && (it->second & kKvDeletedFlag) == 0;
    if (keep && e.entry_type == static_cast<std::uint8_t>(EntryType::kDeletionRecord)) {
      Bytes whole(e.length);
      // An unreadable record is copied as it is: it deletes nothing a rebuild would keep.
      if (pread_exact(fd, whole.data(), whole.size(), e.offset)) {
        if (auto header = entry_header_in(whole.data(), e.offset, log_end)) {
          keep = deletion_may_move(index, whole.data(), *header, e.offset);
        }
      }
    }
    if (!keep) e.kind = KvZoneEntry::Kind::kSuperseded;
  }
}

// The bytes of a void entry of `size` bytes (at least an entry header): written by the copy,
// which runs beside the appends and so does not go through the writer.
Result<Bytes> void_entry(std::uint16_t hash_algorithm, std::uint32_t size) {
  EntryHeader h;
  h.hash_algorithm = hash_algorithm;
  const std::uint32_t header_size = h.header_size();
  if (header_size == 0 || size < header_size) {
    return fail(EngineError::corrupt_entry(
        0, fmt::format("Void size {} is smaller than minimum entry size {}", size, header_size)));
  }
  Bytes zeros(size - header_size, 0);
  auto digest = entry_hash(static_cast<std::uint8_t>(EntryType::kVoid), {}, zeros, hash_algorithm);
  if (!digest) return fail(digest.error());
  h.hash = std::move(*digest);
  h.timestamp = now_millis();
  h.value_length = static_cast<std::uint32_t>(zeros.size());
  h.total_length = size;
  h.entry_type = static_cast<std::uint8_t>(EntryType::kVoid);
  Bytes bytes = h.encode();
  bytes.insert(bytes.end(), zeros.begin(), zeros.end());
  return bytes;
}

// Copies the zone to `plan.destination` through its own handle `fd`: runs of entries kept as
// they are, a void of the same size for each entry left out. The caller syncs.
Result<void> copy_zone(int fd, std::uint16_t hash_algorithm, const KvGrowthPlan& plan,
                       const std::vector<KvZoneEntry>& zone) {
  Bytes buffer;
  WritebackPacer writeback;
  auto copy = [&](std::uint64_t from, std::uint64_t to) -> Result<void> {
    while (from < to) {
      const std::uint64_t n = std::min<std::uint64_t>(to - from, AppendWriter::kCopyChunk);
      buffer.resize(n);
      if (auto r = pread_exact(fd, buffer.data(), n, from); !r) return r;
      if (auto r = pwrite_all(fd, buffer.data(), n, from + plan.shift); !r) return r;
      writeback.wrote(fd, from + plan.shift, n);
      from += n;
    }
    return {};
  };
  std::uint64_t run_start = plan.old_end;
  for (const KvZoneEntry& e : zone) {
    if (e.kind != KvZoneEntry::Kind::kSuperseded) continue;
    if (auto c = copy(run_start, e.offset); !c) return c;
    auto bytes = void_entry(hash_algorithm, static_cast<std::uint32_t>(e.length));
    if (!bytes) return fail(bytes.error());
    if (auto w = pwrite_all(fd, bytes->data(), bytes->size(), e.offset + plan.shift); !w) return w;
    writeback.wrote(fd, e.offset + plan.shift, bytes->size());
    run_start = e.offset + e.length;
  }
  return copy(run_start, plan.zone_end);
}

}  // namespace

void set_growth_crash_point_for_testing(int step) { crash_step.store(step); }

void set_growth_step_hook_for_testing(GrowthStepHook hook) {
  std::lock_guard guard(hook_lock);
  step_hook = std::move(hook);
}

void growth_crash_point(int step) {
  GrowthStepHook hook;
  {
    std::lock_guard guard(hook_lock);
    hook = step_hook;
  }
  if (hook) hook(step);
  if (crash_step.load() == step) ::_exit(kGrowthCrashExitCode);
}

// A growth runs in four parts. The first, under both locks, writes the journal, finds the
// zone, sets aside the room behind the log its copy goes to and freezes the pages: appends go
// on behind that room, so whatever is written while the copy runs lies behind the copy in log
// order (a rebuild takes it for the newer word) and no commit's CRC covers the room, and no
// flush writes a page until the growth ends. The second, under no lock, decides what of the
// zone is copied, copies it and gathers the index from the frozen pages: nothing writes into
// the zone meanwhile (gaps are not reused while a growth runs), and readers go on reading it
// where it is. The third, under both locks, swaps the block: the final header, the front void,
// and the index in memory, moved entries at their copies. The fourth lays out and syncs the new
// pages under no lock while stores buffer their entries and readers search memory, and then,
// under both locks, gives readers the pages and writes a checkpoint. So stores and reads wait
// for a few syncs of the first, third and last parts only, not for the copy or the pages.
Result<void> StorageEngine::expand_kv_online(std::uint8_t target_stage) {
  return grow_block(target_stage, true);
}

Result<void> StorageEngine::grow_block(std::uint8_t target_stage, bool wait) {
  // One growth at a time. A store whose entries a page refused while one runs leaves them
  // buffered for it instead of waiting for its copy.
  std::unique_lock one_at_a_time(growth_mutex_, std::defer_lock);
  if (wait) {
    one_at_a_time.lock();
  } else if (!one_at_a_time.try_lock()) {
    return {};
  }
  // Clears growing_ when the growth ends, however it ends (not under kv_lock_), and thaws the
  // pages when it ends before the block was swapped (after that, a failure leaves them frozen
  // until the database is opened again: they may be half laid out).
  struct Growing {
    explicit Growing(StorageEngine& e) : engine(e) {}
    Growing(const Growing&) = delete;
    Growing& operator=(const Growing&) = delete;
    ~Growing() {
      std::lock_guard kv_guard(engine.kv_lock_);
      if (thaw) engine.kv_->thaw_pages();
      engine.growing_.store(false);
    }
    StorageEngine& engine;
    bool thaw = true;
  };
  std::optional<Growing> growing;
  KvGrowthPlan plan;
  std::vector<KvZoneEntry> zone;
  UniqueFd copy_fd;
  std::uint64_t walked = 0;
  {
    std::shared_lock writer_guard(writer_lock_);
    std::lock_guard kv_guard(kv_lock_);
    if (auto r = refuse_after_failed_sync(); !r) return r;
    if (target_stage <= kv_->stage() || target_stage > kMaxKvStage) {
      kv_->pending_target_stage.reset();
      return {};
    }
    auto fd = open_fd(path_.c_str(), O_RDWR);
    if (!fd) return fail(fd.error());
    copy_fd = UniqueFd(*fd);
    // From here on nothing is written into the log below its end: the zone is walked and
    // copied with no lock held.
    growing_.store(true);
    growing.emplace(*this);
    const FileHeader& h = writer_.header();
    plan.old_end = h.kv_block_offset + h.kv_block_length;
    // The block takes the stage's full size, as at creation and in an index rebuild: a block
    // cut to whole pages here would be widened to the full size by the next rebuild, which
    // would then lose the entries at the start of the log.
    plan.new_end = h.kv_block_offset + kv_stage_size(target_stage);
    plan.log_end = writer_.append_offset();
  }
  // The zone as far as the log reached a moment ago; the first part walks on over what was
  // appended since, when the zone reaches that far.
  walked = plan.old_end;
  lay_out_zone(copy_fd.get(), walked, plan.new_end, plan.log_end, zone);
  std::shared_ptr<const KvSnapshot> index;
  {
    std::unique_lock writer_guard(writer_lock_);
    std::lock_guard kv_guard(kv_lock_);
    if (auto r = refuse_after_failed_sync(); !r) return r;
    const Published before = published_locked();
    auto begun = begin_growth_locked(target_stage, plan, zone, walked);
    if (auto r = stop_if_sync_failed(before); !r) return r;
    if (!begun) return begun;
    // The index as it stands once the pages are frozen: its pages stay as they are until the
    // block is swapped, so they are streamed with no lock held.
    kv_->freeze_pages();
    index = kv_->snapshot();
  }
  growth_crash_point(1);

  // The copy, with no lock held.
  const std::uint64_t failures_before_copy = sync_failures_on_this_thread();
  const KvOffsetShift shift{plan.old_end, plan.zone_end, plan.shift};
  std::vector<std::uint64_t> voided;
  auto copied = [&]() -> Result<void> {
    classify_zone(copy_fd.get(), *index, indexed_offsets(*index, plan.old_end, plan.zone_end),
                  plan.log_end, zone);
    for (const KvZoneEntry& e : zone) {
      if (e.kind == KvZoneEntry::Kind::kSuperseded) voided.push_back(e.offset);
    }
    if (auto c = copy_zone(copy_fd.get(), hash_algorithm_, plan, zone); !c) return c;
    return sync_beside_changes(copy_fd.get());
  }();
  std::vector<KvZoneEntry>().swap(zone);
  // Every live entry the frozen pages and the write buffer then held, at the place it has once
  // the block is swapped. Changes made since are buffered, and the swap lays the buffer over it.
  std::shared_ptr<const KvRun> live;
  if (copied) {
    growth_crash_point(2);
    live = live_entries_moved(*index, shift, voided);
  }
  index.reset();

  std::unique_ptr<KvLayoutJob> job;
  {
    std::unique_lock writer_guard(writer_lock_);
    std::lock_guard kv_guard(kv_lock_);
    Published before = published_locked();
    if (!copied) {
      // The room set aside stays: appends go on behind it, and the journal, which every later
      // header carries, makes the next open roll the growth back and rebuild the index.
      kv_->mark_needs_rebuild();
      before.sync_failures = failures_before_copy;
      if (auto r = stop_if_sync_failed(before); !r) return r;
      return copied;
    }
    if (auto r = refuse_after_failed_sync(); !r) {
      kv_->mark_needs_rebuild();
      return r;
    }
    auto swapped = swap_block_locked(target_stage, plan, voided, std::move(live));
    if (swapped) {
      job = std::move(*swapped);
      growing->thaw = false;
    }
    if (auto r = stop_if_sync_failed(before); !r) return r;
    if (!swapped) return fail(swapped.error());
  }
  // The void map moved with the data; the counters and the hot-tail list follow it.
  publish_void_state();
  growth_crash_point(5);

  // The new pages, with no lock held: nothing else writes or reads them until they are
  // installed.
  const std::uint64_t failures_before_layout = sync_failures_on_this_thread();
  auto written = job->write();
  if (written) written = sync_beside_changes(job->fd);
  if (written) growth_crash_point(6);
  {
    std::unique_lock writer_guard(writer_lock_);
    std::lock_guard kv_guard(kv_lock_);
    Published before = published_locked();
    if (!written) {
      // The index stays in memory and the pages frozen; the next open rebuilds the index.
      before.sync_failures = failures_before_layout;
      if (auto r = stop_if_sync_failed(before); !r) return r;
      return written;
    }
    if (auto r = refuse_after_failed_sync(); !r) return r;
    auto installed = install_layout_locked(*job);
    if (auto r = stop_if_sync_failed(before); !r) return r;
    if (!installed) return installed;
  }
  growth_crash_point(7);
  log(LogLevel::kInfo, kModule, "Online KV block expansion complete");
  return {};
}

Result<void> StorageEngine::begin_growth_locked(std::uint8_t target_stage, KvGrowthPlan& plan,
                                                std::vector<KvZoneEntry>& zone,
                                                std::uint64_t walked) {
  // Log entries move from here on: a reclamation running beside it starts again.
  kv_growths_.fetch_add(1);
  const int fd = writer_.fd();
  // The walk before stopped at the log end of its moment: the zone goes on over what was
  // appended since, up to the entry that straddles the new end.
  const std::uint64_t walked_to = plan.log_end;
  plan.log_end = writer_.append_offset();
  if (walked == walked_to) lay_out_zone(fd, walked, plan.new_end, plan.log_end, zone);
  plan.zone_end = walked;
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
  // Where appends go on: a roll-back that finds nothing appended there and no header naming
  // anything behind the room gives the room back (see kv_expand()).
  journal.growth_room_end = plan.new_hot_tail_offset;
  if (auto w = writer_.update_header_synced(journal); !w) return w;
  // The room for the copy holds nothing else: what lay behind the log (the hot tail, the
  // zeros ahead of it, the bytes of a commit that never completed) is cut away, so that a
  // rebuild scanning a copy cut short by a crash finds zeros there and never an old entry.
  if (auto t = truncate_fd(fd, plan.log_end); !t) return t;
  // Appends go on behind the room. The next commit cannot extend the chain of commit entries
  // over the room (its appends do not run on from the commit point): it is a checkpoint, whose
  // synced header carries the journal on.
  writer_.set_append_offset(plan.new_hot_tail_offset);
  kv_->hot_tail_offset = std::max(kv_->hot_tail_offset, plan.new_hot_tail_offset);
  return {};
}

Result<std::unique_ptr<KvLayoutJob>> StorageEngine::swap_block_locked(
    std::uint8_t target_stage, const KvGrowthPlan& plan, std::span<const std::uint64_t> voided,
    std::shared_ptr<const KvRun> live) {
  DiskKVStore& store = *kv_;
  const std::uint64_t hs = writer_.header_size();
  const std::uint64_t kv_offset = writer_.header().kv_block_offset;
  // Log entries move now: a reclamation that began during the copy starts again, and a read
  // beside this change that loaded the index before it is done again under the lock.
  kv_growths_.fetch_add(1);
  const LayoutChange moving(layout_changes_);

  // A failure from here on must not let later appends overwrite the copies: an open rolls the
  // growth back and then needs them, and the index is rebuilt from the log.
  struct NeedsRebuild {
    DiskKVStore& store;
    bool armed = true;
    ~NeedsRebuild() {
      if (armed) store.mark_needs_rebuild();
    }
  } needs_rebuild{store};

  // The final header: from here an open sees the new block. Its pages are not trusted until a
  // checkpoint names a hot tail beside them (none lies at or behind the log end: the frozen
  // pages wrote none since the journal), so a crash before that rebuilds the index from the
  // log that now starts at the new end. The log runs on behind the copy with what was
  // written during it.
  const std::uint64_t log_end = writer_.append_offset();
  const auto [gap_start, gap_end] = plan.front_gap();
  const bool front_void = gap_end - gap_start >= hs;
  FileHeader grown = writer_.header();
  grown.kv_block_length = kv_stage_size(target_stage);
  grown.kv_block_stage = target_stage;
  grown.expansion_in_progress = false;
  grown.target_stage = 0;
  grown.growth_room_end = 0;
  grown.hot_tail_offset = log_end;
  // The tail of the entry that straddles the new end becomes a void only behind this header:
  // until it is durable an open rolls the growth back, and then needs that entry whole (its
  // copy may be a void, as for a deletion record that a later store overrode: the record
  // still deletes the older entries in front of it). The header names the void, so that an
  // open after a crash before it is written writes it (see FileHeader::front_void_end).
  grown.front_void_end = front_void ? gap_end : 0;
  if (auto w = writer_.update_header_synced(grown); !w) return fail(w.error());
  writer_.set_append_offset(log_end);
  growth_crash_point(3);

  // No reader reads the log in front of the zone's end any more (readers wait for the writer
  // lock, and are given the copies below); a free gap is reused only once the header below
  // no longer names the void, which an open would write over the chunk.
  if (front_void) {
    if (auto v = writer_.write_void(gap_start, static_cast<std::uint32_t>(gap_end - gap_start));
        !v) {
      return fail(v.error());
    }
    FileHeader voided_header = writer_.header();
    voided_header.front_void_end = 0;
    if (auto w = writer_.update_header_synced(voided_header); !w) return fail(w.error());
  }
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

  needs_rebuild.armed = false;
  return store.begin_layout(target_stage, std::move(live),
                            KvOffsetShift{plan.old_end, plan.zone_end, plan.shift}, voided,
                            log_end);
}

Result<void> StorageEngine::install_layout_locked(KvLayoutJob& job) {
  kv_->end_layout(job);
  // The index beside the new pages is kept at once, unless a batch waits for its commit (no
  // checkpoint may name it first): that commit then writes the checkpoint. The entries buffered
  // meanwhile go to the hot tail; the pages take them at the next flush.
  if (batch_open_) return {};
  return checkpoint_locked(writer_.header().head_hash, true, false);
}

}  // namespace zelkon::engine

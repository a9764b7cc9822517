// Reclamation by compaction: the entries still needed are copied into a new file, which
// replaces the database by a rename, and the open handle moves over to it.
//
// Why a new file rather than reusing gaps in place: an index rebuilt from the log takes the
// last copy of a key in log order, so only chunks may be written into earlier gaps (see
// FORMAT.md); every other entry is appended, and the free space in front of them could never
// shrink the file. A compacted file holds each needed entry once, in the old log order, with
// an index of exactly those entries; until the rename the database is not touched, and the
// rename is atomic, so a crash at any step leaves either the old file or the complete new one.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "engine/digest.h"
#include "engine/directory_index.h"
#include "engine/kv_stages.h"
#include "engine/log.h"
#include "engine/reclaim.h"
#include "engine/storage_engine.h"
#include "engine/sync_api.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kModule = "reclaim";
// Entries are read under the shared writer lock in slices of this many, so that commits get
// the lock between slices.
constexpr std::size_t kReadSlice = 256;
// Copied entries are gathered into writes of about this size.
constexpr std::size_t kWriteBuffer = 4 << 20;

std::atomic<int> crash_step{0};

std::optional<Bytes> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// The keys conflict records name: both versions of every conflict stay readable.
std::vector<Bytes> conflict_keys(const StorageEngine& engine) {
  std::vector<Bytes> keys;
  auto values = sync_api::load_conflict_values(engine);
  if (!values) return keys;
  for (const auto& value : *values) {
    auto record = conflict_record_from_json(value);
    if (!record) continue;
    for (const auto* version : {&record->winner, &record->loser}) {
      if (auto key = decode_hex(version->hash)) keys.push_back(std::move(*key));
    }
  }
  return keys;
}

// Appends whole entries to the new file in large writes.
class EntryCopier {
 public:
  EntryCopier(int fd, std::uint64_t start) : fd_(fd), end_(start), pending_at_(start) {}

  // Where the entry will lie.
  Result<std::uint64_t> add(ByteSpan bytes) {
    if (pending_.size() + bytes.size() > kWriteBuffer) {
      if (auto r = flush(); !r) return fail(r.error());
    }
    const std::uint64_t at = end_;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    end_ += bytes.size();
    return at;
  }
  Result<void> flush() {
    if (pending_.empty()) return {};
    if (auto w = pwrite_all(fd_, pending_.data(), pending_.size(), pending_at_); !w) return w;
    pending_at_ = end_;
    pending_.clear();
    return {};
  }
  std::uint64_t end() const { return end_; }

 private:
  int fd_;
  std::uint64_t end_;
  std::uint64_t pending_at_;
  Bytes pending_;
};

// The whole entry at `offset` as stored, when it is `length` bytes long and carries `key`.
Result<Bytes> read_raw_entry(int fd, std::uint64_t offset, std::uint32_t length, ByteSpan key,
                             std::uint32_t header_size) {
  Bytes bytes(length);
  if (auto r = pread_exact(fd, bytes.data(), bytes.size(), offset); !r) return fail(r.error());
  if (length < header_size + key.size() || load_u32_le(bytes.data()) != kEntryMagic ||
      load_u32_le(bytes.data() + 27) != length || load_u32_le(bytes.data() + 11) != key.size() ||
      !std::equal(key.begin(), key.end(), bytes.begin() + header_size)) {
    return fail(EngineError::corrupt_entry(
        offset, fmt::format("entry at offset {} does not carry the key {}", offset, to_hex(key))));
  }
  return bytes;
}

}  // namespace

std::string reclaim_staging_path(const std::string& database_path) {
  return database_path + ".reclaim";
}

void set_reclaim_crash_point_for_testing(int step) { crash_step.store(step); }

void reclaim_crash_point(int step) {
  if (crash_step.load() == step) ::_exit(kReclaimCrashExitCode);
}

bool StorageEngine::reclaim_due(std::uint64_t minimum_bytes, double growth_factor) const {
  std::uint64_t length = 0;
  {
    std::shared_lock guard(writer_lock_);
    length = writer_.append_offset();
  }
  const auto base = static_cast<double>(size_after_reclaim_.load());
  return length >= minimum_bytes && static_cast<double>(length) >= base * growth_factor;
}

Result<ReclaimStats> StorageEngine::reclaim_space() {
  std::lock_guard one_at_a_time(reclaim_mutex_);
  const auto started = std::chrono::steady_clock::now();
  // Tree changes wait until the new file is in place: the trees the walk marks stay the
  // trees of the database. Entries stored meanwhile (chunks of stores that have not reached
  // their tree change yet, snapshots) are appended and copied at the end.
  TreeLock tree(tree_mutex_);
  ReclaimStats stats;
  const std::uint32_t header_size = entry_header_size(hash_algorithm_);
  const std::size_t h = hash_digest_length(hash_algorithm_);

  // While it runs, nothing is written into the log below its current end: gaps are not
  // reused and the index block does not grow (which moves log entries).
  {
    std::lock_guard kv_guard(kv_lock_);
    reclaiming_.store(true);
    deleted_while_reclaiming_.clear();
  }
  struct Done {
    StorageEngine& engine;
    ~Done() {
      std::lock_guard kv_guard(engine.kv_lock_);
      engine.reclaiming_.store(false);
      engine.deleted_while_reclaiming_.clear();
    }
  } done{*this};

  std::uint64_t log_end = 0;
  FileHeader old_header;
  std::shared_ptr<const KvSnapshot> before;
  {
    std::shared_lock writer_guard(writer_lock_);
    log_end = writer_.append_offset();
    old_header = writer_.header();
    before = snapshot();
    auto length = file_length(writer_.fd());
    if (!length) return fail(length.error());
    stats.file_bytes_before = *length;
  }
  std::vector<KvEntry> live = before ? before->all_entries() : std::vector<KvEntry>{};
  std::sort(live.begin(), live.end(),
            [](const KvEntry& a, const KvEntry& b) { return a.offset < b.offset; });

  // What each live entry is: a root, something a root must reach, or nothing worth keeping.
  std::vector<EntryRole> roles(live.size(), EntryRole::kDrop);
  std::vector<Bytes> roots;
  std::vector<Bytes> snapshots;
  for (std::size_t first = 0; first < live.size(); first += kReadSlice) {
    std::shared_lock writer_guard(writer_lock_);
    for (std::size_t i = first; i < std::min(live.size(), first + kReadSlice); ++i) {
      const KvEntry& e = live[i];
      auto entry = writer_.read_entry(e.offset, false, e.length);
      if (!entry || entry->key != e.hash) {
        log(LogLevel::kWarn, kModule, "Dropping unreadable entry {} at offset {}", to_hex(e.hash),
            e.offset);
        continue;
      }
      roles[i] = entry_role(*entry, hash_algorithm_);
      if (roles[i] != EntryRole::kRoot) continue;
      if (entry->header.entry_type == static_cast<std::uint8_t>(EntryType::kSnapshot)) {
        snapshots.push_back(e.hash);
      } else {
        roots.push_back(e.hash);
      }
    }
  }

  KeySet marked;
  EntryReader reader = [this](ByteSpan key) { return get_entry_value(key); };
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  if (!old_header.head_hash.empty() &&
      std::any_of(old_header.head_hash.begin(), old_header.head_hash.end(),
                  [](std::uint8_t b) { return b != 0; })) {
    roots.push_back(old_header.head_hash);
  }
  for (Bytes& key : conflict_keys(*this)) roots.push_back(std::move(key));
  for (const Bytes& root : roots) {
    if (auto r = mark_reachable(reader, root, h, marked, entries, bytes); !r)
      return fail(r.error());
  }
  const std::uint64_t primary_entries = entries;
  const std::uint64_t primary_bytes = bytes;
  for (const Bytes& root : snapshots) {
    if (auto r = mark_reachable(reader, root, h, marked, entries, bytes); !r)
      return fail(r.error());
  }
  // The snapshot entries themselves are roots, not what they pin.
  stats.snapshot_only_entries = entries - primary_entries - snapshots.size();
  stats.snapshot_only_bytes = bytes - primary_bytes;
  for (const Bytes& s : snapshots) {
    if (auto found = before->get(s)) stats.snapshot_only_bytes -= found->length;
  }
  reclaim_crash_point(1);

  // The new file: header copies, an index block sized for the entries kept, the log.
  const std::string staging = reclaim_staging_path(path_);
  ::unlink(staging.c_str());
  auto new_writer = AppendWriter::create(staging);
  if (!new_writer) return fail(new_writer.error());
  struct RemoveStaging {
    std::string path;
    bool armed = true;
    ~RemoveStaging() {
      if (armed) ::unlink(path.c_str());
    }
  } remove_staging{staging};
  std::uint64_t keep_count = 0;
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (roles[i] == EntryRole::kRoot || marked.contains(live[i].hash)) ++keep_count;
  }
  const std::uint8_t stage = stage_for_entry_count(2 * keep_count, h);
  const std::uint64_t block_end = kHeaderRegionSize + kv_stage_size(stage);
  auto kv_fd = open_fd(staging.c_str(), O_RDWR);
  if (!kv_fd) return fail(kv_fd.error());
  auto new_kv =
      DiskKVStore::create(UniqueFd(*kv_fd), hash_algorithm_, kHeaderRegionSize, block_end, stage);
  if (!new_kv) return fail(new_kv.error());

  KvEntryMap placed;
  EntryCopier copier(new_writer->fd(), block_end);
  auto keep = [&](const KvEntry& e, ByteSpan raw) -> Result<void> {
    auto at = copier.add(raw);
    if (!at) return fail(at.error());
    placed.insert_or_assign(e.hash, KvEntry{e.hash, *at, e.length,
                                            static_cast<std::uint8_t>(e.flags & ~kKvDeletedFlag)});
    stats.kept_bytes += e.length;
    return {};
  };
  for (std::size_t first = 0; first < live.size(); first += kReadSlice) {
    std::shared_lock writer_guard(writer_lock_);
    for (std::size_t i = first; i < std::min(live.size(), first + kReadSlice); ++i) {
      const KvEntry& e = live[i];
      if (roles[i] != EntryRole::kRoot && !marked.contains(e.hash)) continue;
      auto raw = read_raw_entry(writer_.fd(), e.offset, e.length, e.hash, header_size);
      if (!raw) {
        if (raw.error().kind() == EngineErrorKind::IoError) return fail(raw.error());
        log(LogLevel::kWarn, kModule, "Dropping unreadable entry {}: {}", to_hex(e.hash),
            raw.error().display());
        continue;
      }
      if (auto r = keep(e, *raw); !r) return fail(r.error());
    }
  }
  live.clear();
  roles.clear();
  marked.clear();
  reclaim_crash_point(2);

  // The end: nothing is written while the last entries are copied and the file is swapped.
  Result<void> dir_synced;
  auto finish = [&]() -> Result<void> {
    std::unique_lock writer_guard(writer_lock_);
    std::lock_guard kv_guard(kv_lock_);
    const std::uint64_t final_end = writer_.append_offset();
    auto now = snapshot();
    if (final_end > log_end) {
      // Entries appended meanwhile are kept when the index still points at them.
      auto fd = open_fd(path_.c_str(), O_RDONLY);
      if (!fd) return fail(fd.error());
      EntryScanner scan = EntryScanner::over_range(UniqueFd(*fd), log_end, final_end, false);
      for (;;) {
        ScanItem item = scan.next();
        if (std::holds_alternative<std::monostate>(item)) break;
        auto* entry = std::get_if<ScannedEntry>(&item);
        if (entry == nullptr) continue;
        auto located = now->locate(entry->key, false);
        if (!located) return fail(located.error());
        const std::optional<KvPage::Location>& found = *located;
        if (!found || found->offset != entry->offset) continue;
        auto raw = read_raw_entry(writer_.fd(), entry->offset, entry->header.total_length,
                                  entry->key, header_size);
        if (!raw) return fail(raw.error());
        if (auto r = keep(KvEntry{entry->key, entry->offset, found->length, found->flags}, *raw);
            !r)
          return fail(r.error());
      }
    }
    // Keys deleted meanwhile leave the index; a void over their copy keeps a rebuild of the new
    // file from finding them again.
    for (const Bytes& key : deleted_while_reclaiming_) {
      if (now->get(key)) continue;
      auto it = placed.find(key);
      if (it == placed.end()) continue;
      if (auto r = copier.flush(); !r) return fail(r.error());
      if (auto v = new_writer->write_void(it->second.offset, it->second.length); !v) {
        return fail(v.error());
      }
      stats.kept_bytes -= it->second.length;
      placed.erase(it);
    }
    if (auto r = copier.flush(); !r) return fail(r.error());
    const std::uint64_t new_end = copier.end();

    std::vector<KvBulkItem> items;
    items.reserve(placed.size());
    for (auto& [hash, e] : placed) items.push_back(std::move(e));
    stats.entries_kept = items.size();
    stats.entries_dropped = (before ? before->entry_count() : 0) > items.size()
                                ? before->entry_count() - items.size()
                                : 0;
    DiskKVStore& kv = **new_kv;
    kv.hot_tail_offset = new_end;
    kv.entry_count = items.size();
    if (auto r = kv.place_in_zeroed_pages(std::move(items)); !r) return fail(r.error());
    kv.reload_all_pages();
    if (auto r = kv.write_hot_tail_for_commit(); !r) return fail(r.error());
    FileHeader header = new_writer->header();
    header.created_at = old_header.created_at;
    header.updated_at = writer_.header().updated_at;
    header.head_hash = writer_.header().head_hash;
    header.kv_block_offset = kHeaderRegionSize;
    header.kv_block_length = kv_stage_size(stage);
    header.kv_block_stage = stage;
    header.hot_tail_offset = new_end;
    header.entry_count = stats.entries_kept;
    // The header write syncs the file first: the entries, pages and hot tail are durable before
    // a header names them.
    if (auto r = new_writer->update_header(header); !r) return fail(r.error());
    reclaim_crash_point(3);

    auto new_lock = DatabaseLock::acquire(staging);
    if (!new_lock) return fail(new_lock.error());
    if (auto r = replace_name(staging, path_); !r) return fail(r.error());
    remove_staging.armed = false;
    reclaim_crash_point(4);
    // Commits after this one go to the new file, so its name must be durable before any of
    // them is reported; the handle moves over even when the sync fails, since the name already
    // leads to the new file.
    dir_synced = fsync_parent_directory(path_);
    reclaim_crash_point(5);

    auto reopened = AppendWriter::open(path_);
    if (!reopened) {
      // The database is the new file, but this handle cannot reach it: nothing more may be
      // written through the old one, whose name is gone.
      kv_->mark_needs_rebuild();
      return fail(reopened.error());
    }
    reopened->set_append_offset(new_end);
    kv.transaction_depth = kv_->transaction_depth;
    kv_->clear_write_buffer();
    kv.use_snapshot_cell(snapshot_cell_);
    kv_ = std::move(*new_kv);
    writer_ = std::move(*reopened);
    file_lock_ = std::move(*new_lock);
    {
      std::unique_lock voids_guard(voids_lock_);
      voids_ = VoidMap(hash_algorithm_);
      kv_->voids.clear();
    }
    reclaim_generation_.fetch_add(1);
    stats.file_bytes_after = file_length(writer_.fd()).value_or(new_end);
    size_after_reclaim_.store(new_end);
    return {};
  };
  if (auto r = finish(); !r) return fail(r.error());
  publish_void_state();
  stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log(LogLevel::kInfo, kModule,
      "Reclaimed space: {} bytes -> {} bytes, {} entries kept, {} dropped, snapshots alone pin "
      "{} entries ({} bytes), {:.2f}s",
      stats.file_bytes_before, stats.file_bytes_after, stats.entries_kept, stats.entries_dropped,
      stats.snapshot_only_entries, stats.snapshot_only_bytes, stats.seconds);
  if (!dir_synced) return fail(dir_synced.error());
  return stats;
}

}  // namespace zelkon::engine

// Dirty startup: rebuilding the key-value index from a full log scan and recovering free gaps.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "engine/commit_log.h"
#include "engine/commit_replay.h"
#include "engine/deletion_record.h"
#include "engine/digest.h"
#include "engine/kv_stages.h"
#include "engine/log.h"
#include "engine/mem_profile.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kModule = "storage_engine";

struct ScanRecord {
  Bytes key;
  std::uint64_t offset = 0;
  std::uint32_t value_length = 0;
  std::uint8_t type_code = 0;
  std::uint32_t total_length = 0;
};

// An entry the rebuild leaves out of the index and turns into a void: a batch entry behind
// the last whole commit.
struct Dropped {
  std::uint64_t offset = 0;
  std::uint32_t total_length = 0;
};

}  // namespace

Result<void> StorageEngine::rebuild_kv() {
  GcMemProfileScope profile("rebuild_kv", std::chrono::milliseconds(50));
  log(LogLevel::kInfo, kModule, "Rebuilding KV index from append log...");
  const auto started = std::chrono::steady_clock::now();

  std::vector<ScanRecord> records;
  std::vector<ReplayedDeletion> deletions;
  std::vector<Dropped> dropped;
  std::uint64_t append_offset = 0;
  FileHeader header;
  {
    std::shared_lock writer_guard(writer_lock_);
    append_offset = writer_.append_offset();
    header = writer_.header();
    log(LogLevel::kDebug, kModule,
        "rebuild_kv: scanning WAL to EOF (dirty recovery) (writer_offset={}, file_path={})",
        append_offset, path_);
    auto drain = [&](EntryScanner& scanner) {
      while (true) {
        ScanItem item = scanner.next();
        if (std::holds_alternative<std::monostate>(item)) break;
        if (auto* error = std::get_if<EngineError>(&item)) {
          log(LogLevel::kWarn, kModule, "Skipping corrupt entry during KV rebuild: {}",
              error->display());
          continue;
        }
        auto& entry = std::get<ScannedEntry>(item);
        // Commit entries close commits; they hold no data the index finds.
        if (entry.header.entry_type == kCommitEntryType) continue;
        if ((entry.header.flags & kBatchEntryFlag) != 0 && uncommitted_from_ &&
            entry.offset >= *uncommitted_from_) {
          dropped.push_back(Dropped{entry.offset, entry.header.total_length});
          continue;
        }
        if (entry.header.entry_type == static_cast<std::uint8_t>(EntryType::kDeletionRecord)) {
          // Deletions live only as index tombstones; the records in the log bring them back.
          auto record = DeletionRecord::decode(entry.value, entry.header.entry_version);
          if (record) deletions.push_back(ReplayedDeletion{std::move(record->path), entry.offset});
        }
        records.push_back(ScanRecord{std::move(entry.key), entry.offset, entry.header.value_length,
                                     entry_type_code(entry.header.entry_type),
                                     entry.header.total_length});
      }
    };
    auto fd = open_fd(path_.c_str(), O_RDONLY);
    if (!fd) return fail(fd.error());
    auto scanner = EntryScanner::create(UniqueFd(*fd), true, true);
    if (!scanner) return fail(scanner.error());
    drain(*scanner);
    if (header.kv_block_offset > kHeaderRegionSize) {
      // A block placed behind a legacy log has later entries behind it; the scan above ends
      // at the block, so those are scanned too, or a rebuild would drop them from the index.
      auto more = open_fd(path_.c_str(), O_RDONLY);
      if (!more) return fail(more.error());
      UniqueFd tail_fd(*more);
      auto length = file_length(tail_fd.get());
      if (!length) return fail(length.error());
      const std::uint64_t after = header.kv_block_offset + header.kv_block_length;
      if (after < *length) {
        EntryScanner behind = EntryScanner::over_range(std::move(tail_fd), after, *length, true);
        drain(behind);
      }
    }
  }
  log(LogLevel::kDebug, kModule, "rebuild_kv: WAL scan complete (scanned_entries={})",
      records.size());

  const std::uint16_t algorithm = header.hash_algorithm;
  const std::size_t digest = hash_digest_length(algorithm);
  std::uint64_t wal_end = append_offset;
  for (const auto& r : records) wal_end = std::max(wal_end, r.offset + r.total_length);

  std::uint8_t stage = 0;
  std::uint64_t kv_offset = 0, block_size = 0, hot_offset = 0;
  std::uint64_t block_length = 0;  // what the header will record as the block's length
  if (header.kv_block_offset != 0) {
    kv_offset = header.kv_block_offset;
    stage = header.kv_block_stage;
    if (kv_offset == kHeaderRegionSize) {
      // The scan took the log to start at offset + kv_block_length. The new block's pages
      // must end there, or creating them would zero log entries the scan just indexed (a
      // header whose stage is ahead of its length, as a growth can leave it).
      const std::uint64_t page = kv_page_size(digest);
      auto pages_bytes = [&](std::uint8_t s) { return kv_stage_size(s) - kv_stage_size(s) % page; };
      while (stage > 0 && pages_bytes(stage) > header.kv_block_length) --stage;
      if (stage != header.kv_block_stage) {
        log(LogLevel::kError, kModule,
            "KV block stage {} does not fit its recorded length {}; rebuilding at stage {}",
            header.kv_block_stage, header.kv_block_length, stage);
      }
      block_length = std::max(header.kv_block_length, kv_stage_size(stage));
    } else {
      block_length = kv_stage_size(stage);
    }
    block_size = kv_stage_size(stage);
    hot_offset = wal_end;
  } else {
    stage = stage_for_entry_count(records.size(), digest);
    block_size = kv_stage_size(stage);
    // Behind every entry the scan found, including appends past the old log end, so the new
    // block overwrites none of them.
    kv_offset = wal_end;
    hot_offset = kv_offset + block_size;
    block_length = block_size;
    log(LogLevel::kInfo, kModule,
        "Legacy database: placing KV block at WAL end (offset {}), stage {} ({}B)", kv_offset,
        stage, block_size);
  }
  log(LogLevel::kDebug, kModule,
      "rebuild_kv: creating new KV store (kv_offset={}, block_size={}, hot_offset={}, "
      "rebuild_stage={}, wal_end={}, kv_block_offset_from_header={})",
      kv_offset, block_size, hot_offset, stage, wal_end, header.kv_block_offset);

  {
    // Until the new header is written, a crash must not leave a header that names a hot tail
    // next to the zeroed block: such a file would open clean with an empty index. A header
    // without a hot tail makes the next open rebuild again.
    std::unique_lock writer_guard(writer_lock_);
    // A batch that did not reach the disk whole must not come back half, in this rebuild or a
    // later one: its entries become voids, made durable by the header write below.
    for (const Dropped& d : dropped) {
      if (auto r = writer_.write_void(d.offset, d.total_length); !r) return fail(r.error());
    }
    if (!dropped.empty()) {
      log(LogLevel::kWarn, kModule,
          "Dropped {} entries of a batch that was never committed (behind log offset {})",
          dropped.size(), *uncommitted_from_);
    }
    FileHeader marked = writer_.header();
    if (marked.hot_tail_offset != 0) {
      marked.hot_tail_offset = 0;
      if (auto r = writer_.update_header(marked); !r) return fail(r.error());
    }
  }

  {
    // The new index takes the block's place: the old one's pages must no longer be read.
    std::lock_guard kv_guard(kv_lock_);
    if (kv_ && kv_->page_source()) kv_->page_source()->retire();
  }
  auto fd = open_fd(path_.c_str(), O_RDWR);
  if (!fd) return fail(fd.error());
  auto created = DiskKVStore::create(UniqueFd(*fd), algorithm, kv_offset, hot_offset, stage);
  if (!created) return fail(created.error());
  std::unique_ptr<DiskKVStore> kv = std::move(*created);

  std::uint32_t scan_count = 0;
  for (const auto& r : records) {
    ++scan_count;
    // A void entry holds free space, not data, and has no key to find it by: the gap scan
    // records it as reusable instead of the index holding it under an empty key.
    if (r.type_code == entry_type_code(static_cast<std::uint8_t>(EntryType::kVoid))) continue;
    if (r.type_code == entry_type_code(static_cast<std::uint8_t>(EntryType::kDirectoryIndex)) &&
        r.value_length == 0) {
      auto it = kv->write_buffer().find(r.key);
      if (it != kv->write_buffer().end() && it->second.offset != r.offset) continue;
    }
    kv->buffer_insert(KvEntry{r.key, r.offset, r.total_length, r.type_code});
  }
  log(LogLevel::kDebug, kModule,
      "rebuild_kv: all entries inserted, flushing (inserted={}, write_buffer_len={})", scan_count,
      kv->write_buffer_len());
  if (auto r = kv->flush(); !r) return fail(r.error());

  if (algorithm == kHashBlake3 && !deletions.empty()) {
    for (const auto& d : deletions) replay_deletion(*kv, d);
    if (auto r = kv->flush(); !r) return fail(r.error());
  }
  log(LogLevel::kDebug, kModule, "rebuild_kv: flush complete (write_buffer_after_flush={})",
      kv->write_buffer_len());

  {
    std::lock_guard kv_guard(kv_lock_);
    if (kv_) kv_->clear_write_buffer();
    kv->use_snapshot_cell(snapshot_cell_);
    kv_ = std::move(kv);
    std::unique_lock writer_guard(writer_lock_);
    FileHeader updated = writer_.header();
    updated.kv_block_offset = kv_offset;
    updated.kv_block_length = block_length;
    updated.hot_tail_offset = hot_offset;
    updated.entry_count = scan_count;
    updated.kv_block_stage = kv_->stage();
    writer_.set_append_offset(hot_offset);
    log(LogLevel::kDebug, kModule,
        "rebuild_kv: updating file header (kv_block_offset={}, kv_block_length={}, "
        "hot_tail_offset={}, kv_block_stage={}, entry_count={})",
        updated.kv_block_offset, updated.kv_block_length, updated.hot_tail_offset,
        updated.kv_block_stage, updated.entry_count);
    if (auto r = writer_.update_header(updated); !r) return fail(r.error());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log(LogLevel::kInfo, kModule, "KV rebuild complete: {} entries indexed in {:.2f}s", scan_count,
      seconds);
  return {};
}

Result<void> StorageEngine::recover_voids() {
  std::uint64_t wal_start = 0;
  {
    std::shared_lock writer_guard(writer_lock_);
    const FileHeader& h = writer_.header();
    // A block placed behind a legacy log leaves the log at 512..block.
    wal_start = h.kv_block_offset == kHeaderRegionSize ? h.kv_block_offset + h.kv_block_length
                                                       : kHeaderRegionSize;
  }
  auto snap = snapshot();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  {
    // A block placed behind a legacy log lies between log entries; it is never a gap.
    std::shared_lock writer_guard(writer_lock_);
    const FileHeader& h = writer_.header();
    if (h.kv_block_offset != 0) spans.emplace_back(h.kv_block_offset, h.kv_block_length);
  }
  if (snap) {
    for (const auto& e : snap->all_entries()) spans.emplace_back(e.offset, e.length);
  }
  std::sort(spans.begin(), spans.end());
  std::unique_lock voids_guard(voids_lock_);
  std::uint64_t e = wal_start;
  for (const auto& [f, n] : spans) {
    if (f > e) {
      voids_.insert(e, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                           f - e, std::numeric_limits<std::uint32_t>::max())));
    }
    // Never move backwards: an entry inside an earlier one must not open a gap over it.
    e = std::max(e, f + n);
  }
  log(LogLevel::kInfo, kModule,
      "Recovered voids via gap-scan after dirty startup (void_count={}, total_void_bytes={}, "
      "wal_start={})",
      voids_.size(), voids_.total_bytes(), wal_start);
  return {};
}

}  // namespace zelkon::engine

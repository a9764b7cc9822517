// Creating, opening and shutting down a database: lock file, header checks, index and hot tail.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>

#include "engine/commit_log.h"
#include "engine/commit_replay.h"
#include "engine/digest.h"
#include "engine/engine_count.h"
#include "engine/hot_tail.h"
#include "engine/kv_expand.h"
#include "engine/kv_stages.h"
#include "engine/log.h"
#include "engine/reclaim.h"
#include "engine/storage_engine.h"
#include "engine/storage_engine_internals.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kModule = "storage_engine";
// Layout of a new database: the stage-0 block right behind the two header copies.
constexpr std::uint64_t kNewBlockOffset = kHeaderRegionSize;

// Header fields that would make the engine read or write outside what the file can hold are
// refused: a damaged header must never make open allocate or write gigantic ranges.
// A growth whose final header is durable but whose void over the tail of the entry that
// straddled the new block end may not be (see FileHeader::front_void_end): the tail, raw bytes
// of an entry whose header the block now covers, could hold bytes that read as an entry of
// their own. The void is written, and a header that no longer names it is made durable
// before anything may reuse the gap it leaves.
Result<void> finish_front_void(AppendWriter& writer, std::uint64_t file_len) {
  FileHeader h = writer.header();
  const std::uint64_t start = h.kv_block_offset + h.kv_block_length;
  const std::uint64_t end = h.front_void_end;
  if (end == 0 || h.target_stage != 0) return {};
  if (h.kv_block_offset != 0 && end > start && end - start >= writer.header_size() &&
      end <= file_len && end - start <= std::numeric_limits<std::uint32_t>::max()) {
    log(LogLevel::kInfo, kModule, "Writing the void a growth left due at [{}, {})", start, end);
    if (auto v = writer.write_void(start, static_cast<std::uint32_t>(end - start)); !v) return v;
  }
  h.front_void_end = 0;
  return writer.update_header_synced(h);
}

Result<void> check_header_fields(const FileHeader& h, std::uint64_t file_len) {
  auto refuse = [](std::string what) {
    return fail(EngineError::corrupt_entry(0, "file header fields out of range: " + what));
  };
  if (h.kv_block_stage > kMaxKvStage || h.target_stage > kMaxKvStage) {
    return refuse(
        fmt::format("kv_block_stage {} target_stage {}", h.kv_block_stage, h.target_stage));
  }
  if (h.kv_block_offset != 0) {
    // The index reads the whole pages of its stage; they must lie inside the file.
    const std::uint64_t page = kv_page_size(hash_digest_length(h.hash_algorithm));
    const std::uint64_t stage_size = kv_stage_size(h.kv_block_stage);
    const std::uint64_t pages_bytes = stage_size - stage_size % page;
    if (h.kv_block_offset < kHeaderRegionSize || h.kv_block_offset > file_len ||
        h.kv_block_length > file_len - h.kv_block_offset ||
        pages_bytes > file_len - h.kv_block_offset) {
      return refuse(fmt::format("kv block at {} of {} bytes (stage {}) in a file of {} bytes",
                                h.kv_block_offset, h.kv_block_length, h.kv_block_stage, file_len));
    }
  }
  return {};
}

// The open's census from the one the hot tail saved: the pages as counted then, with the
// buffered entries (hot and replayed) looked up in their pages. When a flush cut short by a
// crash wrote pages after the census was saved, the pages are counted anew. An error is a
// page that failed its checks.
Result<KvCensus> count_from_saved_census(DiskKVStore& kv) {
  auto live = kv.live_census(true);
  if (!live) return fail(live.error());
  if (!*live) {
    log(LogLevel::kInfo, kModule,
        "KV pages were written after the saved census; counting every page");
    auto clean = kv.recount_pages();
    if (!clean) return fail(clean.error());
    if (!*clean) return fail(EngineError::corrupt_entry(0, "a KV page failed its checks"));
    live = kv.live_census(false);
    if (!live) return fail(live.error());
    if (!*live) return fail(EngineError::corrupt_entry(0, "the KV pages cannot be counted"));
  }
  return std::move(**live);
}

// Whether `gaps` lie in the log, outside the key-value block, and clear of every entry that
// `entries` hands to its visitor (which returns false to stop).
using LocationVisitor = std::function<bool(const KvPage::Location&)>;
bool gaps_clear_of_entries(std::vector<Void> gaps, const FileHeader& h, std::uint64_t log_end,
                           const std::function<void(const LocationVisitor&)>& entries) {
  if (gaps.empty()) return true;
  const std::uint64_t log_start = h.kv_block_offset == kHeaderRegionSize
                                      ? h.kv_block_offset + h.kv_block_length
                                      : kHeaderRegionSize;
  for (const auto& g : gaps) {
    if (g.offset < log_start || g.offset > log_end || g.size > log_end - g.offset) return false;
    // The block itself is occupied space, also when it sits behind a legacy log.
    if (h.kv_block_offset != 0 && g.offset < h.kv_block_offset + h.kv_block_length &&
        h.kv_block_offset < g.offset + g.size) {
      return false;
    }
  }
  // Each entry is looked up among the gaps (few) rather than the whole index being listed and
  // sorted. reach[i]: the furthest end of the gaps 0..i, in offset order.
  std::sort(gaps.begin(), gaps.end(),
            [](const Void& a, const Void& b) { return a.offset < b.offset; });
  std::vector<std::uint64_t> reach(gaps.size());
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    reach[i] = std::max(i > 0 ? reach[i - 1] : 0, gaps[i].offset + gaps[i].size);
  }
  bool clear = true;
  entries([&](const KvPage::Location& e) {
    auto it = std::upper_bound(gaps.begin(), gaps.end(), e.offset,
                               [](std::uint64_t at, const Void& g) { return at < g.offset; });
    // A gap starting at or before the entry that reaches into it, or one starting inside it.
    const auto before = static_cast<std::size_t>(it - gaps.begin());
    if ((before > 0 && reach[before - 1] > e.offset) ||
        (it != gaps.end() && it->offset < e.offset + e.length)) {
      clear = false;
    }
    return clear;
  });
  return clear;
}

}  // namespace

Result<UniqueFd> acquire_lock_file(const std::string& lock_path) {
  int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    IoError io = IoError::from_errno(errno);
    return fail(EngineError::from_io(
        IoError::other(fmt::format("Failed to create lock file '{}': {}", lock_path, io.message))));
  }
  UniqueFd file(fd);
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    std::string database = lock_path;
    if (database.size() >= 5 && database.ends_with(".lock")) database.resize(database.size() - 5);
    return fail(EngineError::from_io(IoError::other(
        fmt::format("Database '{}' is locked by another process. Only one process can open a "
                    "database at a time.",
                    database))));
  }
  return file;
}

StorageEngine::StorageEngine(std::string path, AppendWriter writer, std::unique_ptr<DiskKVStore> kv,
                             std::shared_ptr<KvSnapshotCell> cell, VoidMap voids,
                             UniqueFd lock_file, DatabaseLock file_lock)
    : path_(std::move(path)),
      writer_(std::move(writer)),
      kv_(std::move(kv)),
      snapshot_cell_(std::move(cell)),
      voids_(std::move(voids)),
      lock_file_(std::move(lock_file)),
      file_lock_(std::move(file_lock)),
      hash_algorithm_(writer_.header().hash_algorithm) {
  open_read_path();
}

void StorageEngine::open_read_path() {
  // What the open found is what every later reader may read; a compacted file was synced
  // whole before its swap.
  writer_.note_synced();
  std::shared_ptr<ReadPath> path;
  if (auto fd = open_fd(path_.c_str(), O_RDONLY | O_CLOEXEC)) {
    path = std::make_shared<ReadPath>();
    path->fd = UniqueFd(*fd);
    path->synced_end = writer_.synced_end();
  }
  // The syncs owed on an earlier file are the swap's: its copy of them is synced.
  std::lock_guard sync_guard(sync_lock_);
  read_path_.store(std::move(path));
  owed_syncs_.clear();
  sync_ended_.notify_all();
}

StorageEngine::~StorageEngine() { shutdown(); }

void StorageEngine::install_counters(KvCensus* census) {
  // A record of zeros first, so that nothing counted during the walk lands in a record that
  // is about to be replaced; then the counts of what the database holds.
  counters_.install(std::make_shared<EngineCounters>());
  OpenCount count = initialize_counters(*this, census);
  snapshot_keys_.reset(std::move(count.snapshot_keys));
  counters_.install(std::move(count.counters));
}

// A new database is written whole under a staging name and only then linked to its own name,
// so a process killed while creating leaves either no database or a complete one, never a
// file whose header or index block is half written (which would refuse every later open).
Result<std::shared_ptr<StorageEngine>> StorageEngine::create(const std::string& path) {
  auto lock = acquire_lock_file(path + ".lock");
  if (!lock) return fail(lock.error());
  const std::string staging = path + ".creating";
  // Only a creation killed earlier leaves this name behind, and the lock keeps out any other.
  ::unlink(staging.c_str());
  if (auto r = write_new_database(staging); !r) {
    ::unlink(staging.c_str());
    return fail(r.error());
  }
  // link() refuses to replace, so a database that appeared meanwhile is never overwritten.
  auto linked = link_name(staging, path);
  ::unlink(staging.c_str());
  if (!linked) return fail(linked.error());
  if (auto r = fsync_parent_directory(path); !r) return fail(r.error());
  auto file_lock = DatabaseLock::acquire(path);
  if (!file_lock) return fail(file_lock.error());
  return open_internal(path, std::move(*lock), std::move(*file_lock));
}

Result<void> StorageEngine::write_new_database(const std::string& path) {
  auto writer = AppendWriter::create(path);
  if (!writer) return fail(writer.error());
  auto fd = open_fd(path.c_str(), O_RDWR);
  if (!fd) return fail(fd.error());
  const std::uint64_t block_end = kNewBlockOffset + kv_stage_size(0);
  auto kv = DiskKVStore::create(UniqueFd(*fd), kHashBlake3, kNewBlockOffset, block_end, 0);
  if (!kv) return fail(kv.error());
  auto tail_fd = open_fd(path.c_str(), O_RDWR);
  if (!tail_fd) return fail(tail_fd.error());
  UniqueFd tail(*tail_fd);
  if (auto r = write_hot_tail(tail.get(), block_end, {}, {}, hash_digest_length(kHashBlake3)); !r)
    return fail(r.error());
  if (auto r = fsync_fd(tail.get()); !r) return fail(r.error());
  FileHeader header = writer->header();
  header.kv_block_offset = kNewBlockOffset;
  header.kv_block_length = kv_stage_size(0);
  header.kv_block_stage = 0;
  header.hot_tail_offset = block_end;
  return writer->update_header(header);
}

Result<std::shared_ptr<StorageEngine>> StorageEngine::open_internal(const std::string& path) {
  // The file itself first: it tells a second open in this process from another process.
  auto file_lock = DatabaseLock::acquire(path);
  if (!file_lock) return fail(file_lock.error());
  auto lock = acquire_lock_file(path + ".lock");
  if (!lock) return fail(lock.error());
  return open_internal(path, std::move(*lock), std::move(*file_lock));
}

Result<std::shared_ptr<StorageEngine>> StorageEngine::open_internal(const std::string& path,
                                                                    UniqueFd lock,
                                                                    DatabaseLock file_lock) {
  // A reclamation stopped before its rename leaves its unfinished copy behind, which the next
  // one goes on with (see reclaim_target.h); the database itself is whole.
  auto writer = AppendWriter::open(path);
  if (!writer) return fail(writer.error());
  const std::uint64_t file_len = writer->append_offset();
  if (auto r = check_header_fields(writer->header(), file_len); !r) return fail(r.error());
  if (auto r = finish_front_void(*writer, file_len); !r) return fail(r.error());

  bool rebuild = false;
  bool grown = false;  // an unfinished growth was finished or rolled back before opening
  FileHeader header = writer->header();
  if (header.hot_tail_offset > file_len) {
    // The file was cut below its committed end: the hot tail and the header's log end are
    // gone. Rebuilding from what the log still holds is the only safe view.
    log(LogLevel::kError, kModule,
        "hot_tail_offset {} lies beyond the end of the file ({} bytes); rebuilding the index "
        "from the log",
        header.hot_tail_offset, file_len);
    header.hot_tail_offset = 0;
    rebuild = true;
  }
  if (header.hot_tail_offset != 0) writer->set_append_offset(header.hot_tail_offset);

  if (header.target_stage > header.kv_block_stage) {
    log(LogLevel::kInfo, kModule,
        "Pending KV block expansion detected — expanding before opening (current_stage={}, "
        "resize_target={})",
        header.kv_block_stage, header.target_stage);
    const std::uint8_t target = header.target_stage;
    writer = fail(EngineError::unexpected_eof());  // closes the writer's handles
    auto expanded = kv_expand(path, target);
    if (expanded) {
      log(LogLevel::kInfo, kModule,
          "KV block expanded successfully — will rebuild KV index (new_length={}, new_stage={}, "
          "delta={})",
          expanded->block_size, expanded->stage, expanded->shift);
      grown = true;
    } else {
      log(LogLevel::kError, kModule,
          "KV block expansion failed: {}. Continuing with overflow buffer.",
          expanded.error().display());
    }
    writer = AppendWriter::open(path);
    if (!writer) return fail(writer.error());
    const std::uint64_t length = writer->append_offset();
    if (auto r = check_header_fields(writer->header(), length); !r) return fail(r.error());
    header = writer->header();
    if (header.hot_tail_offset > length) {
      header.hot_tail_offset = 0;
      rebuild = true;
    }
    if (header.hot_tail_offset != 0) writer->set_append_offset(header.hot_tail_offset);
  }

  // Commits behind the header's log end: no header names them. The walk accepts whole
  // commits up to the first that is not; batch entries behind the last one were never
  // committed (a rebuild drops them). On a checkpoint entry the commits are replayed into the
  // write buffer over the pages; without one (or with a single store behind the last commit,
  // which only a rebuild indexes) the index is rebuilt from the log.
  std::optional<std::uint64_t> committed_end;
  std::optional<HotTail> checkpoint;
  CommitReplay replay;
  if (header.log_end != 0) {
    auto fd = open_fd(path.c_str(), O_RDONLY);
    if (!fd) return fail(fd.error());
    UniqueFd walk_fd(*fd);
    auto rolled = roll_forward(walk_fd.get(), header.log_end);
    if (!rolled) return fail(rolled.error());
    committed_end = rolled->end;
    if (rolled->commits > 0) {
      writer->adopt_commits(rolled->end, *rolled->head);
      if (header.hot_tail_offset != 0 && !rolled->loose_behind) {
        checkpoint =
            read_checkpoint(walk_fd.get(), header, hash_digest_length(header.hash_algorithm));
      }
      if (checkpoint) {
        auto replayed = replay_commits(walk_fd.get(), header.log_end, rolled->end);
        if (!replayed) return fail(replayed.error());
        replay = std::move(*replayed);
        log(LogLevel::kInfo, kModule,
            "{} commits lie behind the checkpoint at {} (up to {}); replaying {} entries",
            rolled->commits, header.log_end, rolled->end, replay.entries.size());
        header.hot_tail_offset = rolled->end;
      } else {
        log(LogLevel::kWarn, kModule,
            "{} commits lie behind the header's log end {} (up to {}); rebuilding the index "
            "from the log",
            rolled->commits, header.log_end, rolled->end);
        rebuild = true;
      }
    }
  }

  const bool kv_block_valid =
      header.kv_block_offset != 0 && header.kv_block_offset < header.hot_tail_offset;
  log(LogLevel::kDebug, kModule,
      "open_internal: file header loaded (kv_block_offset={}, kv_block_length={}, "
      "kv_block_stage={}, hot_tail_offset={}, kv_block_valid={}, entry_count={}, "
      "writer_offset={})",
      header.kv_block_offset, header.kv_block_length, header.kv_block_stage, header.hot_tail_offset,
      kv_block_valid, header.entry_count, writer->append_offset());

  const std::uint16_t algorithm = header.hash_algorithm;
  const std::size_t digest = hash_digest_length(algorithm);
  std::vector<KvEntry> hot_entries;
  VoidMap voids(algorithm);
  // The census of the pages the hot tail kept, trusted only in a header this engine wrote
  // (older engines write log_end 0 and no census, and leave a newer one's bytes behind theirs).
  std::optional<KvCensus> saved_census;
  if (checkpoint) {
    if (header.log_end != 0) saved_census = std::move(checkpoint->census);
    hot_entries = std::move(checkpoint->entries);
    for (const auto& v : checkpoint->voids) voids.insert(v.offset, v.size);
    for (const auto& [offset, length] : replay.filled_gaps) voids.take_range(offset, length);
  } else if (header.hot_tail_offset != 0) {
    auto fd = open_fd(path.c_str(), O_RDONLY);
    if (!fd) return fail(fd.error());
    UniqueFd tail_fd(*fd);
    auto tail = read_hot_tail(tail_fd.get(), header.hot_tail_offset, digest);
    if (!tail) {
      log(LogLevel::kWarn, kModule,
          "Corrupt or missing hot tail — will rebuild KV from WAL (dirty startup) "
          "(hot_tail_offset={})",
          header.hot_tail_offset);
      rebuild = true;
    } else {
      log(LogLevel::kDebug, kModule,
          "open_internal: hot tail loaded (hot_writes_loaded={}, hot_voids_loaded={})",
          tail->entries.size(), tail->voids.size());
      if (header.log_end != 0) saved_census = std::move(tail->census);
      hot_entries = std::move(tail->entries);
      for (const auto& v : tail->voids) voids.insert(v.offset, v.size);
    }
  }

  std::unique_ptr<DiskKVStore> kv;
  std::shared_ptr<KvSnapshotCell> cell;
  KvCensus census;  // gathered by the open's one pass over the index, when it makes one
  const bool census_saved = saved_census.has_value();
  if (kv_block_valid) {
    auto fd = open_fd(path.c_str(), O_RDWR);
    if (!fd) return fail(fd.error());
    DiskKVStore::LiveEntryVisitor count_live;
    if (!census_saved) {
      count_live = [&census](std::span<const std::uint8_t> hash, const KvPage::Location& e) {
        census.add(e.flags, hash);
      };
    }
    auto opened =
        DiskKVStore::open(UniqueFd(*fd), algorithm, header.kv_block_offset, header.hot_tail_offset,
                          header.kv_block_stage, std::move(hot_entries), header.kv_block_version,
                          count_live, std::move(replay.entries), std::move(saved_census));
    if (!opened) return fail(opened.error());
    kv = std::move(opened->store);
    rebuild = rebuild || opened->dirty;
  } else {
    // No usable block: the index is rebuilt from a full log scan, which places the block
    // where it cannot overwrite log entries and writes the hot tail behind the last one.
    rebuild = true;
  }
  if (kv && !replay.deletions.empty()) {
    // Deleted bits live in the index only: the replayed deletion records set them again, as
    // a rebuild does, and the counts are taken anew.
    for (const ReplayedDeletion& d : replay.deletions) replay_deletion(*kv, d);
  }
  // With a saved census, the open counts by looking up the buffered keys only.
  bool counted = !census_saved && replay.deletions.empty();
  if (kv && census_saved && !rebuild) {
    auto live = count_from_saved_census(*kv);
    if (!live) {
      log(LogLevel::kError, kModule,
          "A KV page failed its checks while counting the index ({}); rebuilding the index from "
          "the log",
          live.error().display());
      rebuild = true;
    } else {
      census = std::move(*live);
      counted = true;
    }
  }
  if (kv) {
    cell = kv->snapshot_cell();
  } else {
    cell = std::make_shared<KvSnapshotCell>();
  }

  const std::uint64_t log_end = writer->append_offset();
  std::shared_ptr<StorageEngine> engine(new StorageEngine(path, std::move(*writer), std::move(kv),
                                                          std::move(cell), std::move(voids),
                                                          std::move(lock), std::move(file_lock)));
  if (counted) {
    engine->install_counters(&census);
  } else {
    engine->install_counters();
  }
  engine->uncommitted_from_ = committed_end;
  // A file that grew over many runs since its last compaction is due for one at once, and
  // one compacted lately is not compacted again merely because it was opened.
  engine->size_after_reclaim_.store(engine->header().compacted_length);

  // The gap list a census section saved is covered by its CRC, and that checkpoint wrote it
  // with the pages: only the entries buffered over those pages (hot and replayed) are checked
  // against it. A list no CRC covers is checked against every entry of the index.
  auto gaps_clear = [&] {
    if (!counted || !census_saved) return engine->voids_consistent_with_index();
    const KvRunStack buffered = engine->snapshot()->write_buffer();
    return gaps_clear_of_entries(
        engine->voids(), engine->header(), log_end, [&](const LocationVisitor& visit) {
          buffered.for_each([&](std::span<const std::uint8_t>, const KvPage::Location& e) {
            return (e.flags & kKvDeletedFlag) != 0 || visit(e);
          });
        });
  };
  if (!rebuild && !gaps_clear()) {
    log(LogLevel::kError, kModule,
        "hot tail lists free gaps that overlap indexed entries; rebuilding the index from the "
        "log");
    rebuild = true;
  }
  if (grown) log(LogLevel::kInfo, kModule, "Rebuilding KV index after block expansion...");
  if (rebuild) {
    log(LogLevel::kWarn, kModule, "Dirty startup: rebuilding KV index from full WAL scan...");
  }
  if (rebuild || grown) {
    {
      std::unique_lock voids_guard(engine->voids_lock_);
      engine->voids_ = VoidMap(algorithm);
    }
    if (auto r = engine->rebuild_kv(); !r) return fail(r.error());
    engine->install_counters();
    if (auto r = engine->recover_voids(); !r) return fail(r.error());
  }
  engine->publish_void_state();
  return engine;
}

Result<std::shared_ptr<StorageEngine>> StorageEngine::open(const std::string& path) {
  auto engine = open_internal(path);
  if (!engine) return engine;
  FileHeader header = (*engine)->header();
  if (header.database_kind < 2) {
    // No reclamation runs yet: what stopped ones left and none can use goes now, instead of
    // staying beside the database until a compaction comes due.
    remove_unusable_reclaim_leftovers(path, (*engine)->writer_.fd(), header);
    return engine;
  }
  std::string base = to_hex(header.base_version_hash);
  std::string target = to_hex(header.target_version_hash);
  engine->reset();
  return fail(EngineError::patch_database(fmt::format(
      "This is a patch export and cannot be used as a standalone database.\n\nBase version:   "
      "{}\nTarget version: {}\n\nTo apply this patch, import it into a database at the base "
      "version:\nzelkon import --database <your.zelkon> --file {}",
      base, target, path)));
}

void StorageEngine::shutdown() {
  log(LogLevel::kInfo, kModule, "Shutting down storage engine...");
  // The gaps as they are now, also when no entry changed since the last hot tail: the next
  // open reuses them instead of losing them (a stale list would even make it rebuild).
  publish_void_state();
  std::unique_lock writer_guard(writer_lock_);
  std::lock_guard kv_guard(kv_lock_);
  if (write_failed_.load()) {
    // Whatever the index holds may rest on bytes the disk lost: the next open learns the
    // database from the disk alone.
    if (kv_) kv_->clear_write_buffer();
    log(LogLevel::kError, kModule,
        "Storage engine closed without writing: a sync of the file failed earlier");
    return;
  }
  // A last checkpoint: pages, the hot tail at the log end and a header naming it, so that the
  // next open needs no replay. No checkpoint entry: that open's first commit writes one.
  bool index_saved = kv_ != nullptr;
  if (kv_) {
    if (auto r = checkpoint_locked(writer_.header().head_hash, false); !r) {
      log(LogLevel::kError, kModule, "Checkpoint failed during shutdown: {}", r.error().display());
      index_saved = false;
    }
  }
  if (!index_saved || kv_->needs_rebuild()) {
    // Entries the index could not save must not vanish behind an older hot tail: a header
    // that names no hot tail makes the next open rebuild the index from the log.
    log(LogLevel::kError, kModule,
        "KV index not saved at shutdown; the next open rebuilds it from the log");
    FileHeader header = writer_.header();
    header.entry_count = 0;
    header.hot_tail_offset = 0;
    if (auto r = writer_.update_header(header); !r) {
      log(LogLevel::kError, kModule, "Header update failed during shutdown: {}",
          r.error().display());
    }
  }
  if (auto r = fsync_fd(writer_.fd()); !r) {
    log(LogLevel::kError, kModule, "WAL sync failed during shutdown: {}", r.error().display());
  }
  log(LogLevel::kInfo, kModule, "Storage engine shutdown complete");
}

FileHeader StorageEngine::header() const {
  std::shared_lock guard(writer_lock_);
  return writer_.header();
}

std::vector<Void> StorageEngine::voids() const {
  std::shared_lock guard(voids_lock_);
  return voids_.pairs();
}

void StorageEngine::publish_void_state() {
  std::vector<Void> pairs;
  std::uint64_t total = 0;
  std::size_t count = 0;
  {
    std::shared_lock guard(voids_lock_);
    pairs = voids_.largest(kHotTailVoidLimit);
    total = voids_.total_bytes();
    count = voids_.size();
  }
  {
    std::lock_guard guard(kv_lock_);
    if (kv_) {
      kv_->voids.clear();
      for (const auto& v : pairs) kv_->voids.push_back(HotVoid{v.offset, v.size});
    }
  }
  auto counters = counters_.load();
  EngineCounters::set(counters->void_count, count);
  EngineCounters::set(counters->total_void_bytes, total);
}

bool StorageEngine::voids_consistent_with_index() {
  return gaps_clear_of_entries(voids(), header(), writer_.append_offset(), [&](const auto& visit) {
    snapshot()->for_each_live_location(visit);
  });
}

}  // namespace zelkon::engine

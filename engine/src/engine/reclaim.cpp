// Reclamation by compaction: the entries still needed are copied into a new file, which
// replaces the database by a rename, and the open handle moves over to it.
//
// Why a new file rather than reusing gaps in place: an index rebuilt from the log takes the
// last copy of a key in log order, so only chunks may be written into earlier gaps (see
// FORMAT.md); every other entry is appended, and the free space in front of them could never
// shrink the file. A compacted file holds each needed entry once, with an index of exactly
// those entries; until the rename the database is not touched, and the rename is atomic, so a
// crash at any step leaves either the old file or the complete new one.
//
// Why it runs beside the writers: marking and copying a large database takes seconds to
// minutes, and every store would wait that long for the tree lock. The marking and copying
// work on the database as it was at one log position; everything written after it is
// appended behind that position (while a reclamation runs, no gap is reused; a growth of the
// index block, which moves entries, makes the run start again), so catching up means copying what
// the index still points at behind it, and walking from those entries for older ones they name
// again (a store that finds a chunk present does not write it twice). Only the last catch-up, short
// because the rounds before it took the long tails, and the swap hold the tree lock.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>

#include "engine/digest.h"
#include "engine/directory_index.h"
#include "engine/entry_scanner.h"
#include "engine/kv_stages.h"
#include "engine/log.h"
#include "engine/reclaim.h"
#include "engine/reclaim_walk.h"
#include "engine/reclaim_roots.h"
#include "engine/reclaim_target.h"
#include "engine/storage_engine.h"
#include "engine/storage_engine_internals.h"
#include "engine/sync_api.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kModule = "reclaim";
// Entries are read under the shared writer lock in slices of this many, so that commits get
// the lock between slices, and the stop flag is looked at as often.
constexpr std::size_t kReadSlice = 256;
// Catch-up rounds without the tree lock go on while the log grew by more than this during
// the round before, at most kOpenRounds times: the round under the lock then copies little.
constexpr std::uint64_t kQuietTail = 256 << 10;
constexpr int kOpenRounds = 4;
// While the rounds do not catch up, tree changes of this many entries or more wait for the
// round under the tree lock, but no longer than kBatchesHeldAtMost: a batch of a sync pass
// writes thousands, a single store a few.
constexpr std::size_t kHeldBatchEntries = 256;
constexpr std::chrono::milliseconds kBatchesHeldAtMost{1000};
// Runs a reclamation makes when the index block grows under it: growths are rare (each stage
// holds eight times the entries of the one before), so a second run almost always completes.
constexpr int kRunsWhenOutgrown = 3;
// The compacted file's index block takes this many times the entries kept with no page full.
// The next compaction is due once the file has about doubled, mostly with new keys (every
// change writes new tree nodes and chunks): a block that only holds the entries kept would
// grow again soon after the swap, moving the log in front of it, and the next compaction
// would shrink it back.
constexpr std::uint64_t kBlockRoom = 2;
// The room is given whatever the entries kept when it adds no more than this to the block.
constexpr std::uint64_t kRoomAlwaysGiven = 16ull << 20;
// A copy an earlier run left is gone on with while the bytes in it that nothing takes over
// (copies of entries changed or dropped since, voids of earlier runs) come to at most
// 1 / kStaleShare of the file a fresh run would write (its index block and the entries it
// copies): they stay in the compacted file as voids, so a copy left long before, or by many
// runs cut short in a row, would make the file larger than a fresh one by as much, and it
// would grow that much further before the next compaction. Between two runs of a client
// killed every second while it writes, a few percent go stale.
constexpr std::uint64_t kStaleShare = 8;
// The roots found and the trees walked so far are kept beside the database this often while
// the reading and the walks go on, and when the reading ends or stops: a client restarted
// every few hundred milliseconds then still moves on with each run.
constexpr std::chrono::milliseconds kProgressSavedEvery{100};

std::atomic<int> crash_step{0};
std::mutex hook_lock;
ReclaimStepHook step_hook;  // guarded by hook_lock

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

bool nonzero(ByteSpan bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
}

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

void remove_unusable_reclaim_leftovers(const std::string& database_path, int fd,
                                       const FileHeader& header) {
  if (auto identity = reclaim_roots_identity(fd, header.created_at, header.kv_block_offset,
                                             header.kv_block_length)) {
    remove_reclaim_roots_of_other_files(database_path, *identity, fd, header);
  }
  // A copy is gone on with by content, whichever file it was made from; only one whose header
  // no run takes (a run would remove it only when one comes due) is removed here.
  const std::string staging = reclaim_staging_path(database_path);
  if (::access(staging.c_str(), F_OK) == 0 &&
      !ReclaimTarget::resumable_stage(staging, header.hash_algorithm)) {
    ::unlink(staging.c_str());
  }
}

void set_reclaim_crash_point_for_testing(int step) { crash_step.store(step); }

void set_reclaim_step_hook_for_testing(ReclaimStepHook hook) {
  std::lock_guard guard(hook_lock);
  step_hook = std::move(hook);
}

void reclaim_crash_point(int step) {
  ReclaimStepHook hook;
  {
    std::lock_guard guard(hook_lock);
    hook = step_hook;
  }
  if (hook) hook(step);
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

// One reclamation: marks and copies the database as it was at one log position, catches up
// with what was written since, and swaps the files.
class ReclaimRun {
 public:
  explicit ReclaimRun(StorageEngine& engine)
      : db_(engine),
        header_size_(entry_header_size(engine.hash_algorithm_)),
        h_(hash_digest_length(engine.hash_algorithm_)),
        keys_(h_),
        reached_(EntryList::numbers()) {}

  // A run stopped by a close or a growth leaves what it copied for the next run to go on with;
  // one that failed otherwise, or copied nothing yet, leaves nothing.
  Result<ReclaimStats> run() {
    auto result = run_steps();
    if (!result && stopped_ && target_ && target_->entries() > 0) target_->keep();
    return result;
  }
  // Whether the index block grew since the run took its view: log entries it read by place
  // may have moved, and what it copied cannot be trusted.
  bool outgrown() const { return db_.kv_growths_.load() != growths_ || db_.growing_.load(); }

 private:
  Result<void> check_stop() const {
    if (outgrown() || db_.reclaim_stop_.load()) stopped_ = true;
    if (outgrown()) {
      return fail(EngineError::from_io(IoError::other(fmt::format(
          "reclaiming space of {} stopped: the index block grew meanwhile", db_.path_))));
    }
    if (!db_.reclaim_stop_.load()) return {};
    return fail(EngineError::from_io(IoError::other(
        fmt::format("reclaiming space of {} stopped: the database is closing", db_.path_))));
  }
  // The log end, the index and HEAD at one moment.
  struct View {
    std::uint64_t end = 0;
    std::shared_ptr<const KvSnapshot> index;
    Bytes head;
  };
  View view() const {
    std::shared_lock writer_guard(db_.writer_lock_.background());
    return {db_.writer_.append_offset(), db_.snapshot(), db_.writer_.header().head_hash};
  }
  Result<void> catch_up(const View& at, std::vector<Bytes> roots) {
    if (nonzero(at.head)) roots.push_back(at.head);
    return catch_up(at.end, *at.index, false, std::move(roots));
  }
  Result<ReclaimStats> run_steps();
  Result<void> mark_and_copy();
  // Rounds beside the writers take what they appended meanwhile, until little comes in.
  Result<void> catch_up_beside_writers() {
    for (int round = 0; round < kOpenRounds; ++round) {
      if (auto r = check_stop(); !r) return r;
      const View at = view();
      const bool quiet = at.end - copied_end_ < kQuietTail;
      if (auto r = catch_up(at, {}); !r) return r;
      ++stats_.catch_up_rounds;
      if (quiet) break;
    }
    return {};
  }
  // Copies the entries of [copied_end_, end) the index `index` still points at, then walks
  // from them and from `roots` and copies what the walk finds that is not copied yet. The
  // caller holds the writer lock when `writer_held`.
  Result<void> catch_up(std::uint64_t end, const KvSnapshot& index, bool writer_held,
                        std::vector<Bytes> roots);
  // Walks from `roots` through the current index, not again through the keys that carry the
  // bit `marked` (which the walk gives what it goes through); appends what it reads to
  // `reached_`. `walked` is called each time the walk from one root is complete.
  Result<void> walk(const std::vector<Bytes>& roots, bool writer_held,
                    std::uint8_t marked = kMarked, const std::function<void()>& walked = {}) {
    return walk(
        roots.size(), [&](std::size_t i) { return ByteSpan(roots[i]); }, writer_held, marked,
        walked);
  }
  // The same from the `count` roots `root(i)`.
  Result<void> walk(std::size_t count, const std::function<ByteSpan(std::size_t)>& root,
                    bool writer_held, std::uint8_t marked, const std::function<void()>& walked);
  // Marks walked the entries an earlier run's walks from snapshots reached that the index
  // `index` still holds as they were (see reclaim_roots.h), and adds them to `reached_`.
  Result<void> take_walked(const KvSnapshot& index, const EntryList& walked);
  Result<void> copy_from_old(const KvEntry& e);
  EntryRole role_of(const Entry& e) const {
    // A compressed value is not decoded here; only chunks are stored compressed.
    if (e.header.compression != 0 &&
        e.header.entry_type != static_cast<std::uint8_t>(EntryType::kChunk)) {
      return EntryRole::kRoot;
    }
    return entry_role(e, db_.hash_algorithm_);
  }
  EntryRole role_of(const ScannedEntry& e) const {
    return role_of(Entry{e.header, e.key, e.value});
  }
  // The swap, with every lock held.
  Result<void> finish();

  StorageEngine& db_;
  const std::uint32_t header_size_;
  const std::size_t h_;
  ReclaimStats stats_;
  FileHeader old_header_;
  std::uint64_t growths_ = 0;        // of the index block when the view was taken
  std::uint64_t copied_end_ = 0;     // the old log is copied up to here
  std::uint64_t committed_end_ = 0;  // the commit point when the marking began
  UniqueFd old_fd_;                  // the old file, read without the writer lock
  // Every key the run met, each once: the walks' marks are bits of it, and the target numbers
  // its copies by it.
  KeyTable keys_;
  // The bits of keys_: the key's walk is done (see mark_reachable); the key's walk from HEAD,
  // the conflict versions and the roots that are no snapshots is done (the first such walk
  // only, which tells what snapshots alone pin).
  static constexpr std::uint8_t kMarked = 1;
  static constexpr std::uint8_t kPrimaryMarked = 2;
  // Entries the walks read, by their numbers in keys_, with the bit ReclaimRoots::kFixedContent
  // when the key is the hash of the content (the entry names the same entries wherever it
  // lies).
  EntryList reached_;
  std::unique_ptr<ReclaimTarget> target_;
  mutable bool stopped_ = false;  // check_stop() failed
};

Result<void> ReclaimRun::copy_from_old(const KvEntry& e) {
  auto raw = read_raw_entry(old_fd_.get(), e.offset, e.length, e.hash, header_size_);
  if (!raw) {
    if (raw.error().kind() == EngineErrorKind::IoError) return fail(raw.error());
    // Read with no lock held: a growth may have moved the entry, which is then no damage.
    if (auto r = check_stop(); !r) return r;
    log(LogLevel::kWarn, kModule, "Dropping unreadable entry {}: {}", to_hex(e.hash),
        raw.error().display());
    return {};
  }
  return target_->copy(e, *raw);
}

Result<void> ReclaimRun::walk(std::size_t count, const std::function<ByteSpan(std::size_t)>& root,
                              bool writer_held, std::uint8_t marked,
                              const std::function<void()>& walked) {
  // Read with no lock unless the caller holds the writer lock: a walk reads thousands of
  // entries, and beside a writer that commits without pause each shared hold would wait for a
  // commit's sync, so a walk that takes 50 ms alone took seconds, longer than a client killed
  // every second lives. Nothing rewrites a live entry in place while a reclamation runs (no gap
  // is reused); a growth moves entries, and a read it spoilt is told from damage by
  // check_stop(), which stops the run. Snapshots are read without locks by design, and the
  // writer's read handle is replaced only by this run's swap.
  EntryReader reader = [&](ByteSpan key) -> Result<std::optional<Entry>> {
    if (!writer_held) {
      if (auto r = check_stop(); !r) return fail(r.error());
    }
    auto located = db_.snapshot()->locate(key, false);
    if (!located && !writer_held) {
      if (auto r = check_stop(); !r) return fail(r.error());
    }
    if (!located) return fail(located.error());
    const std::optional<KvPage::Location>& found = *located;
    if (!found) return std::optional<Entry>{};
    auto entry = writer_held ? db_.writer_.read_entry(found->offset, true, found->length)
                             : db_.writer_.read_entry(found->offset, true);
    if (entry && (entry->header.total_length != found->length ||
                  !std::equal(entry->key.begin(), entry->key.end(), key.begin(), key.end()))) {
      entry = fail(EngineError::corrupt_entry(
          found->offset,
          fmt::format("entry at offset {} does not carry the key {}", found->offset, to_hex(key))));
    }
    if (!entry) {
      if (!writer_held) {
        if (auto r = check_stop(); !r) return fail(r.error());
      }
      return fail(entry.error());
    }
    ++stats_.walk_reads;
    std::uint8_t bits =
        role_of(*entry) == EntryRole::kReachableOnly ? ReclaimRoots::kFixedContent : 0;
    if (entry->header.entry_type == static_cast<std::uint8_t>(EntryType::kSnapshot)) {
      bits |= ReclaimRoots::kSnapshot;
    }
    reached_.push(keys_.insert(key).first, *found, bits);
    return std::optional<Entry>(std::move(*entry));
  };
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (auto r = mark_reachable(reader, root(i), h_, keys_, marked, entries, bytes); !r) {
      return r;
    }
    if (walked) walked();
  }
  return {};
}

Result<void> ReclaimRun::take_walked(const KvSnapshot& index, const EntryList& walked) {
  // Calls `visit` with each listed entry and where the index now finds its key, until it
  // returns false.
  using Visit = std::function<bool(std::size_t, const std::optional<KvPage::Location>&)>;
  auto each = [&](const Visit& visit) -> Result<bool> {
    for (std::size_t first = 0; first < walked.size(); first += kReadSlice) {
      // The index pages are read from the file: no checkpoint may write them meanwhile.
      std::shared_lock writer_guard(db_.writer_lock_.background());
      if (auto r = check_stop(); !r) return fail(r.error());
      for (std::size_t i = first; i < std::min(walked.size(), first + kReadSlice); ++i) {
        auto located = index.locate(walked.key(i), false);
        if (!located) return fail(located.error());
        if (!visit(i, *located)) return false;
      }
    }
    return true;
  };
  auto at_its_place = [&](std::size_t i, const std::optional<KvPage::Location>& at) {
    return at && at->offset == walked.at(i).offset && at->length == walked.at(i).length;
  };
  // The list holds the snapshots its walks went from. Once one of them is deleted (or written
  // anew), what only its tree reached is garbage, but the list cannot tell which entries that
  // is: nothing of it is taken, and every snapshot is walked anew.
  auto standing = each([&](std::size_t i, const std::optional<KvPage::Location>& at) {
    return (walked.bits(i) & ReclaimRoots::kSnapshot) == 0 || at_its_place(i, at);
  });
  if (!standing) return fail(standing.error());
  if (!*standing) return {};
  auto taken = each([&](std::size_t i, const std::optional<KvPage::Location>& at) {
    // Gone or deleted: no walk would reach it now. Written again elsewhere: an entry under
    // its content's hash holds the same bytes there; any other may name other entries now
    // and is walked again, as the root it is (the reading of roles found it). The snapshots
    // are such roots, walked in every run (a read each, the entries they name being taken).
    const std::uint8_t bits = walked.bits(i);
    if (!at || (bits & ReclaimRoots::kSnapshot) != 0 ||
        ((bits & ReclaimRoots::kFixedContent) == 0 && !at_its_place(i, at))) {
      return true;
    }
    ++stats_.walks_remembered;
    const std::uint32_t n = keys_.insert(walked.key(i)).first;
    keys_.set_bits(n, kMarked);
    reached_.push(n, *at, bits);
    return true;
  });
  if (!taken) return fail(taken.error());
  return {};
}

Result<void> ReclaimRun::mark_and_copy() {
  std::shared_ptr<const KvSnapshot> before;
  {
    std::shared_lock writer_guard(db_.writer_lock_.background());
    growths_ = db_.kv_growths_.load();
    copied_end_ = db_.writer_.append_offset();
    old_header_ = db_.writer_.header();
    committed_end_ = db_.write_failed_.load() ? 0 : db_.writer_.commit_point();
    before = db_.snapshot();
  }
  auto fd = open_fd(db_.path_.c_str(), O_RDONLY);
  if (!fd) return fail(fd.error());
  old_fd_ = UniqueFd(*fd);
  // What each live entry is: a root, something a root must reach, or nothing worth keeping.
  // Reading every live entry and walking the trees of every snapshot are most of a run, so the
  // roots found and the entries the snapshots' walks reached are kept beside the database as
  // the run goes on: a run cut short by a restart takes the roots below where it got and the
  // snapshots' trees it walked, and reads only the rest.
  auto identity = reclaim_roots_identity(old_fd_.get(), old_header_.created_at,
                                         old_header_.kv_block_offset, old_header_.kv_block_length);
  std::optional<ReclaimRoots> known;
  if (identity) known = load_reclaim_roots(db_.path_, *identity, old_fd_.get(), old_header_, h_);
  ReclaimRoots found;
  // Below the end of the last commit nothing is written again (see reclaim_roots.h).
  const std::uint64_t durable_end = std::min(copied_end_, committed_end_);
  if (identity) {
    // Roots that cannot be tied to the bytes they were found in are not kept at all.
    auto anchor = reclaim_roots_anchor(old_fd_.get(), old_header_, durable_end);
    if (anchor) {
      found.identity = *identity;
      found.anchor = *anchor;
    } else {
      identity = fail(anchor.error());
    }
  }
  found.roots = EntryList(h_);
  // The live entries to read, and the roots known among the others; entries behind the
  // marked position are the catch-up's. Only those are gathered: the index of a file that
  // grew a lot holds many times more. The live entries are listed by place alone: each carries
  // its key, and the index is asked whether the key names it for the few that are roots.
  std::vector<KvPage::Location> live;
  EntryList remembered(h_);
  // A first run lists about every entry of the index: room for them all at once, where a
  // list grown by doublings would hold up to twice that, and both arrays while it moves.
  if (before && !known) live.reserve(before->entry_count());
  if (before) {
    before->for_each_live_entry([&](std::span<const std::uint8_t> hash,
                                    const KvPage::Location& at) {
      if (at.offset >= copied_end_) return true;
      if (known && at.offset < known->end) {
        ++stats_.roles_remembered;
        const EntryList& listed = known->roots;
        std::size_t i = 0;
        for (std::size_t n = listed.size(); n > 0;) {
          const std::size_t half = n / 2;
          if (listed.at(i + half).offset < at.offset) {
            i += half + 1;
            n -= half + 1;
          } else {
            n = half;
          }
        }
        if (i < listed.size() && listed.at(i).offset == at.offset &&
            listed.at(i).length == at.length &&
            std::equal(hash.begin(), hash.end(), listed.key(i).begin(), listed.key(i).end())) {
          remembered.push(hash, at, listed.bits(i));
        }
        return true;
      }
      if (hash.size() == h_) live.push_back(at);
      return true;
    });
  }
  EntryList walked_before;
  if (known) walked_before = std::move(known->walked);
  known.reset();
  if (before) {
    if (auto r = take_walked(*before, walked_before); !r) return r;
  }
  walked_before = {};
  std::sort(live.begin(), live.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  live.erase(std::unique(live.begin(), live.end(),
                         [](const auto& a, const auto& b) { return a.offset == b.offset; }),
             live.end());
  remembered.sort_by_offset();
  reclaim_crash_point(8);
  auto saved_at = std::chrono::steady_clock::now();
  // Only between the walks from two snapshots: every entry reached so far has then been walked
  // through, so the list names no entry whose walk a later run would miss.
  auto save = [&](std::uint64_t processed_to) {
    if (!identity) return;
    found.end = std::min(processed_to, durable_end);
    found.walked = EntryList(h_);
    for (std::size_t i = 0; i < reached_.size(); ++i) {
      // Below the last commit an entry is never written again at its place: one listed
      // there is the same entry where the index still finds it after a restart. A snapshot
      // the walks went from is listed wherever it lies, so that a later run sees it deleted.
      const std::uint8_t bits = reached_.bits(i);
      if ((bits & (ReclaimRoots::kFixedContent | ReclaimRoots::kSnapshot)) == 0 &&
          reached_.at(i).offset >= durable_end) {
        continue;
      }
      found.walked.push(keys_.key(reached_.number(i)), reached_.at(i), reached_.bits(i));
    }
    if (auto r = save_reclaim_roots(db_.path_, found, h_); !r) {
      log(LogLevel::kWarn, kModule, "The roots found in {} could not be kept: {}", db_.path_,
          r.error().display());
    }
    found.walked = {};
    saved_at = std::chrono::steady_clock::now();
  };
  auto save_due = [&] {
    return std::chrono::steady_clock::now() - saved_at >= kProgressSavedEvery;
  };
  // The roots are those the list keeps (found.roots), in log order.
  std::vector<Bytes> snapshots;
  auto add_root = [&](ByteSpan key, const KvPage::Location& at, bool snapshot) {
    if (snapshot) snapshots.emplace_back(key.begin(), key.end());
    found.roots.push(key, at, snapshot ? ReclaimRoots::kSnapshot : 0);
  };
  for (std::size_t i = 0; i < remembered.size(); ++i) {
    add_root(remembered.key(i), remembered.at(i),
             (remembered.bits(i) & ReclaimRoots::kSnapshot) != 0);
  }
  remembered = {};
  // Read with no lock, as the walks read (see walk()): a growth that moved entries under a
  // read is looked at before anything read is called damage.
  for (std::size_t first = 0; first < live.size(); first += kReadSlice) {
    if (auto r = check_stop(); !r) {
      save(live[first].offset);
      return r;
    }
    for (std::size_t i = first; i < std::min(live.size(), first + kReadSlice); ++i) {
      const KvPage::Location& at = live[i];
      ++stats_.roles_read;
      auto entry = db_.writer_.read_entry(at.offset, false);
      if (!entry || entry->header.total_length != at.length) {
        if (auto r = check_stop(); !r) {
          save(at.offset);
          return r;
        }
        log(LogLevel::kWarn, kModule, "Dropping unreadable entry at offset {}", at.offset);
        continue;
      }
      if (entry->key.size() != h_ || entry_role(*entry, db_.hash_algorithm_) != EntryRole::kRoot) {
        continue;
      }
      // Only an entry the index finds under the key it carries is a root: bytes that read as
      // another key are damage, and would be walked in place of the entry the index names.
      auto located = before->locate(entry->key, true);
      if (!located) {
        if (auto r = check_stop(); !r) {
          save(at.offset);
          return r;
        }
        return fail(located.error());
      }
      const std::optional<KvPage::Location>& indexed = *located;
      if (!indexed || indexed->offset != at.offset || (indexed->flags & kKvDeletedFlag) != 0) {
        // The pages are read as they stand now: a key stored again since the run began lies
        // behind the marked end, and one deleted since carries the mark here. Either is the
        // catch-up's, and no damage.
        const bool changed_since =
            indexed && (indexed->offset >= copied_end_ || indexed->offset == at.offset);
        if (!changed_since) {
          // A growth since the read moved the entry: the pages now name its new place.
          if (auto r = check_stop(); !r) {
            save(at.offset);
            return r;
          }
          log(LogLevel::kWarn, kModule, "Dropping unreadable entry {} at offset {}",
              to_hex(entry->key), at.offset);
        }
        continue;
      }
      add_root(entry->key, *indexed,
               entry->header.entry_type == static_cast<std::uint8_t>(EntryType::kSnapshot));
    }
    if (save_due() && first + kReadSlice < live.size()) save(live[first + kReadSlice].offset);
  }
  save(copied_end_);
  stats_.entries_dropped = before ? before->entry_count() : 0;
  live = std::vector<KvPage::Location>();
  std::sort(snapshots.begin(), snapshots.end());

  // The trees of snapshots first: they never change, so what their walks reached is what a
  // later run takes as walked. HEAD's tree changes with every store, and a list of what its
  // walks reached would keep every tree a run met until a compaction finishes: it is walked
  // anew in every run, through keys of its own, so that it also tells what only snapshots pin.
  auto walked = [&] {
    if (save_due()) save(copied_end_);
  };
  if (auto r = walk(snapshots, false, kMarked, walked); !r) return r;
  save(copied_end_);
  const std::size_t snapshots_reached = reached_.size();
  // The roots join the list by their numbers, behind what the snapshots' walks reached (with
  // the bit ReclaimRoots::kSnapshot there): the list becomes the list of copies, which every
  // root is one of, and their keys are then held once.
  for (std::size_t i = 0; i < found.roots.size(); ++i) {
    reached_.push(keys_.insert(found.roots.key(i)).first, found.roots.at(i), found.roots.bits(i));
  }
  const std::size_t root_count = found.roots.size();
  found = {};
  // HEAD, the conflict versions and the roots that are no snapshots.
  std::vector<Bytes> primary;
  if (nonzero(old_header_.head_hash)) primary.push_back(old_header_.head_hash);
  for (Bytes& key : conflict_keys(db_)) primary.push_back(std::move(key));
  if (auto r = walk(root_count,
                    [&](std::size_t i) {
                      // A snapshot's own walk is done; as a root of this walk it marks only itself.
                      const std::size_t at = snapshots_reached + i;
                      return (reached_.bits(at) & ReclaimRoots::kSnapshot) != 0
                                 ? ByteSpan()
                                 : keys_.key(reached_.number(at));
                    },
                    false, kPrimaryMarked, {});
      !r) {
    return r;
  }
  if (auto r = walk(primary, false, kPrimaryMarked); !r) return r;
  primary = {};
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < snapshots_reached; ++i) {
    // The snapshot entries themselves are roots, not what they pin.
    const std::uint32_t n = reached_.number(i);
    const ByteSpan key = keys_.key(n);
    if ((keys_.bits(n) & kPrimaryMarked) != 0 ||
        std::binary_search(snapshots.begin(), snapshots.end(), key,
                           [](const auto& a, const auto& b) {
                             return std::lexicographical_compare(a.begin(), a.end(), b.begin(),
                                                                 b.end());
                           })) {
      continue;
    }
    ++entries;
    bytes += reached_.at(i).length;
  }
  stats_.snapshot_only_entries = entries;
  stats_.snapshot_only_bytes = bytes;
  // Every walk from here on goes on from all that either walk went through.
  for (std::uint32_t n = 0; n < keys_.size(); ++n) {
    if ((keys_.bits(n) & kPrimaryMarked) != 0) keys_.set_bits(n, kMarked);
  }
  reclaim_crash_point(1);

  // Roots and what they reach, in the old log order, by their numbers.
  EntryList copies = std::move(reached_);
  reached_ = EntryList::numbers();
  copies.sort_by_offset();
  copies.drop_from(copied_end_);

  // The new file: header copies, an index block sized for the entries kept and the writes
  // until the next compaction, the log. Where that room takes a larger stage than the entries
  // kept and adds more zeros than they take and than kRoomAlwaysGiven (a stage holds eight
  // times the one below: a state file of 20,000 records took a 32 MiB block for 9 MB of
  // entries, where 4 MiB held them), the block takes only the entries kept: a growth before
  // the next compaction moves a small log, and the compaction after it lays the small block
  // out again.
  std::uint64_t kept = 0;
  for (std::size_t i = 0; i < copies.size(); ++i) kept += copies.at(i).length;
  std::uint8_t stage = stage_with_no_full_page(kBlockRoom * copies.size(), h_);
  if (const std::uint8_t tight = stage_with_no_full_page(copies.size(), h_); tight < stage) {
    const std::uint64_t zeros = kv_stage_size(stage) - kv_stage_size(tight);
    if (zeros > kept && zeros > kRoomAlwaysGiven) stage = tight;
  }
  // The copy an earlier run left goes on when its block is the one this run would lay out and
  // little of it is stale: what no copy takes over stays in the finished file as voids.
  const std::string staging = reclaim_staging_path(db_.path_);
  target_ = ReclaimTarget::resume(staging, db_.hash_algorithm_, stage, keys_);
  if (target_) {
    auto stale = target_->match_earlier(copies, old_fd_.get(), header_size_);
    if (!stale) return fail(stale.error());
    const std::uint64_t fresh = kv_stage_size(stage) + kept;
    if (*stale > fresh / kStaleShare) {
      log(LogLevel::kInfo, kModule,
          "Starting the compacted copy of {} anew: {} bytes of the one left behind are stale, "
          "where a fresh copy writes {} bytes",
          db_.path_, *stale, fresh);
      target_.reset();
    }
  }
  if (!target_) {
    auto target = ReclaimTarget::create(staging, db_.hash_algorithm_, stage, keys_);
    if (!target) return fail(target.error());
    target_ = std::move(*target);
  }
  // The catch-ups add what was written meanwhile, most often a small share.
  target_->reserve(keys_.size() + copies.size() / 8);
  for (std::size_t first = 0; first < copies.size(); first += kReadSlice) {
    if (auto r = check_stop(); !r) return r;
    for (std::size_t i = first; i < std::min(copies.size(), first + kReadSlice); ++i) {
      const KvEntry e = copies.entry(i, keys_);
      if (target_->take_over(e)) continue;
      if (auto r = copy_from_old(e); !r) return r;
    }
  }
  return target_->flush();
}

Result<void> ReclaimRun::catch_up(std::uint64_t end, const KvSnapshot& index, bool writer_held,
                                  std::vector<Bytes> roots) {
  if (end > copied_end_) {
    auto fd = open_fd(db_.path_.c_str(), O_RDONLY);
    if (!fd) return fail(fd.error());
    reclaim_crash_point(7);
    EntryScanner scan = EntryScanner::over_range(UniqueFd(*fd), copied_end_, end, false);
    // Read with no lock held: a growth that moves the log under the scan ends it, and the run.
    scan.end_quietly_when([this] { return outgrown(); });
    for (;;) {
      ScanItem item = scan.next();
      if (std::holds_alternative<std::monostate>(item)) break;
      auto* entry = std::get_if<ScannedEntry>(&item);
      if (entry == nullptr) continue;
      // Superseded and deleted entries are left behind; so is an entry the index already
      // shows superseded by a later one, which a later round copies.
      auto located = index.locate(entry->key, false);
      if (!located) return fail(located.error());
      const std::optional<KvPage::Location>& found = *located;
      if (!found || found->offset != entry->offset) continue;
      // Content-addressed entries (new tree nodes, chunks) are copied once a walk has reached
      // them: every change of the tree leaves its old nodes behind, live in the index. A walk
      // that reaches one later copies it then. Deletion records are kept for the deleted bits
      // carried over (see finish()).
      const bool root = role_of(*entry) == EntryRole::kRoot;
      if (!root && !keys_.has(entry->key, kMarked) &&
          entry->header.entry_type != static_cast<std::uint8_t>(EntryType::kDeletionRecord)) {
        continue;
      }
      if (auto r = copy_from_old(KvEntry{entry->key, entry->offset, found->length, found->flags});
          !r) {
        return r;
      }
      ++stats_.caught_up_entries;
      if (!root) continue;
      // A key written again may name other entries than its copy walked before.
      if (auto n = keys_.find(entry->key)) keys_.clear_bits(*n, kMarked);
      roots.push_back(std::move(entry->key));
    }
    if (auto r = check_stop(); !r) return r;
    copied_end_ = end;
  }
  // What the new entries name may be older entries that nothing reached when they were
  // marked: a store that finds a chunk present does not write it again.
  reached_.clear();
  if (auto r = walk(roots, writer_held); !r) return r;
  for (std::size_t i = 0; i < reached_.size(); ++i) {
    const KvPage::Location& at = reached_.at(i);
    if (at.offset >= copied_end_ || target_->holds(keys_.key(reached_.number(i)), at.offset)) {
      continue;
    }
    if (auto c = copy_from_old(reached_.entry(i, keys_)); !c) return c;
    ++stats_.caught_up_entries;
  }
  reached_.clear();
  return {};
}

Result<void> ReclaimRun::finish() {
  std::unique_lock writer_guard(db_.writer_lock_);
  std::lock_guard kv_guard(db_.kv_lock_);
  if (auto r = check_stop(); !r) return r;
  auto now = db_.snapshot();
  std::vector<Bytes> roots;
  if (nonzero(db_.writer_.header().head_hash)) roots.push_back(db_.writer_.header().head_hash);
  if (auto r = catch_up(db_.writer_.append_offset(), *now, true, std::move(roots)); !r) return r;
  // Keys deleted meanwhile: their copies carry the deleted bit as the old index does.
  for (const Bytes& key : db_.deleted_while_reclaiming_) {
    if (now->get(key) || !target_->holds(key)) continue;
    if (auto r = target_->mark_deleted(key); !r) return r;
  }
  // Measured here, not when the run began: the writes made meanwhile are in both files.
  auto old_length = file_length(db_.writer_.fd());
  if (!old_length) return fail(old_length.error());
  stats_.file_bytes_before = *old_length;
  auto header = target_->finish(old_header_, db_.writer_.header());
  if (!header) return fail(header.error());
  const std::uint64_t new_end = header->hot_tail_offset;
  stats_.entries_kept = header->entry_count;
  reclaim_crash_point(4);

  auto new_lock = DatabaseLock::acquire(target_->path());
  if (!new_lock) return fail(new_lock.error());
  if (auto r = replace_name(target_->path(), db_.path_); !r) return fail(r.error());
  std::unique_ptr<DiskKVStore> kv = target_->release();
  reclaim_crash_point(5);
  // Commits after this one go to the new file, so its name must be durable before any of
  // them is reported.
  auto dir_synced = fsync_parent_directory(db_.path_);
  reclaim_crash_point(6);
  if (!dir_synced) {
    // The disk may name the old file or the new one; both are whole. The handle stays on the
    // old file, which it still holds open, and accepts no change until the database is opened
    // again: a commit to either file could vanish with a name the disk never got.
    kv->clear_write_buffer();
    db_.write_failed_.store(true);
    log(LogLevel::kError, kModule,
        "The folder of {} could not be synced after its compaction: no further change is "
        "accepted until the database is opened again",
        db_.path_);
    return fail(dir_synced.error());
  }

  auto reopened = AppendWriter::open(db_.path_);
  if (!reopened) {
    // The database is the new file, but this handle cannot reach it: nothing more may be
    // written through the old one, whose name is gone.
    db_.kv_->mark_needs_rebuild();
    return fail(reopened.error());
  }
  reopened->set_append_offset(new_end);
  // Reads beside a writer that loaded the old index read the old file; one that loads the
  // index while it changes is done again under the lock.
  const StorageEngine::LayoutChange swapping(db_.layout_changes_);
  kv->transaction_depth = db_.kv_->transaction_depth;
  db_.kv_->clear_write_buffer();
  kv->use_snapshot_cell(db_.snapshot_cell_);
  db_.kv_ = std::move(kv);
  db_.writer_ = std::move(*reopened);
  db_.open_read_path();
  db_.file_lock_ = std::move(*new_lock);
  {
    std::unique_lock voids_guard(db_.voids_lock_);
    db_.voids_ = VoidMap(db_.hash_algorithm_);
    db_.kv_->voids.clear();
  }
  db_.reclaim_generation_.fetch_add(1);
  // The roots describe the old file only.
  remove_reclaim_roots(db_.path_);
  stats_.file_bytes_after = file_length(db_.writer_.fd()).value_or(new_end);
  db_.size_after_reclaim_.store(new_end);
  return {};
}

Result<ReclaimStats> ReclaimRun::run_steps() {
  const auto started = std::chrono::steady_clock::now();
  if (auto r = mark_and_copy(); !r) return fail(r.error());
  reclaim_crash_point(2);

  if (auto r = catch_up_beside_writers(); !r) return fail(r.error());
  if (auto r = target_->build_index(); !r) return fail(r.error());
  {
    if (auto r = catch_up(view(), {}); !r) return fail(r.error());
    if (auto r = target_->sync(); !r) return fail(r.error());
  }
  // The index and the sync took a while, and batches went on writing meanwhile: what they
  // wrote is taken beside them too, or the round under the tree lock would copy and walk it
  // all while every store waits.
  if (auto r = catch_up_beside_writers(); !r) return fail(r.error());

  // Batches that write as fast as the rounds copy would leave the round under the tree lock
  // as much as the last round beside them: they wait for it, and one more round catches up
  // with the small changes alone.
  struct BatchesHeld {
    StorageEngine& db;
    bool held = false;
    void hold() {
      std::lock_guard guard(db.batches_held_lock_);
      db.batches_held_ = held = true;
    }
    ~BatchesHeld() {
      if (!held) return;
      std::lock_guard guard(db.batches_held_lock_);
      db.batches_held_ = false;
      db.batches_released_.notify_all();
    }
  } batches_held{db_};
  if (view().end - copied_end_ >= kQuietTail) {
    batches_held.hold();
    reclaim_crash_point(9);
    if (auto r = catch_up_beside_writers(); !r) return fail(r.error());
  }

  // The last round holds the tree lock: HEAD and the conflict records stay as they are, and a
  // store that finds a chunk present from here on sees the new generation once it gets the
  // lock. Chunk stores go on until the swap takes the writer lock.
  if (auto r = check_stop(); !r) return fail(r.error());
  TreeLock tree(db_.tree_mutex_);
  const auto locked = std::chrono::steady_clock::now();
  if (auto r = check_stop(); !r) return fail(r.error());
  if (auto r = catch_up(view(), conflict_keys(db_)); !r) return fail(r.error());
  ++stats_.catch_up_rounds;
  reclaim_crash_point(3);
  if (auto r = check_stop(); !r) return fail(r.error());

  if (auto r = finish(); !r) return fail(r.error());
  tree.unlock();
  const auto ended = std::chrono::steady_clock::now();
  db_.publish_void_state();
  stats_.kept_bytes = target_->bytes();
  stats_.entries_taken_over = target_->taken_over();
  stats_.entries_voided = target_->voided();
  stats_.entries_dropped = stats_.entries_dropped > stats_.entries_kept
                               ? stats_.entries_dropped - stats_.entries_kept
                               : 0;
  stats_.seconds = std::chrono::duration<double>(ended - started).count();
  stats_.locked_seconds = std::chrono::duration<double>(ended - locked).count();
  log(LogLevel::kInfo, kModule,
      "Reclaimed space: {} bytes -> {} bytes, {} entries kept ({} caught up in {} rounds, {} "
      "taken over from an earlier run), snapshots alone pin {} entries ({} bytes), {:.2f}s, "
      "tree changes waited {:.3f}s",
      stats_.file_bytes_before, stats_.file_bytes_after, stats_.entries_kept,
      stats_.caught_up_entries, stats_.catch_up_rounds, stats_.entries_taken_over,
      stats_.snapshot_only_entries,
      stats_.snapshot_only_bytes, stats_.seconds, stats_.locked_seconds);
  return stats_;
}

void StorageEngine::wait_while_batches_held(std::size_t entries) {
  if (entries < kHeldBatchEntries || tree_mutex_.held_by_this_thread()) return;
  std::unique_lock guard(batches_held_lock_);
  ++batches_waiting_;
  batches_released_.wait_for(guard, kBatchesHeldAtMost, [this] { return !batches_held_; });
  --batches_waiting_;
}

int StorageEngine::batches_held_back() const {
  std::lock_guard guard(batches_held_lock_);
  return batches_waiting_;
}

Result<ReclaimStats> StorageEngine::reclaim_space() {
  std::lock_guard one_at_a_time(reclaim_mutex_);
  if (auto r = refuse_after_failed_sync(); !r) return fail(r.error());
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
  // A growth of the block moves log entries under a run; the next run meets the grown block.
  for (int attempt = 1;; ++attempt) {
    // A growth under way moves log entries when its copy is done: the run starts after it.
    { std::lock_guard growth_done(growth_mutex_); }
    ReclaimRun run(*this);
    auto result = run.run();
    reclaim_outgrown_.store(!result && run.outgrown());
    if (result || !run.outgrown() || attempt == kRunsWhenOutgrown) return result;
    log(LogLevel::kInfo, kModule, "Reclaiming space again: {}", result.error().display());
    std::lock_guard kv_guard(kv_lock_);
    deleted_while_reclaiming_.clear();
  }
}

}  // namespace zelkon::engine

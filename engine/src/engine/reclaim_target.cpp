// ReclaimTarget: the compacted file of a reclamation, its entries and its index.
#include "engine/reclaim_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "engine/entry_scanner.h"
#include "engine/file_io.h"
#include "engine/kv_runs.h"
#include "engine/kv_stages.h"
#include "engine/log_entry.h"

namespace zelkon::engine {

namespace {

// Copied entries are gathered into writes of about this size: large enough that a write's
// cost is its bytes, and held beside every table of the run at its peak.
constexpr std::size_t kWriteBuffer = 1 << 20;

// The stage of a left copy whose `header` a run of a database of `hash_algorithm` could go on
// with, the file being `length` bytes long.
std::optional<std::uint8_t> stage_to_go_on_with(const FileHeader& header, std::uint64_t length,
                                                std::uint16_t hash_algorithm) {
  const std::uint8_t stage = header.kv_block_stage;
  if (header.hash_algorithm != hash_algorithm || header.kv_block_offset != kHeaderRegionSize ||
      header.kv_block_length != kv_stage_size(stage) ||
      length < kHeaderRegionSize + kv_stage_size(stage)) {
    return std::nullopt;
  }
  return stage;
}

}  // namespace

std::optional<std::uint8_t> ReclaimTarget::resumable_stage(const std::string& staging,
                                                           std::uint16_t hash_algorithm) {
  auto fd = open_fd(staging.c_str(), O_RDONLY);
  if (!fd) return std::nullopt;
  UniqueFd file(*fd);
  auto pair = read_header_pair(file.get());
  auto length = file_length(file.get());
  if (!pair || !length) return std::nullopt;
  return stage_to_go_on_with(pair->header, *length, hash_algorithm);
}

Result<std::unique_ptr<ReclaimTarget>> ReclaimTarget::create(std::string staging,
                                                             std::uint16_t hash_algorithm,
                                                             std::uint8_t stage, KeyTable& keys) {
  ::unlink(staging.c_str());
  auto writer = AppendWriter::create(staging);
  if (!writer) return fail(writer.error());
  const std::uint64_t block_end = kHeaderRegionSize + kv_stage_size(stage);
  auto remove = [&](EngineError error) -> Result<std::unique_ptr<ReclaimTarget>> {
    ::unlink(staging.c_str());
    return fail(std::move(error));
  };
  auto kv_fd = open_fd(staging.c_str(), O_RDWR);
  if (!kv_fd) return remove(kv_fd.error());
  auto kv =
      DiskKVStore::create(UniqueFd(*kv_fd), hash_algorithm, kHeaderRegionSize, block_end, stage);
  if (!kv) return remove(kv.error());
  // The header names the block, so that a later run knows where the copies begin. Not synced:
  // a run that finds no such header starts a new file.
  FileHeader header = writer->header();
  header.kv_block_offset = kHeaderRegionSize;
  header.kv_block_length = kv_stage_size(stage);
  header.kv_block_stage = stage;
  header.hot_tail_offset = block_end;
  if (auto r = writer->update_header_unsynced(header); !r) return remove(r.error());
  return std::unique_ptr<ReclaimTarget>(new ReclaimTarget(std::move(staging), std::move(*writer),
                                                          std::move(*kv), stage, block_end, keys));
}

std::unique_ptr<ReclaimTarget> ReclaimTarget::resume(std::string staging,
                                                     std::uint16_t hash_algorithm,
                                                     std::uint8_t stage_wanted, KeyTable& keys) {
  auto writer = AppendWriter::open(staging);
  if (!writer) return nullptr;
  const std::uint64_t length = writer->append_offset();
  const auto stage = stage_to_go_on_with(writer->header(), length, hash_algorithm);
  if (stage != stage_wanted) return nullptr;
  const std::uint64_t start = kHeaderRegionSize + kv_stage_size(*stage);
  const std::size_t h = kv_digest_length(hash_algorithm);
  auto scan_fd = open_fd(staging.c_str(), O_RDONLY);
  if (!scan_fd) return nullptr;
  // The copies up to the first stretch that does not read whole: behind it lies an append a
  // stop cut off or a write the disk lost, and everything behind is written anew.
  EntryScanner scan = EntryScanner::over_range(UniqueFd(*scan_fd), start, length, true);
  std::uint64_t end = start;
  std::vector<Earlier> earlier;
  KeyTable earlier_keys(h);
  std::vector<std::uint32_t> last_earlier;
  for (;;) {
    ScanItem item = scan.next();
    auto* entry = std::get_if<ScannedEntry>(&item);
    if (entry == nullptr || entry->offset != end) break;
    end += entry->header.total_length;
    if (entry->header.entry_type == static_cast<std::uint8_t>(EntryType::kVoid) ||
        entry->key.size() != h) {
      continue;
    }
    auto [n, fresh] = earlier_keys.insert(entry->key);
    if (fresh) last_earlier.push_back(0);
    last_earlier[n] = static_cast<std::uint32_t>(earlier.size());
    earlier.push_back(Earlier{entry->offset, Earlier::kNone, entry->header.total_length, false});
  }
  // Nothing behind the copies may outlive them: a rebuild of the finished file scans to its
  // end, and an old entry there would come back.
  if (::ftruncate(writer->fd(), static_cast<off_t>(end)) != 0 || !fdatasync_fd(writer->fd())) {
    return nullptr;
  }
  auto kv_fd = open_fd(staging.c_str(), O_RDWR);
  if (!kv_fd) return nullptr;
  // Zeroes the block: a run that got as far as laying out the pages left them behind.
  auto kv = DiskKVStore::create(UniqueFd(*kv_fd), hash_algorithm, kHeaderRegionSize, end, *stage);
  if (!kv) return nullptr;
  std::unique_ptr<ReclaimTarget> target(
      new ReclaimTarget(std::move(staging), std::move(*writer), std::move(*kv), *stage, end, keys));
  target->copies_start_ = start;
  target->earlier_ = std::move(earlier);
  target->earlier_keys_ = std::move(earlier_keys);
  target->last_earlier_ = std::move(last_earlier);
  return target;
}

ReclaimTarget::ReclaimTarget(std::string staging, AppendWriter writer,
                             std::unique_ptr<DiskKVStore> kv, std::uint8_t stage, std::uint64_t end,
                             KeyTable& keys)
    : staging_(std::move(staging)),
      writer_(std::move(writer)),
      kv_(std::move(kv)),
      stage_(stage),
      keys_(keys),
      copies_start_(end),
      earlier_keys_(keys.key_length()),
      pending_at_(end),
      end_(end) {}

ReclaimTarget::~ReclaimTarget() {
  if (released_) return;
  if (kept_) {
    // The store's destructor would write its buffer into the pages; the next run zeroes them.
    if (kv_) kv_->clear_write_buffer();
    return;
  }
  // Nothing of a file that never became the database may stay behind, nor be written to it by
  // the store's destructor.
  if (kv_) kv_->clear_write_buffer();
  ::unlink(staging_.c_str());
}

void ReclaimTarget::reserve(std::size_t count) { copies_.reserve(count); }

const ReclaimTarget::Copy* ReclaimTarget::placed(ByteSpan key) const {
  const auto n = keys_.find(key);
  if (!n || *n >= copies_.size() || !copies_[*n].placed) return nullptr;
  return &copies_[*n];
}

Result<void> ReclaimTarget::copy(const KvEntry& source, ByteSpan raw) {
  if (pending_.size() + raw.size() > kWriteBuffer) {
    if (auto r = flush_copies(); !r) return r;
  }
  // One buffer of the write's size: grown by doublings it would reach twice that.
  if (pending_.capacity() < kWriteBuffer) pending_.reserve(kWriteBuffer);
  const std::uint64_t at = end_;
  pending_.insert(pending_.end(), raw.begin(), raw.end());
  end_ += raw.size();
  place(source, at);
  return {};
}

void ReclaimTarget::place(const KvEntry& source, std::uint64_t at) {
  const std::uint32_t n = keys_.insert(source.hash).first;
  if (n >= copies_.size()) copies_.resize(n + 1);
  Copy& c = copies_[n];
  if (c.held) {
    bytes_ -= c.length;
  } else {
    ++held_;
  }
  c = Copy{source.offset, at,
           source.length, static_cast<std::uint8_t>(source.flags & ~kKvDeletedFlag),
           true,          true};
  bytes_ += source.length;
  if (built_) unindexed_.push_back(KvEntry{source.hash, at, source.length, c.flags});
}

Result<std::uint64_t> ReclaimTarget::match_earlier(const EntryList& copies, int old_fd,
                                                   std::uint32_t header_size) {
  std::uint64_t matched = 0;
  Bytes theirs;
  Bytes ours;
  for (std::size_t i = 0; i < copies.size() && !earlier_.empty(); ++i) {
    const ByteSpan key = keys_.key(copies.number(i));
    const KvPage::Location& at = copies.at(i);
    auto n = earlier_keys_.find(key);
    if (!n) continue;
    Earlier& e = earlier_[last_earlier_[*n]];
    const std::size_t prefix = header_size + key.size();
    if (e.matched != Earlier::kNone || e.length != at.length || at.length < prefix) continue;
    // The digest covers the type, the key and the value, and the scan that found the earlier
    // copy checked it: equal prefixes are equal entries.
    theirs.resize(prefix);
    ours.resize(prefix);
    if (auto r = pread_exact(old_fd, theirs.data(), prefix, at.offset); !r) {
      return fail(r.error());
    }
    if (auto r = pread_exact(writer_.fd(), ours.data(), prefix, e.at); !r) {
      return fail(r.error());
    }
    if (theirs != ours) continue;
    e.matched = at.offset;
    matched += e.length;
  }
  return end_ - copies_start_ - matched;
}

bool ReclaimTarget::take_over(const KvEntry& source) {
  if (earlier_.empty() || placed(source.hash) != nullptr) return false;
  auto n = earlier_keys_.find(source.hash);
  if (!n) return false;
  Earlier& e = earlier_[last_earlier_[*n]];
  if (e.taken || e.matched != source.offset) return false;
  e.taken = true;
  ++taken_over_;
  place(source, e.at);
  return true;
}

bool ReclaimTarget::holds(ByteSpan key, std::uint64_t source_offset) const {
  const Copy* c = placed(key);
  return c != nullptr && c->held && c->source_offset == source_offset;
}

bool ReclaimTarget::holds(ByteSpan key) const {
  const Copy* c = placed(key);
  return c != nullptr && c->held;
}

Result<void> ReclaimTarget::flush_copies() {
  if (!pending_.empty()) {
    if (auto w = pwrite_all(writer_.fd(), pending_.data(), pending_.size(), pending_at_); !w) {
      return w;
    }
    writeback_.wrote(writer_.fd(), pending_at_, pending_.size());
    pending_.clear();
  }
  pending_at_ = end_;
  if (unindexed_.empty()) return {};
  // The store writes its hot tail behind the last entry, where the next copy overwrites it.
  kv_->hot_tail_offset = end_;
  return kv_->insert_batch(std::exchange(unindexed_, {}));
}

Result<void> ReclaimTarget::mark_deleted(ByteSpan key) {
  if (auto r = flush_copies(); !r) return r;
  if (built_) kv_->set_flags(key, kKvDeletedFlag);
  const Copy* copy = placed(key);
  if (copy == nullptr) return {};
  Copy& c = copies_[static_cast<std::size_t>(copy - copies_.data())];
  if (!built_) c.flags |= kKvDeletedFlag;
  if (c.held) {
    bytes_ -= c.length;
    --held_;
    c.held = false;
  }
  return {};
}

Result<void> ReclaimTarget::void_earlier_copies() {
  for (const Earlier& e : earlier_) {
    if (e.taken) continue;
    if (auto r = writer_.write_void(e.at, e.length); !r) return r;
    ++voided_;
  }
  earlier_ = {};
  earlier_keys_.clear();
  last_earlier_ = {};
  return {};
}

Result<void> ReclaimTarget::build_index() {
  // Copies are taken over only before the index is laid out: whatever is left of the earlier
  // copies now is stale (a key rewritten, deleted or no longer reached since), and would come
  // back in a rebuild from the log if it stayed an entry.
  if (auto r = void_earlier_copies(); !r) return r;
  if (auto r = flush_copies(); !r) return r;
  kv_->hot_tail_offset = end_;
  // Straight from the copies, each key once: a sorted run of them beside would hold every
  // key and place again. The table numbers keys the run met and did not copy too.
  std::vector<std::uint32_t> numbers;
  numbers.reserve(held_);
  for (std::uint32_t n = 0; n < copies_.size(); ++n) {
    if (copies_[n].placed) numbers.push_back(n);
  }
  const std::uint64_t count = numbers.size();
  if (auto r = kv_->place_in_zeroed_pages(
          count, [&](std::size_t i) { return keys_.key(numbers[i]); },
          [&](std::size_t i) {
            const Copy& c = copies_[numbers[i]];
            return KvPage::Location{c.at, c.length, c.flags};
          });
      !r) {
    return r;
  }
  numbers = {};
  kv_->set_entry_count(count);
  kv_->reload_all_pages();
  built_ = true;
  return sync();
}

Result<void> ReclaimTarget::sync() {
  if (auto r = flush_copies(); !r) return r;
  return fdatasync_fd(writer_.fd());
}

Result<FileHeader> ReclaimTarget::finish(const FileHeader& old_header,
                                         const FileHeader& current_header) {
  if (!built_) {
    if (auto r = build_index(); !r) return fail(r.error());
  }
  if (auto r = flush_copies(); !r) return fail(r.error());
  kv_->hot_tail_offset = end_;
  if (auto r = kv_->write_hot_tail_for_commit(); !r) return fail(r.error());
  FileHeader header = writer_.header();
  header.created_at = old_header.created_at;
  header.updated_at = current_header.updated_at;
  header.head_hash = current_header.head_hash;
  header.kv_block_offset = kHeaderRegionSize;
  header.kv_block_length = kv_stage_size(stage_);
  header.kv_block_stage = stage_;
  header.hot_tail_offset = end_;
  header.entry_count = kv_->entry_count();
  header.compacted_length = end_;
  // The header write syncs the file first: the entries, pages and hot tail are durable before
  // a header names them.
  if (auto r = writer_.update_header(header); !r) return fail(r.error());
  return header;
}

std::unique_ptr<DiskKVStore> ReclaimTarget::release() {
  released_ = true;
  return std::move(kv_);
}

}  // namespace zelkon::engine

// ReclaimTarget: the compacted file of a reclamation, its entries and its index.
#include "engine/reclaim_target.h"

#include <fcntl.h>
#include <unistd.h>

#include "engine/file_io.h"
#include "engine/kv_stages.h"

namespace zelkon::engine {

namespace {

// Copied entries are gathered into writes of about this size.
constexpr std::size_t kWriteBuffer = 4 << 20;

}  // namespace

Result<std::unique_ptr<ReclaimTarget>> ReclaimTarget::create(std::string staging,
                                                             std::uint16_t hash_algorithm,
                                                             std::uint8_t stage) {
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
  return std::unique_ptr<ReclaimTarget>(
      new ReclaimTarget(std::move(staging), std::move(*writer), std::move(*kv), stage, block_end));
}

ReclaimTarget::ReclaimTarget(std::string staging, AppendWriter writer,
                             std::unique_ptr<DiskKVStore> kv, std::uint8_t stage,
                             std::uint64_t start)
    : staging_(std::move(staging)),
      writer_(std::move(writer)),
      kv_(std::move(kv)),
      stage_(stage),
      pending_at_(start),
      end_(start) {}

ReclaimTarget::~ReclaimTarget() {
  if (released_) return;
  // Nothing of a file that never became the database may stay behind, nor be written to it by
  // the store's destructor.
  if (kv_) kv_->clear_write_buffer();
  ::unlink(staging_.c_str());
}

Result<void> ReclaimTarget::copy(const KvEntry& source, ByteSpan raw) {
  if (pending_.size() + raw.size() > kWriteBuffer) {
    if (auto r = flush_copies(); !r) return r;
  }
  const std::uint64_t at = end_;
  pending_.insert(pending_.end(), raw.begin(), raw.end());
  end_ += raw.size();
  KvEntry placed{source.hash, at, source.length,
                 static_cast<std::uint8_t>(source.flags & ~kKvDeletedFlag)};
  auto [it, fresh] = sources_.try_emplace(source.hash, Source{source.offset, source.length});
  if (!fresh) {
    bytes_ -= it->second.length;
    it->second = Source{source.offset, source.length};
  }
  bytes_ += source.length;
  if (built_) {
    unindexed_.push_back(std::move(placed));
  } else {
    placed_.insert_or_assign(source.hash, std::move(placed));
  }
  return {};
}

bool ReclaimTarget::holds(ByteSpan key, std::uint64_t source_offset) const {
  auto it = sources_.find(key);
  return it != sources_.end() && it->second.offset == source_offset;
}

bool ReclaimTarget::holds(ByteSpan key) const { return sources_.contains(key); }

Result<void> ReclaimTarget::flush_copies() {
  if (!pending_.empty()) {
    if (auto w = pwrite_all(writer_.fd(), pending_.data(), pending_.size(), pending_at_); !w) {
      return w;
    }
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
  if (built_) {
    kv_->set_flags(key, kKvDeletedFlag);
  } else if (auto it = placed_.find(key); it != placed_.end()) {
    it->second.flags |= kKvDeletedFlag;
  }
  if (auto it = sources_.find(key); it != sources_.end()) {
    bytes_ -= it->second.length;
    sources_.erase(it);
  }
  return {};
}

Result<void> ReclaimTarget::build_index() {
  if (auto r = flush_copies(); !r) return r;
  std::vector<KvBulkItem> items;
  items.reserve(placed_.size());
  for (auto& [hash, e] : placed_) items.push_back(std::move(e));
  placed_ = {};
  kv_->hot_tail_offset = end_;
  const std::uint64_t count = items.size();
  if (auto r = kv_->place_in_zeroed_pages(std::move(items)); !r) return r;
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

// Re-bucketing the index into the pages of a larger stage: collect, bulk insert, drain, reload.
#include "engine/disk_kv_store.h"
#include "engine/file_header.h"
#include "engine/kv_expand.h"
#include "engine/kv_stages.h"
#include "engine/log.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kModule = "disk_kv_store";

}  // namespace

Result<std::vector<KvEntry>> DiskKVStore::page_entries_for_collect(std::uint64_t bucket) const {
  std::vector<std::uint8_t> page(page_size_, 0);
  auto read = pread_exact(file_.get(), page.data(), page.size(), page_offset(bucket));
  auto decoded = read ? KvPage::decode(page, digest_length_)
                      : Result<std::vector<KvEntry>>(std::unexpected(read.error()));
  if (decoded) return decoded;
  // The pages are about to be zeroed, so a page that cannot be read must not be skipped:
  // take the published image of it, or stop before anything is written.
  auto current = snapshot();
  if (current && current->bucket_count() == bucket_count_ && !unpublished_pages_.contains(bucket)) {
    if (const auto* image = current->page_images()->page(bucket)) {
      if (auto from_image = KvPage::decode(*image, digest_length_)) return from_image;
    }
  }
  return decoded;
}

Result<std::vector<KvEntry>> DiskKVStore::collect_all_entries() const {
  KvEntryMap all;
  for (std::uint64_t i = 0; i < bucket_count_; ++i) {
    auto entries = page_entries_for_collect(i);
    if (!entries) return fail(entries.error());
    for (KvEntry& e : *entries) {
      auto key = e.hash;
      all.insert_or_assign(std::move(key), std::move(e));
    }
  }
  for (const auto& [hash, e] : write_buffer_) all.insert_or_assign(hash, e);
  std::vector<KvEntry> out;
  out.reserve(all.size());
  for (auto& [hash, e] : all) out.push_back(std::move(e));
  return out;
}

void DiskKVStore::bulk_insert(std::vector<KvBulkItem> items) {
  for (KvBulkItem& item : items) {
    const bool buffered = write_buffer_.contains(std::span<const std::uint8_t>(item.hash));
    if (!buffered && !contains_including_deleted(item.hash)) ++entry_count;
    put_buffered(std::move(item));
    if (write_buffer_.size() >= kFlushThreshold) {
      if (auto r = drain_to_pages(); !r) {
        log(LogLevel::kWarn, kModule, "Flush failed during bulk_insert: {}", r.error());
      }
    }
  }
}

Result<void> DiskKVStore::drain_to_pages() {
  if (write_buffer_.empty()) return {};
  std::vector<KvEntry> refused;
  std::vector<KvEntry> kept;
  auto modified = write_buffer_to_pages(refused, kept);
  if (!modified) return fail(modified.error());
  write_buffer_.clear();
  forget_published_buffer();
  for (KvEntry& e : refused) put_buffered(std::move(e));
  for (KvEntry& e : kept) put_buffered(std::move(e));
  return {};
}

void DiskKVStore::reload_all_pages() {
  shared_nvt_ = std::make_shared<const Nvt>(nvt_);
  std::vector<std::vector<std::uint8_t>> pages;
  pages.reserve(bucket_count_);
  for (std::uint64_t i = 0; i < bucket_count_; ++i) {
    std::vector<std::uint8_t> page(page_size_, 0);
    if (!pread_exact(file_.get(), page.data(), page.size(), page_offset(i))) {
      std::fill(page.begin(), page.end(), 0);
    }
    pages.push_back(std::move(page));
  }
  unpublished_pages_.clear();
  publish_with(KvPageImages::from_pages(std::move(pages)));
}

Result<void> DiskKVStore::finalize_expansion(std::uint8_t new_stage, std::uint64_t relocated_start,
                                             std::uint64_t relocated_end, std::uint64_t shift,
                                             std::uint64_t new_hot_tail_offset) {
  // Any failure below leaves pages of two layouts: only a rebuild from the log can repair them.
  const bool rebuild_before = needs_rebuild_;
  needs_rebuild_ = true;
  const std::uint64_t n = kv_stage_size(new_stage) / page_size_;
  // The live entries as readers see them now, before the pages are laid out anew.
  std::vector<KvEntry> live = snapshot()->all_entries();

  if (auto z = zero_pages(n); !z) return z;
  growth_crash_point(5);
  kv_block_length_ = kv_stage_size(new_stage);
  stage_ = new_stage;
  bucket_count_ = n;
  nvt_ = Nvt::new_hash(n);
  hot_tail_offset = new_hot_tail_offset;
  entry_count = 0;

  for (KvEntry& e : live) {
    if (e.offset >= relocated_start && e.offset < relocated_end) e.offset += shift;
  }
  // Every live entry is placed again below; buffered ones with their old offsets must go.
  write_buffer_.clear();
  forget_published_buffer();
  pending_hot_.clear();
  const std::uint64_t placed = live.size();
  bulk_insert(std::move(live));
  if (auto d = drain_to_pages(); !d) return d;
  entry_count = placed;
  if (auto s = fsync_fd(file_.get()); !s) return s;
  growth_crash_point(6);

  auto pair = read_header_pair(file_.get());
  if (!pair) return fail(pair.error());
  FileHeader header = pair->header;
  header.kv_block_length = kv_block_length_;
  header.kv_block_stage = new_stage;
  header.expansion_in_progress = false;
  header.target_stage = 0;
  header.hot_tail_offset = new_hot_tail_offset;
  if (auto w = write_header(file_.get(), header, pair->active_slot); !w) return w;
  if (auto s = fsync_fd(file_.get()); !s) return s;

  reload_all_pages();
  pending_target_stage.reset();
  needs_rebuild_ = rebuild_before;
  // The hot tail goes last: until it exists, an open after a crash finds none at the new
  // place and rebuilds the index from the log instead of trusting half-written pages.
  if (auto w = write_hot_tail_of_buffer(true); !w) return w;
  growth_crash_point(7);
  log(LogLevel::kInfo, kModule,
      "KV block expansion finalized (target_stage={}, new_bucket_count={}, new_pages_size={})",
      new_stage, n, n * page_size_);
  return {};
}

}  // namespace zelkon::engine

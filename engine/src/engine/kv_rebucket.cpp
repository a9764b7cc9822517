// Re-bucketing the index into the pages of a larger stage: collect, bulk insert, drain, reload.
#include <algorithm>
#include <functional>

#include "engine/disk_kv_store.h"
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
  if (auto from_cache = cached_page_entries(bucket)) return std::move(*from_cache);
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
    if (put_buffered(std::move(item))) ++uncounted_entries_;
    if (write_buffer_.size() >= kFlushThreshold) {
      if (auto r = drain_to_pages(); !r) {
        log(LogLevel::kWarn, kModule, "Flush failed during bulk_insert: {}", r.error());
      }
    }
  }
}

Result<void> DiskKVStore::place_in_zeroed_pages(std::vector<KvBulkItem> items) {
  KvRun::Builder run;
  for (const KvBulkItem& item : items) run.add(item);
  items = {};
  return place_in_zeroed_pages(*run.build());
}

namespace {

// Where the pages of a layout go, and the source that follows their writes.
struct PageTarget {
  int fd = -1;
  std::uint64_t block_offset = 0;
  std::uint64_t bucket_count = 0;
  std::uint64_t page_size = 0;
  std::size_t digest_length = 0;
  const Nvt* nvt = nullptr;
  KvPageSource* pages = nullptr;  // null while the store has none
};

// Index entries to place, each hash once: entry i is `hash(i)` at `location(i)`.
struct PageEntries {
  std::size_t count = 0;
  std::function<std::span<const std::uint8_t>(std::size_t)> hash;
  std::function<KvPage::Location(std::size_t)> location;
};

// Writes the entries of `run` into pages that hold nothing yet (the caller syncs). Every page is
// empty, so the pages are built in memory and written in runs: one pass over the block instead
// of a read and a write of each page per 512 entries. With `every_page` the block need not be
// zero: pages that take no entry are written as zeros too, so the block is written once instead
// of zeroed first and then filled. Entries a full page refuses go to `refused`; `census`, when
// known, counts the live entries placed, and a failed write makes it unknown.
Result<void> write_run_to_pages(const PageTarget& to, const PageEntries& run, bool every_page,
                                std::vector<KvEntry>& refused, std::optional<KvCensus>& census) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
  order.reserve(run.count);
  for (std::size_t i = 0; i < run.count; ++i) {
    order.emplace_back(to.nvt->bucket_for(run.hash(i)), static_cast<std::uint32_t>(i));
  }
  std::sort(order.begin(), order.end());
  constexpr std::uint64_t kRunPages = 64;
  std::vector<std::uint8_t> pages;
  auto next = order.begin();
  for (std::uint64_t first = 0; first < to.bucket_count && (every_page || next != order.end());
       first += kRunPages) {
    const std::uint64_t count = std::min(kRunPages, to.bucket_count - first);
    if (!every_page && (next == order.end() || next->first >= first + count)) continue;
    pages.assign(count * to.page_size, 0);
    std::vector<bool> used(count, false);
    for (; next != order.end() && next->first < first + count; ++next) {
      const std::uint64_t k = next->first - first;
      const std::span<std::uint8_t> page(pages.data() + k * to.page_size, to.page_size);
      const KvPage::Location at = run.location(next->second);
      const auto hash = run.hash(next->second);
      used[k] = true;
      if (!KvPage::append(page, to.digest_length, hash, at)) {
        refused.push_back(KvEntry{Bytes(hash.begin(), hash.end()), at.offset, at.length, at.flags});
      } else if (census && (at.flags & kKvDeletedFlag) == 0) {
        census->add(at.flags, hash);
      }
    }
    for (std::uint64_t k = 0; k < count; ++k) {
      if (used[k]) KvPage::seal({pages.data() + k * to.page_size, to.page_size}, to.digest_length);
    }
    if (to.pages) to.pages->begin_write();
    auto w = pwrite_all(to.fd, pages.data(), pages.size(), to.block_offset + first * to.page_size);
    if (to.pages) {
      for (std::uint64_t k = 0; k < count; ++k) {
        to.pages->wrote(first + k, w ? std::span<const std::uint8_t>(
                                           pages.data() + k * to.page_size, to.page_size)
                                     : std::span<const std::uint8_t>());
      }
      to.pages->end_write();
    }
    if (!w) {
      census.reset();
      return w;
    }
  }
  return {};
}

}  // namespace

Result<void> DiskKVStore::place_in_zeroed_pages(const KvRun& run) {
  return place_in_zeroed_pages(
      run.size(), [&run](std::size_t i) { return run.hash(i); },
      [&run](std::size_t i) { return run.location(i); });
}

Result<void> DiskKVStore::place_in_zeroed_pages(
    std::size_t count, const std::function<std::span<const std::uint8_t>(std::size_t)>& hash,
    const std::function<KvPage::Location(std::size_t)>& location) {
  std::vector<KvEntry> refused;
  // The page source does not follow these writes: every page of the block is written once, and
  // it would keep a copy of the last few thousand (its whole cache, about 6 MiB) that no lookup
  // asked for. The source is made anew after them instead, so that it holds nothing of the
  // block as it was, and one that readers may hold is retired.
  auto placed = write_run_to_pages(
      {file_.get(), kv_block_offset_, bucket_count_, page_size_, digest_length_, &nvt_, nullptr},
      {count, hash, location}, false, refused, page_census_);
  // A full page refuses an entry, which then stays buffered.
  for (KvEntry& e : refused) put_buffered(std::move(e));
  if (pages_) pages_->retire();
  if (auto m = make_page_source(); !m) return m;
  if (!placed) return placed;
  return fdatasync_fd(file_.get());
}

Result<void> KvLayoutJob::write() {
  return write_run_to_pages(
      {fd, block_offset, bucket_count, page_size, digest_length, &nvt, pages.get()},
      {entries->size(), [this](std::size_t i) { return entries->hash(i); },
       [this](std::size_t i) { return entries->location(i); }},
      true, refused, census);
}

Result<void> DiskKVStore::drain_to_pages() {
  if (write_buffer_.empty()) return {};
  std::vector<KvEntry> refused;
  std::vector<KvEntry> kept;
  std::uint64_t placed_new = 0;
  auto modified = write_buffer_to_pages(refused, kept, placed_new);
  if (!modified) return fail(modified.error());
  write_buffer_.clear();
  forget_published_buffer();
  for (KvEntry& e : refused) put_buffered(std::move(e));
  for (KvEntry& e : kept) put_buffered(std::move(e));
  settle_count(placed_new);
  return {};
}

void DiskKVStore::reload_all_pages() {
  shared_nvt_ = std::make_shared<const Nvt>(nvt_);
  // The pages are read from the file when needed; a layout change already made a new source,
  // otherwise a fresh one drops whatever the cache held.
  if (!pages_ || pages_ == published_pages_ || pages_->retired()) {
    if (auto m = make_page_source(); !m) {
      log(LogLevel::kError, kModule, "KV pages cannot be read: {}", m.error());
    }
  }
  interim_entries_.reset();
  publish_with(pages_);
}

std::unique_ptr<KvLayoutJob> DiskKVStore::begin_layout(std::uint8_t new_stage,
                                                       std::shared_ptr<const KvRun> live,
                                                       const KvOffsetShift& shift,
                                                       std::span<const std::uint64_t> voided,
                                                       std::uint64_t new_hot_tail_offset) {
  // Until the new pages are in place, an open after a crash rebuilds the index from the log,
  // and so must the next open after a failure that leaves pages of two layouts.
  needs_rebuild_before_layout_ = needs_rebuild_;
  needs_rebuild_ = true;
  pages_frozen_ = true;
  // Buffered entries of the moved zone move with it; those the copy made voids leave the
  // index, as their page entries do.
  KvEntryMap moved;
  moved.reserve(write_buffer_.size());
  for (auto& [hash, e] : write_buffer_) {
    if (e.offset >= shift.start && e.offset < shift.end &&
        std::binary_search(voided.begin(), voided.end(), e.offset)) {
      continue;
    }
    KvEntry entry = std::move(e);
    entry.offset = shift.apply(entry.offset);
    moved.emplace(hash, std::move(entry));
  }
  write_buffer_.clear();
  forget_published_buffer();
  for (auto& [hash, e] : moved) put_buffered(std::move(e));
  counted_entries_ = live->size();
  uncounted_entries_ = write_buffer_.size();

  // Readers see every entry in memory before any page is laid out, and the old pages retire.
  publish_without_pages(std::move(live));
  set_layout(new_stage);
  shared_nvt_ = std::make_shared<const Nvt>(nvt_);
  auto job = std::make_unique<KvLayoutJob>();
  if (auto m = make_page_source(); !m) {
    // The pages are still written; end_layout() tries again to give readers a source.
    pages_.reset();
    log(LogLevel::kError, kModule, "KV pages of stage {} cannot be read: {}", new_stage, m.error());
  }
  hot_tail_offset = new_hot_tail_offset;
  job->entries = interim_entries_;
  job->pages = pages_;
  job->nvt = nvt_;
  job->fd = file_.get();
  job->block_offset = kv_block_offset_;
  job->bucket_count = bucket_count_;
  job->page_size = page_size_;
  job->digest_length = digest_length_;
  return job;
}

void DiskKVStore::end_layout(KvLayoutJob& job) {
  std::uint64_t placed = job.entries->size() - job.refused.size();
  for (KvEntry& e : job.refused) {
    if (!write_buffer_.contains(e.hash)) put_buffered(std::move(e));
  }
  job.refused.clear();
  counted_entries_ = placed;
  uncounted_entries_ = write_buffer_.size();
  page_census_ = std::move(job.census);
  interim_entries_.reset();
  pages_frozen_ = false;
  reload_all_pages();
  pending_target_stage.reset();
  needs_rebuild_ = needs_rebuild_before_layout_;
  log(LogLevel::kInfo, kModule,
      "KV block expansion finalized (target_stage={}, new_bucket_count={}, new_pages_size={})",
      stage_, bucket_count_, bucket_count_ * page_size_);
}

}  // namespace zelkon::engine

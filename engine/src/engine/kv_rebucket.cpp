// Re-bucketing the index into the pages of a larger stage: collect, bulk insert, drain, reload.
#include <algorithm>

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

Result<void> DiskKVStore::place_in_zeroed_pages(const KvRun& run, const KvOffsetShift& shift,
                                                bool every_page) {
  // Every page is empty, so the pages are built in memory and written in runs: one pass over
  // the block instead of a read and a write of each page per 512 entries. The entries go in
  // bucket order, straight into the page images.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
  order.reserve(run.size());
  for (std::size_t i = 0; i < run.size(); ++i) {
    order.emplace_back(nvt_.bucket_for(run.hash(i)), static_cast<std::uint32_t>(i));
  }
  std::sort(order.begin(), order.end());
  constexpr std::uint64_t kRunPages = 64;
  std::vector<std::uint8_t> pages;
  auto next = order.begin();
  for (std::uint64_t first = 0; first < bucket_count_ && (every_page || next != order.end());
       first += kRunPages) {
    const std::uint64_t count = std::min(kRunPages, bucket_count_ - first);
    if (!every_page && (next == order.end() || next->first >= first + count)) continue;
    pages.assign(count * page_size_, 0);
    std::vector<bool> used(count, false);
    for (; next != order.end() && next->first < first + count; ++next) {
      const std::uint64_t k = next->first - first;
      const std::span<std::uint8_t> page(pages.data() + k * page_size_, page_size_);
      KvPage::Location at = run.location(next->second);
      at.offset = shift.apply(at.offset);
      const auto hash = run.hash(next->second);
      used[k] = true;
      // A full page refuses the entry, which then stays buffered.
      if (!KvPage::append(page, digest_length_, hash, at)) {
        put_buffered(KvEntry{Bytes(hash.begin(), hash.end()), at.offset, at.length, at.flags});
      } else if (page_census_ && (at.flags & kKvDeletedFlag) == 0) {
        page_census_->add(at.flags, hash);
      }
    }
    for (std::uint64_t k = 0; k < count; ++k) {
      if (used[k]) KvPage::seal({pages.data() + k * page_size_, page_size_}, digest_length_);
    }
    if (pages_) pages_->begin_write();
    auto w = pwrite_all(file_.get(), pages.data(), pages.size(), page_offset(first));
    if (pages_) {
      for (std::uint64_t k = 0; k < count; ++k) {
        pages_->wrote(first + k,
                      w ? std::span<const std::uint8_t>(pages.data() + k * page_size_, page_size_)
                        : std::span<const std::uint8_t>());
      }
      pages_->end_write();
    }
    if (!w) {
      page_census_.reset();
      return w;
    }
  }
  return fdatasync_fd(file_.get());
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

Result<void> DiskKVStore::finalize_expansion(std::uint8_t new_stage, std::uint64_t relocated_start,
                                             std::uint64_t relocated_end, std::uint64_t shift,
                                             std::uint64_t new_hot_tail_offset,
                                             std::span<const std::uint64_t> voided) {
  // Any failure below leaves pages of two layouts: only a rebuild from the log can repair them.
  const bool rebuild_before = needs_rebuild_;
  needs_rebuild_ = true;
  const std::uint64_t n = kv_stage_size(new_stage) / page_size_;
  // The live entries as readers see them now, before the pages are laid out anew: one sorted
  // run, which readers search meanwhile and the new pages are filled from.
  const std::shared_ptr<const KvRun> live = [&] {
    // The builder lives only while it builds: its buffers, as large as the run, are freed
    // before the pages are filled, which is the peak of a growth's memory.
    KvRun::Builder collect;
    const auto snap = snapshot();
    collect.reserve(snap->entry_count(), snap->entry_count() * digest_length_);
    snap->for_each_live_entry([&](std::span<const std::uint8_t> hash, const KvPage::Location& at) {
      if (!std::binary_search(voided.begin(), voided.end(), at.offset)) collect.add(hash, at);
      return true;
    });
    return collect.build();
  }();
  publish_without_pages(live);

  // The new block still holds the log bytes moved out of its way: the placing below writes
  // every page of it, empty ones as zeros, so it is not zeroed first (an open after a crash
  // before the hot tail exists at its new place rebuilds the index from the log anyway).
  growth_crash_point(5);
  kv_block_length_ = kv_stage_size(new_stage);
  stage_ = new_stage;
  bucket_count_ = n;
  nvt_ = Nvt::new_hash(n);
  if (auto m = make_page_source(); !m) return m;
  hot_tail_offset = new_hot_tail_offset;

  // Every live entry is placed again below; buffered ones with their old offsets must go.
  write_buffer_.clear();
  forget_published_buffer();
  const std::uint64_t placed = live->size();
  if (auto p = place_in_zeroed_pages(*live, {relocated_start, relocated_end, shift}, true); !p) {
    return p;
  }
  if (auto d = drain_to_pages(); !d) return d;
  set_entry_count(placed);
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

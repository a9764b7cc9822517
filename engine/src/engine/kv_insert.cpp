// DiskKVStore writing side: insert, page flush, hot tail writes and page refresh.
#include <algorithm>
#include <chrono>
#include <span>

#include "engine/binary_utils.h"
#include "engine/disk_kv_store.h"
#include "engine/log.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kModule = "disk_kv_store";

// Pages read and written with one call by a flush.
constexpr std::uint64_t kPagesPerRun = 64;

}  // namespace

Result<void> DiskKVStore::insert(KvEntry entry) { return insert_one(std::move(entry), true); }

// Inserts only buffer: the owner writes the pages at its next checkpoint (see flush_due()),
// where a flush touches each page once with all of its entries. Only a batch that reaches
// the buffer's hard bound on its own flushes on the way, to keep memory bounded; the engine
// cuts its batches so that this never happens under an uncommitted batch.
Result<void> DiskKVStore::insert_batch(std::vector<KvEntry> entries) {
  for (KvEntry& e : entries) {
    if (put_buffered(std::move(e))) ++uncounted_entries_;
    if (write_buffer_.size() >= kBatchFlushThreshold) {
      if (auto r = flush(); !r) {
        publish_snapshot();
        return r;
      }
    }
  }
  publish_snapshot();
  return {};
}

Result<void> DiskKVStore::insert_one(KvEntry entry, bool publish) {
  if (put_buffered(std::move(entry))) ++uncounted_entries_;
  if (publish) publish_snapshot();
  return {};
}

std::size_t DiskKVStore::flush_bound() const {
  // Several entries per page make a flush write each page once for all of them; the cap
  // keeps the buffer (and what an open after a kill replays into it) small in memory.
  const std::uint64_t scaled = bucket_count_ * kFlushEntriesPerPage;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(scaled, kFlushThreshold, kMaxFlushThreshold));
}

bool DiskKVStore::flush_due() const { return write_buffer_.size() >= flush_bound(); }

std::vector<std::uint8_t> DiskKVStore::hot_tail_image() const {
  std::vector<KvEntry> entries;
  entries.reserve(write_buffer_.size());
  for (const auto& [hash, e] : write_buffer_) entries.push_back(e);
  const std::optional<KvCensus> census = census_for_tail();
  return HotTail::encode(entries, voids, digest_length_, census ? &*census : nullptr);
}

Result<void> DiskKVStore::write_hot_tail_synced(bool cut) {
  if (!cut) {
    if (auto r = write_hot_tail_of_buffer(false); !r) return r;
    return fdatasync_fd(file_.get());
  }
  return write_hot_tail_of_buffer(true);
}

void DiskKVStore::buffer_insert(KvEntry entry) {
  if (put_buffered(std::move(entry))) ++uncounted_entries_;
}

Result<void> DiskKVStore::write_hot_tail_of_buffer(bool truncate_and_sync) {
  std::vector<KvEntry> entries;
  entries.reserve(write_buffer_.size());
  for (const auto& [hash, e] : write_buffer_) entries.push_back(e);
  const std::optional<KvCensus> census = census_for_tail();
  auto end = write_hot_tail(file_.get(), hot_tail_offset, entries, voids, digest_length_,
                            census ? &*census : nullptr);
  if (!end) return fail(end.error());
  if (!truncate_and_sync) return {};
  if (auto t = truncate_to(*end); !t) return t;
  return fdatasync_fd(file_.get());
}

Result<void> DiskKVStore::write_hot_tail_for_commit() { return write_hot_tail_of_buffer(false); }

std::optional<std::vector<KvEntry>> DiskKVStore::page_entries_for_rewrite(
    std::uint64_t bucket, const std::vector<std::uint8_t>& page) {
  auto decoded = KvPage::decode(page, digest_length_);
  if (decoded) return std::move(*decoded);
  // The cache may still hold a checked copy of what the damaged page held.
  if (auto from_cache = cached_page_entries(bucket)) {
    log(LogLevel::kWarn, kModule,
        "Corrupt KV page at bucket {}: {}. Resetting. (restored {} entries from memory)", bucket,
        decoded.error(), from_cache->size());
    return from_cache;
  }
  // Resetting the page would drop what it held from the index; the entries of this flush stay
  // buffered instead, and the damaged page makes the next open rebuild the index from the log.
  log(LogLevel::kError, kModule,
      "Corrupt KV page at bucket {}: {}. Keeping its entries buffered until the index is "
      "rebuilt from the log.",
      bucket, decoded.error());
  needs_rebuild_ = true;
  return std::nullopt;
}

Result<std::vector<std::uint64_t>> DiskKVStore::write_buffer_to_pages(
    std::vector<KvEntry>& overflow, std::vector<KvEntry>& kept, std::uint64_t& placed_new) {
  placed_new = 0;
  // The buffered entries in bucket order (stable: entries of one bucket keep the order in which
  // a full page refuses them).
  std::vector<std::pair<std::uint64_t, const KvEntry*>> by_bucket;
  by_bucket.reserve(write_buffer_.size());
  for (const auto& [hash, e] : write_buffer_) by_bucket.emplace_back(nvt_.bucket_for(hash), &e);
  std::stable_sort(by_bucket.begin(), by_bucket.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // The log entries the pages are about to name must be on the disk before any page is: the
  // disk may write a page back before the sync below, and a page that survives a power cut
  // naming bytes that did not would read as the end of the file with nothing marking the
  // open dirty (the older value of the key, still in the log, would be lost to the index).
  if (auto s = fdatasync_fd(file_.get()); !s) return fail(s.error());

  // The census follows each change of a page; it stays unknown when this flush fails or
  // meets a page it cannot change in place (damaged, or restored from the cache).
  std::optional<KvCensus> census = std::move(page_census_);
  page_census_.reset();
  std::vector<std::uint64_t> modified;
  std::vector<KvEntry> refused;
  std::vector<KvEntry> unplaced;
  // The pages are read in runs of up to kPagesPerRun buckets, one call each, pages this flush
  // does not change included (a large buffer touches most pages of the block, and a call per
  // page would cost more than the copying); each page it changes is changed in place in the
  // run's buffer, and only those are written back, consecutive ones with one call.
  std::vector<std::uint8_t> run;
  for (auto first = by_bucket.begin(); first != by_bucket.end();) {
    const std::uint64_t run_start = first->first;
    auto run_end = first;
    while (run_end != by_bucket.end() && run_end->first - run_start < kPagesPerRun) ++run_end;
    const std::uint64_t pages = std::prev(run_end)->first - run_start + 1;
    run.resize(pages * page_size_);
    if (auto r = pread_exact(file_.get(), run.data(), run.size(), page_offset(run_start)); !r) {
      return fail(r.error());
    }
    // The pages to write: changed ones, but no damaged page that could not be restored.
    std::vector<bool> keep(pages, false);
    for (auto at = first; at != run_end;) {
      const std::uint64_t bucket = at->first;
      auto last = at;
      while (last != run_end && last->first == bucket) ++last;
      const std::span<const std::pair<std::uint64_t, const KvEntry*>> entries(at, last);
      at = last;
      const std::span<std::uint8_t> page(run.data() + (bucket - run_start) * page_size_,
                                         page_size_);
      // A checked page takes its entries in place: no decoding into entries and encoding back.
      const bool in_place = KvPage::is_valid(page, digest_length_) &&
                            std::all_of(entries.begin(), entries.end(), [&](const auto& item) {
                              return item.second->hash.size() == digest_length_;
                            });
      if (in_place) {
        keep[bucket - run_start] = true;
        const std::uint16_t before = load_u16_le(page.data() + KvPage::kCountAt);
        for (const auto& [b, e] : entries) {
          std::optional<std::uint8_t> old_flags;
          if (census) {
            if (auto old = KvPage::find(page, digest_length_, e->hash, true)) {
              old_flags = old->flags;
            }
          }
          if (!KvPage::upsert(page, digest_length_, *e)) {
            refused.push_back(*e);
            continue;
          }
          if (!census) continue;
          if (old_flags && (*old_flags & kKvDeletedFlag) == 0) census->remove(*old_flags, e->hash);
          if (!e->deleted()) census->add(e->flags, e->hash);
        }
        placed_new += load_u16_le(page.data() + KvPage::kCountAt) - before;
        KvPage::seal(page, digest_length_);
        continue;
      }
      census.reset();
      const std::vector<std::uint8_t> image(page.begin(), page.end());
      auto list = page_entries_for_rewrite(bucket, image);
      if (!list) {
        for (const auto& [b, e] : entries) unplaced.push_back(*e);
        continue;
      }
      keep[bucket - run_start] = true;
      const std::size_t before = list->size();
      for (const auto& [b, e] : entries) {
        if (!KvPage::insert_entry(*list, *e)) refused.push_back(*e);
      }
      placed_new += list->size() - before;
      std::vector<std::uint8_t> encoded = KvPage::encode(*list, digest_length_);
      std::copy(encoded.begin(), encoded.end(), page.begin());
    }
    first = run_end;
    // A damaged page that could not be restored stays as it is on disk, as do the pages this
    // flush left alone: the run is written around them.
    for (std::uint64_t i = 0; i < pages;) {
      if (!keep[i]) {
        ++i;
        continue;
      }
      std::uint64_t j = i;
      while (j < pages && keep[j]) ++j;
      if (auto w = write_pages(
              run_start + i,
              std::span<const std::uint8_t>(run.data() + i * page_size_, (j - i) * page_size_));
          !w) {
        return fail(w.error());
      }
      for (std::uint64_t k = i; k < j; ++k) modified.push_back(run_start + k);
      i = j;
    }
  }
  if (auto s = fdatasync_fd(file_.get()); !s) return fail(s.error());
  page_census_ = std::move(census);
  overflow = std::move(refused);
  kept = std::move(unplaced);
  return modified;
}

Result<void> DiskKVStore::flush() {
  // A growth reads the pages with no lock or lays them out anew: the entries stay buffered.
  if (write_buffer_.empty() || pages_frozen_) return {};
  const auto started = std::chrono::steady_clock::now();
  log(LogLevel::kDebug, kModule,
      "flush: starting (write_buffer_len={}, bucket_count={}, stage={}, kv_block_offset={}, "
      "kv_block_length={})",
      write_buffer_.size(), bucket_count_, stage_, kv_block_offset_, kv_block_length_);

  std::vector<KvEntry> overflow;
  std::vector<KvEntry> kept;
  std::uint64_t placed_new = 0;
  auto modified = write_buffer_to_pages(overflow, kept, placed_new);
  if (!modified) return fail(modified.error());

  // The pages now hold every buffered entry except the refused and the kept ones, which go
  // back into the buffer before anything is published: readers never see them missing.
  write_buffer_.clear();
  forget_published_buffer();
  const std::size_t overflow_count = overflow.size();
  for (KvEntry& e : overflow) put_buffered(std::move(e));
  for (KvEntry& e : kept) put_buffered(std::move(e));
  settle_count(placed_new);
  log(LogLevel::kDebug, kModule, "flush: pages written (overflow_count={}, modified_buckets={})",
      overflow_count, modified->size());

  if (overflow_count > 0) {
    refresh_pages(*modified);
    const std::uint8_t old_stage = stage_;
    if (auto grown = try_expand(); !grown) {
      // The index cannot grow: the refused entries stay findable in the buffer and, across a
      // restart, in the hot tail.
      if (auto w = write_hot_tail_of_buffer(true); !w) {
        log(LogLevel::kError, kModule, "Failed to keep overflow entries in the hot tail: {}",
            w.error());
      }
      log(LogLevel::kError, kModule,
          "KV index cannot place {} entries ({}); they stay in the write buffer and hot tail",
          overflow_count, grown.error());
      publish_snapshot();
      return grown;
    }
    if (stage_ != old_stage) return flush();
    log(LogLevel::kDebug, kModule,
        "flush: writing overflow entries to hot tail (resize blocked) (overflow_count={}, "
        "hot_tail_offset={})",
        overflow_count, hot_tail_offset);
    if (auto w = write_hot_tail_of_buffer(true); !w) return w;
    publish_snapshot();
    record_flush_duration(started);
    return {};
  }

  log(LogLevel::kDebug, kModule,
      "flush: all entries fit in pages, clearing hot tail (hot_tail_offset={})", hot_tail_offset);
  if (transaction_depth == 0) {
    // Normally an entry-less hot tail; entries kept back from a damaged page are written too.
    if (auto w = write_hot_tail_of_buffer(false); !w) {
      return fail(EngineError::from_io(
          IoError::other(fmt::format("Failed to write hot tail after page flush: {}", w.error()))));
    }
  }
  refresh_pages(*modified);
  record_flush_duration(started);
  return {};
}

void DiskKVStore::settle_count(std::uint64_t placed_new) {
  counted_entries_ += placed_new;
  // What stays buffered was refused by a full page or kept from a damaged one: not in a page.
  uncounted_entries_ = write_buffer_.size();
}

void DiskKVStore::set_entry_count(std::uint64_t total) {
  uncounted_entries_ = std::min<std::uint64_t>(write_buffer_.size(), total);
  counted_entries_ = total - uncounted_entries_;
}

void DiskKVStore::record_flush_duration(std::chrono::steady_clock::time_point started) {
  last_flush_seconds_ =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ++flushes_recorded_;
}

void DiskKVStore::refresh_pages(const std::vector<std::uint64_t>& /*buckets*/) {
  if (shared_nvt_->bucket_count() != nvt_.bucket_count()) {
    shared_nvt_ = std::make_shared<const Nvt>(nvt_);
  }
  // The pages are read from the file, and the cache took the written ones as they were
  // written: publishing the cleared write buffer is all that is left.
  publish_snapshot();
}

}  // namespace zelkon::engine

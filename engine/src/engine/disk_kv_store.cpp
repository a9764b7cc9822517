// DiskKVStore: creating and opening the block, the writer-side lookup, flags and publication.
#include "engine/disk_kv_store.h"

#include <unistd.h>

#include <cerrno>

#include "engine/binary_utils.h"
#include "engine/kv_stages.h"
#include "engine/log.h"
#include "engine/log_entry.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kModule = "disk_kv_store";

// Pages written per call when a block is zeroed.
constexpr std::uint64_t kZeroBatchPages = 64;

// The first 2 bytes of a key hash (digests are well mixed), 0 for a shorter one.
std::uint16_t hash_lead(std::span<const std::uint8_t> hash) {
  return hash.size() >= 2 ? static_cast<std::uint16_t>(hash[0] | hash[1] << 8) : 0;
}

// Checks that a hot tail entry describes the log entry it points to: a damaged or stale hot
// tail record must not make a lookup return some other entry.
bool hot_entry_matches_log(int fd, const KvEntry& e, std::size_t digest_length,
                           std::uint64_t block_start, std::uint64_t block_end,
                           std::uint64_t log_end) {
  if (e.offset < 512 || e.length < kEntryFixedSize || e.offset > log_end ||
      log_end - e.offset < e.length) {
    return false;
  }
  if (e.offset < block_end && e.offset + e.length > block_start) return false;
  std::uint8_t fixed[kEntryFixedSize];
  if (!pread_exact(fd, fixed, sizeof fixed, e.offset)) return false;
  auto header = EntryHeader::decode_fixed(ByteSpan(fixed, sizeof fixed));
  if (!header || header->total_length != e.length ||
      kv_type_code(header->entry_type) != e.type_code()) {
    return false;
  }
  const std::uint64_t header_size = header->header_size();
  if (header_size == 0 || static_cast<std::uint64_t>(header->key_length) + header_size > e.length ||
      header->key_length > digest_length) {
    return false;
  }
  // The key, padded or cut to H bytes as the index stores it, must be the entry's hash.
  std::vector<std::uint8_t> key(header->key_length);
  if (!key.empty() && !pread_exact(fd, key.data(), key.size(), e.offset + header_size)) {
    return false;
  }
  key.resize(digest_length, 0);
  std::vector<std::uint8_t> hash = e.hash;
  hash.resize(digest_length, 0);
  return key == hash;
}

}  // namespace

DiskKVStore::DiskKVStore(UniqueFd file, std::uint16_t hash_algorithm, std::uint64_t kv_block_offset,
                         std::uint64_t hot_tail_offset, std::uint8_t stage)
    : hot_tail_offset(hot_tail_offset),
      file_(std::move(file)),
      hash_algorithm_(hash_algorithm),
      digest_length_(kv_digest_length(hash_algorithm)),
      page_size_(kv_page_size(kv_digest_length(hash_algorithm))),
      kv_block_offset_(kv_block_offset),
      nvt_(Nvt::new_hash(0)),
      cell_(std::make_shared<KvSnapshotCell>()) {
  set_layout(std::min(stage, kMaxKvStage));
  shared_nvt_ = std::make_shared<const Nvt>(nvt_);
}

void DiskKVStore::set_layout(std::uint8_t stage) {
  const KvStageSize size = kv_stage_block_size(stage, page_size_);
  stage_ = stage;
  bucket_count_ = size.bucket_count;
  kv_block_length_ = size.block_size;
  nvt_ = Nvt::new_hash(bucket_count_);
}

std::uint64_t DiskKVStore::page_offset(std::uint64_t bucket) const {
  return kv_block_offset_ + bucket * page_size_;
}

Result<std::vector<std::uint8_t>> DiskKVStore::read_page(std::uint64_t bucket) const {
  std::vector<std::uint8_t> page(page_size_, 0);
  if (auto r = pread_exact(file_.get(), page.data(), page.size(), page_offset(bucket)); !r) {
    return fail(r.error());
  }
  return page;
}

Result<void> DiskKVStore::write_page(std::uint64_t bucket, const std::vector<std::uint8_t>& page) {
  if (!pages_) return pwrite_all(file_.get(), page.data(), page.size(), page_offset(bucket));
  pages_->begin_write();
  auto w = pwrite_all(file_.get(), page.data(), page.size(), page_offset(bucket));
  pages_->wrote(bucket, w ? std::span<const std::uint8_t>(page) : std::span<const std::uint8_t>());
  pages_->end_write();
  return w;
}

Result<void> DiskKVStore::write_pages(std::uint64_t first_bucket,
                                      std::span<const std::uint8_t> pages) {
  if (!pages_)
    return pwrite_all(file_.get(), pages.data(), pages.size(), page_offset(first_bucket));
  pages_->begin_write();
  auto w = pwrite_all(file_.get(), pages.data(), pages.size(), page_offset(first_bucket));
  for (std::uint64_t at = 0; at < pages.size(); at += page_size_) {
    pages_->wrote(first_bucket + at / page_size_,
                  w ? pages.subspan(at, page_size_) : std::span<const std::uint8_t>());
  }
  pages_->end_write();
  return w;
}

Result<void> DiskKVStore::make_page_source() {
  auto source =
      KvPageSource::open(file_.get(), kv_block_offset_, bucket_count_, page_size_, cache_pages_);
  if (!source) return fail(source.error());
  pages_ = std::move(*source);
  return {};
}

void DiskKVStore::publish_without_pages(std::shared_ptr<const KvRun> live) {
  interim_entries_ = std::move(live);
  publish_with(nullptr);
  if (pages_) pages_->retire();
}

std::optional<std::vector<KvEntry>> DiskKVStore::cached_page_entries(std::uint64_t bucket) const {
  std::vector<std::uint8_t> image;
  if (!pages_ || pages_->retired() || !pages_->cached(bucket, image)) return std::nullopt;
  auto decoded = KvPage::decode(image, digest_length_);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

Result<void> DiskKVStore::zero_pages(std::uint64_t count) {
  // Every page of the layout is zeroed: an empty census once the zeros are on the disk.
  page_census_.reset();
  const std::vector<std::uint8_t> zeros(page_size_ * std::min(count, kZeroBatchPages), 0);
  for (std::uint64_t first = 0; first < count; first += kZeroBatchPages) {
    const std::uint64_t n = std::min(kZeroBatchPages, count - first);
    if (auto w = pwrite_all(file_.get(), zeros.data(), n * page_size_, page_offset(first)); !w) {
      return w;
    }
  }
  if (auto s = fdatasync_fd(file_.get()); !s) return s;
  page_census_.emplace();
  return {};
}

Result<void> DiskKVStore::truncate_to(std::uint64_t length) {
  return truncate_fd(file_.get(), length);
}

Result<std::unique_ptr<DiskKVStore>> DiskKVStore::create(UniqueFd file,
                                                         std::uint16_t hash_algorithm,
                                                         std::uint64_t kv_block_offset,
                                                         std::uint64_t hot_tail_offset,
                                                         std::uint8_t stage) {
  if (kv_digest_length(hash_algorithm) == 0) {
    return fail(EngineError::invalid_hash_algorithm(hash_algorithm));
  }
  std::unique_ptr<DiskKVStore> store(
      new DiskKVStore(std::move(file), hash_algorithm, kv_block_offset, hot_tail_offset, stage));
  const std::uint64_t n = store->bucket_count_;
  const std::uint64_t p = store->page_size_;
  log(LogLevel::kDebug, kModule,
      "DiskKVStore::create (kv_block_offset={}, kv_block_length={}, hot_tail_offset={}, "
      "stage={}, bucket_count={}, psize={}, pages_bytes={}, max_entries={})",
      kv_block_offset, store->kv_block_length_, hot_tail_offset, store->stage_, n, p, n * p,
      n * KvPage::kCapacity);
  if (auto z = store->zero_pages(n); !z) return fail(z.error());
  if (auto m = store->make_page_source(); !m) return fail(m.error());
  store->publish_with(store->pages_);
  return store;
}

Result<DiskKVStore::Opened> DiskKVStore::open(
    UniqueFd file, std::uint16_t hash_algorithm, std::uint64_t kv_block_offset,
    std::uint64_t hot_tail_offset, std::uint8_t stage, std::vector<KvEntry> hot_entries,
    std::uint8_t kv_block_version, const LiveEntryVisitor& on_live, std::vector<KvEntry> replayed,
    std::optional<KvCensus> page_census) {
  if (kv_block_version != 1) return fail(EngineError::invalid_entry_version(kv_block_version));
  if (kv_digest_length(hash_algorithm) == 0) {
    return fail(EngineError::invalid_hash_algorithm(hash_algorithm));
  }
  std::unique_ptr<DiskKVStore> store(
      new DiskKVStore(std::move(file), hash_algorithm, kv_block_offset, hot_tail_offset, stage));
  const std::uint64_t n = store->bucket_count_;
  const std::uint64_t p = store->page_size_;
  log(LogLevel::kDebug, kModule,
      "DiskKVStore::open (kv_block_offset={}, kv_block_length={}, hot_tail_offset={}, stage={}, "
      "bucket_count={}, hot_entry_count={})",
      kv_block_offset, store->kv_block_length_, hot_tail_offset, store->stage_, n,
      hot_entries.size());

  // The stage comes from the header: believe it only as far as the file reaches, before
  // reading (and holding) a page image per bucket.
  auto length = file_length(store->file_.get());
  if (!length) return fail(length.error());
  if (kv_block_offset > *length || (*length - kv_block_offset) / p < n) {
    return fail(EngineError::unexpected_eof());
  }

  // The hot entries first: the pass over the pages below skips the page entries they supersede.
  const std::uint64_t block_end = kv_block_offset + store->kv_block_length_;
  std::size_t dropped = 0;
  for (KvEntry& e : hot_entries) {
    if (!hot_entry_matches_log(store->file_.get(), e, store->digest_length_, kv_block_offset,
                               block_end, hot_tail_offset)) {
      ++dropped;
      continue;
    }
    store->put_buffered(std::move(e));
  }
  for (KvEntry& e : replayed) store->put_buffered(std::move(e));
  Opened out;
  if (dropped > 0) {
    log(LogLevel::kError, kModule,
        "Hot tail holds {} entries that do not match the log — triggering dirty startup", dropped);
    out.dirty = true;
  }

  if (auto m = store->make_page_source(); !m) return fail(m.error());
  if (page_census) {
    // The pages are checked as they are first read, not all here.
    store->counted_entries_ = page_census->entries;
    store->page_census_ = std::move(page_census);
  } else {
    auto clean = store->recount_pages(on_live);
    if (!clean) return fail(clean.error());
    if (!*clean) out.dirty = true;
  }
  store->uncounted_entries_ = store->write_buffer_.size();
  store->publish_with(store->pages_);
  out.store = std::move(store);
  return out;
}

Result<bool> DiskKVStore::recount_pages(const LiveEntryVisitor& on_live) {
  // Every page is checked once, streamed in runs: nothing of the block stays in memory but
  // the pages the cache keeps later.
  page_census_.reset();
  const std::size_t h = digest_length_;
  // A bit per value of a hash's leading 16 bits, set for the buffered hashes: most page entries
  // are told apart from the write buffer by one bit, without a map lookup each.
  std::vector<std::uint64_t> buffered_leads(1 << 10, 0);
  for (const auto& [hash, e] : write_buffer_) {
    const std::uint16_t lead = hash_lead(hash);
    buffered_leads[lead >> 6] |= std::uint64_t{1} << (lead & 63);
  }
  auto superseded = [&](std::span<const std::uint8_t> hash) {
    const std::uint16_t lead = hash_lead(hash);
    return ((buffered_leads[lead >> 6] >> (lead & 63)) & 1) != 0 && write_buffer_.contains(hash);
  };
  KvCensus census;
  bool clean = true;
  auto scanned = pages_->scan([&](std::uint64_t bucket, std::span<const std::uint8_t> page,
                                  bool valid) {
    if (valid) {
      if (load_u32_le(page.data()) != KvPage::kMagic) return true;
      const std::uint16_t count = load_u16_le(page.data() + 8);
      census.entries += count;
      for (std::size_t k = 0; k < count; ++k) {
        const std::uint8_t* at = page.data() + KvPage::kHeaderSize + k * (h + 13);
        const std::span<const std::uint8_t> hash(at, h);
        if ((at[h] & kKvDeletedFlag) != 0) continue;
        census.add(at[h], hash);
        if (on_live && !superseded(hash)) {
          on_live(hash, KvPage::Location{load_u64_le(at + h + 1), load_u32_le(at + h + 9), at[h]});
        }
      }
      return true;
    }
    auto decoded = KvPage::decode(page, digest_length_);
    log(LogLevel::kWarn, kModule,
        "KV bucket page failed CRC on open — triggering dirty startup (bucket={}, error={})",
        bucket, decoded ? std::string("page checks failed") : decoded.error().display());
    clean = false;
    return true;
  });
  if (!scanned) return fail(scanned.error());
  if (on_live) {
    for (const auto& [hash, e] : write_buffer_) {
      if (!e.deleted()) on_live(hash, KvPage::Location{e.offset, e.length, e.flags});
    }
  }
  counted_entries_ = census.entries;
  if (clean) page_census_ = std::move(census);
  return clean;
}

Result<std::optional<KvCensus>> DiskKVStore::live_census(bool pages_may_hold_buffered) const {
  using Found = std::optional<KvCensus>;
  if (!page_census_) return Found{};
  KvCensus census = *page_census_;
  census.entries = entry_count();
  std::vector<std::uint8_t> page(page_size_);
  for (const auto& [hash, e] : write_buffer_) {
    // One pread per key: a lookup through the map would fill the page tables of a whole
    // region of the block for each of these scattered keys.
    const std::uint64_t bucket = nvt_.bucket_for(hash);
    if (auto r = pread_exact(file_.get(), page.data(), page.size(), page_offset(bucket)); !r) {
      return fail(r.error());
    }
    if (!KvPage::is_valid_in_use(page, digest_length_)) {
      return fail(EngineError::corrupt_entry(
          page_offset(bucket), fmt::format("KV page of bucket {} failed its checks", bucket)));
    }
    if (const auto p = KvPage::find(page, digest_length_, hash, true)) {
      // A flush stopped by a crash ahead of its checkpoint's header writes what the buffer
      // held then, which the replay has buffered again: that page is no longer the one the
      // census counted.
      if (pages_may_hold_buffered && p->offset == e.offset && p->length == e.length &&
          p->flags == e.flags) {
        return Found{};
      }
      if ((p->flags & kKvDeletedFlag) == 0) census.remove(p->flags, hash);
    }
    if (!e.deleted()) census.add(e.flags, hash);
  }
  return Found{std::move(census)};
}

std::optional<KvCensus> DiskKVStore::census_for_tail() const {
  if (!page_census_) return std::nullopt;
  KvCensus census = *page_census_;
  census.entries = counted_entries_;
  return census;
}

DiskKVStore::~DiskKVStore() {
  if (write_buffer_.empty()) return;
  if (auto r = flush(); !r) {
    log(LogLevel::kError, kModule, "DiskKVStore: failed to flush on drop: {}", r.error());
  }
}

std::optional<KvEntry> DiskKVStore::lookup_for_write(std::span<const std::uint8_t> hash) const {
  if (auto it = write_buffer_.find(hash); it != write_buffer_.end()) {
    if (it->second.deleted()) return std::nullopt;
    return it->second;
  }
  // While the block is laid out anew its pages are not read: the index is in memory.
  if (interim_entries_) {
    const KvPage::Location* at = interim_entries_->find(hash);
    if (at == nullptr || (at->flags & kKvDeletedFlag) != 0) return std::nullopt;
    return KvEntry{Bytes(hash.begin(), hash.end()), at->offset, at->length, at->flags};
  }
  auto page = read_page(nvt_.bucket_for(hash));
  if (!page) return std::nullopt;
  auto entries = KvPage::decode(*page, digest_length_);
  if (!entries) return std::nullopt;
  for (KvEntry& e : *entries) {
    if (!e.deleted() && std::equal(e.hash.begin(), e.hash.end(), hash.begin(), hash.end())) {
      return std::move(e);
    }
  }
  return std::nullopt;
}

bool DiskKVStore::set_flags(std::span<const std::uint8_t> hash, std::uint8_t flags, bool publish) {
  auto found = lookup_for_write(hash);
  if (!found) return false;
  found->flags = static_cast<std::uint8_t>((flags & 0xF0) | (found->flags & kKvTypeMask));
  put_buffered(std::move(*found));
  if (publish) publish_snapshot();
  return true;
}

bool DiskKVStore::contains_including_deleted(std::span<const std::uint8_t> hash) const {
  return snapshot()->get_including_deleted(hash).has_value();
}

void DiskKVStore::use_snapshot_cell(std::shared_ptr<KvSnapshotCell> cell) {
  cell->store(cell_->load());
  cell_ = std::move(cell);
}

void DiskKVStore::clear_write_buffer() {
  write_buffer_.clear();
  forget_published_buffer();
}

bool DiskKVStore::put_buffered(KvEntry entry) {
  unpublished_.add(entry);
  auto key = entry.hash;
  return write_buffer_.insert_or_assign(std::move(key), std::move(entry)).second;
}

void DiskKVStore::forget_published_buffer() {
  published_runs_ = {};
  unpublished_.clear();
}

void DiskKVStore::publish_with(std::shared_ptr<const KvPageSource> pages) {
  if (!unpublished_.empty()) published_runs_ = published_runs_.pushed(unpublished_.build());
  // While the block is laid out anew (or after a layout change failed half-way), readers see
  // every entry in memory, and the write buffer over it.
  if (interim_entries_) {
    cell_->store(KvSnapshot::build(published_runs_.under(interim_entries_), shared_nvt_,
                                   bucket_count_, hash_algorithm_, entry_count(), nullptr, cell_));
    return;
  }
  published_pages_ = pages;
  cell_->store(KvSnapshot::build(published_runs_, shared_nvt_, bucket_count_, hash_algorithm_,
                                 entry_count(), std::move(pages), cell_));
}

void DiskKVStore::publish_snapshot() { publish_with(published_pages_); }

}  // namespace zelkon::engine

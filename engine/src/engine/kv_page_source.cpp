// KvPageSource: on-demand page reads, the torn-read check, the slot cache and the scan.
#include "engine/kv_page_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "engine/kv_pages.h"
#include "engine/map_resident_limit.h"
#include "engine/mapped_read.h"

namespace zelkon::engine {

namespace {

// The bytes of a page a lookup asks for ahead: the header and the first ten entries, more than
// most pages hold.
constexpr std::size_t kPrefetchBytes = 512;

// Pages read per call by a scan.
constexpr std::uint64_t kScanRunPages = 64;

// The digest length of a page size (p = 32H + 426).
std::size_t digest_length_of_page(std::size_t page_size) {
  return page_size > 426 ? (page_size - 426) / 32 : 0;
}

std::atomic<std::size_t> g_cache_limit{0};

}  // namespace

void KvPageSource::set_cache_limit(std::size_t pages) { g_cache_limit.store(pages); }

Result<std::shared_ptr<KvPageSource>> KvPageSource::open(int fd, std::uint64_t block_offset,
                                                         std::uint64_t bucket_count,
                                                         std::size_t page_size,
                                                         std::size_t cache_pages) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail(EngineError::from_io(IoError::from_errno(errno)));
  if (const std::size_t limit = g_cache_limit.load(); limit > 0) {
    cache_pages = std::min(cache_pages, limit);
  }
  return std::shared_ptr<KvPageSource>(new KvPageSource(
      UniqueFd(own), block_offset, bucket_count, page_size, std::max<std::size_t>(cache_pages, 1)));
}

KvPageSource::KvPageSource(UniqueFd fd, std::uint64_t block_offset, std::uint64_t bucket_count,
                           std::size_t page_size, std::size_t cache_pages)
    : fd_(std::move(fd)),
      block_offset_(block_offset),
      bucket_count_(bucket_count),
      page_size_(page_size),
      digest_length_(digest_length_of_page(page_size)),
      verified_(new std::atomic<std::uint64_t>[(bucket_count + 63) / 64]),
      slot_count_(cache_pages) {
  for (std::uint64_t i = 0; i < (bucket_count + 63) / 64; ++i) verified_[i].store(0);
  const auto granule = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t start = block_offset_ - block_offset_ % granule;
  map_lead_ = static_cast<std::size_t>(block_offset_ - start);
  map_length_ = map_lead_ + static_cast<std::size_t>(bucket_count_ * page_size_);
  if (bucket_count_ > 0) {
    void* at =
        ::mmap(nullptr, map_length_, PROT_READ, MAP_SHARED, fd_.get(), static_cast<off_t>(start));
    // Without a map every read takes pread.
    if (at != MAP_FAILED) {
      map_ = static_cast<const std::uint8_t*>(at);
      regions_ = std::make_unique<MapRegions>(map_, map_length_);
    }
  }
}

KvPageSource::~KvPageSource() {
  if (map_ == nullptr) return;
  regions_->detach();
  ::munmap(const_cast<std::uint8_t*>(map_), map_length_);
}

Result<void> KvPageSource::fetch(std::uint64_t bucket, std::uint8_t* out) const {
  if (map_ != nullptr) {
    const std::uint8_t* at = map_ + map_lead_ + bucket * page_size_;
    reset_map_read_fits();
    regions_->prepare(at, page_size_);
    // Past a resident limit the page is read with pread.
    if (map_read_fits() && copy_from_map(out, at, page_size_)) return {};
  }
  // pread gives the exact error (a file cut short, an I/O error).
  return pread_exact(fd_.get(), out, page_size_, page_offset(bucket));
}

bool KvPageSource::verified(std::uint64_t bucket) const {
  return (verified_[bucket / 64].load(std::memory_order_acquire) >> (bucket % 64)) & 1;
}

void KvPageSource::set_verified(std::uint64_t bucket, bool on) const {
  const std::uint64_t bit = std::uint64_t{1} << (bucket % 64);
  if (on) {
    verified_[bucket / 64].fetch_or(bit);
  } else {
    verified_[bucket / 64].fetch_and(~bit);
  }
}

// True when `page`, read while the epoch was `epoch`, may be trusted. Bytes that were checked
// before and read while no write ran need no CRC again.
bool KvPageSource::check(std::uint64_t bucket, std::span<const std::uint8_t> page,
                         std::uint64_t epoch) const {
  const bool quiet = epoch % 2 == 0 && epoch_.load() == epoch;
  if (quiet && !write_failed_.load() && verified(bucket)) return true;
  if (!KvPage::is_valid_in_use(page, digest_length_)) return false;
  // Only a read that overlapped no write describes the file as it stays.
  if (quiet && epoch_.load() == epoch) set_verified(bucket, true);
  return true;
}

KvPageSource::Slot& KvPageSource::slot(std::uint64_t bucket) const {
  std::call_once(slots_made_, [this] { slots_.reset(new Slot[slot_count_]); });
  return slots_[bucket % slot_count_];
}

void KvPageSource::remember(std::uint64_t bucket, const std::uint8_t* page,
                            std::uint64_t epoch) const {
  Slot& slot = this->slot(bucket);
  std::lock_guard guard(slot.mutex);
  // A write that began after the read may already have put newer bytes here; checked under
  // the slot's lock, which the writer takes too.
  if (epoch % 2 != 0 || epoch_.load() != epoch) return;
  if (!slot.bytes) slot.bytes.reset(new std::uint8_t[page_size_]);
  if (slot.bucket == kNoBucket) resident_.fetch_add(1);
  std::memcpy(slot.bytes.get(), page, page_size_);
  slot.bucket = bucket;
}

Result<void> KvPageSource::read(std::uint64_t bucket, std::uint8_t* out) const {
  if (bucket >= bucket_count_) {
    return fail(EngineError::corrupt_entry(
        0,
        fmt::format("KV bucket {} lies outside the block of {} buckets", bucket, bucket_count_)));
  }
  {
    const Slot& slot = this->slot(bucket);
    std::lock_guard guard(slot.mutex);
    if (slot.bucket == bucket) {
      std::memcpy(out, slot.bytes.get(), page_size_);
      hits_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  const auto deadline = std::chrono::steady_clock::now() + kTornReadDeadline;
  for (;;) {
    const std::uint64_t epoch = epoch_.load();
    if (auto r = fetch(bucket, out); !r) return fail(r.error());
    if (check(bucket, std::span<const std::uint8_t>(out, page_size_), epoch)) {
      remember(bucket, out, epoch);
      return {};
    }
    // A page that fails while no write ran is damaged, not torn.
    const bool overlapped = epoch % 2 != 0 || epoch_.load() != epoch;
    if (!overlapped || std::chrono::steady_clock::now() > deadline) {
      if (!overlapped) damaged_.store(true);
      auto decoded = KvPage::decode(std::span<const std::uint8_t>(out, page_size_), digest_length_);
      return fail(EngineError::corrupt_entry(
          page_offset(bucket),
          fmt::format("KV page of bucket {} failed its checks: {}", bucket,
                      decoded ? std::string("torn by writes") : decoded.error().display())));
    }
    torn_rereads_.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::yield();
  }
}

std::optional<std::optional<KvPage::Location>> KvPageSource::find_in_map(
    std::uint64_t bucket, std::span<const std::uint8_t> hash, bool include_deleted,
    const LogMap* entries) const {
  if (map_ == nullptr) return std::nullopt;
  const std::uint8_t* at = map_ + map_lead_ + bucket * page_size_;
  // As a sequence lock: the epoch is even and unchanged across the search, so no write of any
  // page began or ended while it ran, and the verified bit says that the bytes in the file
  // passed the page checks (or were written by the store) and were not written since.
  const std::uint64_t epoch = epoch_.load(std::memory_order_acquire);
  if (epoch % 2 != 0 || write_failed_.load(std::memory_order_relaxed)) return std::nullopt;
  const bool checked = verified(bucket);
  // The page's first lines are asked for at once, so that their cache misses overlap instead
  // of following one another through the search; all of them for a page the checks will read
  // whole. (A prefetch never faults.) Past a resident limit the page is read with pread.
  reset_map_read_fits();
  regions_->prepare(at, page_size_);
  if (!map_read_fits()) return std::nullopt;
  for (std::size_t line = 0; line < kPrefetchBytes; line += 64) __builtin_prefetch(at + line);
  // A page met for the first time is checked where it lies, without a copy: an open leaves
  // every page unchecked, so most first reads of a process come here. One that fails goes to
  // read(), which tells a page torn by a write from a damaged one.
  const std::span<const std::uint8_t> page(at, page_size_);
  std::optional<KvPage::Location> found;
  bool valid = true;
  const bool read = read_in_map([&] {
    // The search stays inside the page whatever its bytes, so it may run before the checks:
    // the entry it names is then asked for first, and its miss overlaps the check of the
    // whole page. An answer of a page that fails the checks is dropped.
    found = KvPage::find(page, digest_length_, hash, include_deleted);
    if (checked) return;
    if (found && entries != nullptr) entries->prefetch(found->offset, found->length);
    valid = KvPage::is_valid_in_use(page, digest_length_);
  });
  std::atomic_thread_fence(std::memory_order_acquire);
  if (!read || !valid || epoch_.load(std::memory_order_relaxed) != epoch) return std::nullopt;
  if (!checked) set_verified(bucket, true);
  return found;
}

Result<std::optional<KvPage::Location>> KvPageSource::find(std::uint64_t bucket,
                                                           std::span<const std::uint8_t> hash,
                                                           bool include_deleted,
                                                           const LogMap* entries) const {
  if (bucket < bucket_count_) {
    if (auto in_map = find_in_map(bucket, hash, include_deleted, entries)) return *in_map;
  }
  // The largest page: H = 64.
  std::array<std::uint8_t, 32 * 64 + 426> page;
  if (page_size_ > page.size()) {
    return fail(
        EngineError::corrupt_entry(0, fmt::format("KV page size {} is too large", page_size_)));
  }
  if (auto r = read(bucket, page.data()); !r) return fail(r.error());
  return KvPage::find(std::span<const std::uint8_t>(page.data(), page_size_), digest_length_, hash,
                      include_deleted);
}

bool KvPageSource::cached(std::uint64_t bucket, std::vector<std::uint8_t>& out) const {
  const Slot& slot = this->slot(bucket);
  std::lock_guard guard(slot.mutex);
  if (slot.bucket != bucket) return false;
  out.assign(slot.bytes.get(), slot.bytes.get() + page_size_);
  return true;
}

Result<void> KvPageSource::scan(const PageVisitor& visit) const {
  std::vector<std::uint8_t> run;
  for (std::uint64_t first = 0; first < bucket_count_; first += kScanRunPages) {
    const std::uint64_t count = std::min(kScanRunPages, bucket_count_ - first);
    run.resize(count * page_size_);
    std::vector<bool> valid(count, false);
    const auto deadline = std::chrono::steady_clock::now() + kTornReadDeadline;
    for (;;) {
      const std::uint64_t epoch = epoch_.load();
      if (auto r = pread_exact(fd_.get(), run.data(), run.size(), page_offset(first)); !r) {
        return fail(r.error());
      }
      bool all = true;
      for (std::uint64_t k = 0; k < count; ++k) {
        valid[k] =
            check(first + k, std::span<const std::uint8_t>(run.data() + k * page_size_, page_size_),
                  epoch);
        all = all && valid[k];
      }
      const bool overlapped = epoch % 2 != 0 || epoch_.load() != epoch;
      if (all || !overlapped || std::chrono::steady_clock::now() > deadline) break;
      torn_rereads_.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::yield();
    }
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::span<const std::uint8_t> page(run.data() + k * page_size_, page_size_);
      if (!visit(first + k, page, valid[k])) return {};
    }
  }
  return {};
}

void KvPageSource::begin_write() { epoch_.fetch_add(1); }

void KvPageSource::wrote(std::uint64_t bucket, std::span<const std::uint8_t> page) {
  if (bucket >= bucket_count_) return;
  const bool ok = page.size() == page_size_;
  if (!ok) write_failed_.store(true);
  // The store encoded the page itself: its bytes are checked without reading them back.
  set_verified(bucket, ok);
  Slot& slot = this->slot(bucket);
  std::lock_guard guard(slot.mutex);
  if (ok) {
    if (!slot.bytes) slot.bytes.reset(new std::uint8_t[page_size_]);
    if (slot.bucket == kNoBucket) resident_.fetch_add(1);
    std::memcpy(slot.bytes.get(), page.data(), page_size_);
    slot.bucket = bucket;
  } else if (slot.bucket == bucket) {
    slot.bucket = kNoBucket;
    resident_.fetch_sub(1);
  }
}

void KvPageSource::end_write() { epoch_.fetch_add(1); }

KvPageSource::Stats KvPageSource::stats() const {
  return Stats{hits_.load(), misses_.load(), torn_rereads_.load(), resident_.load(), slot_count_};
}

}  // namespace zelkon::engine

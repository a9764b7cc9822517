// KvPageSource: bucket pages read from the file when a lookup needs them, through a small cache.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/engine_error.h"
#include "engine/file_io.h"
#include "engine/kv_pages.h"
#include "engine/log_map.h"
#include "engine/map_regions.h"

namespace zelkon::engine {

// The pages of one layout of the key-value block (its offset, page size and bucket count).
// Memory does not grow with the index: the pages stay in the file, and only a bounded number
// of checked pages is kept. A page is handed out only once it passes the page checks: a read
// that meets a page being rewritten (a torn read) reads it again, and a page that keeps failing
// is an error, never a page.
//
// Readers take no lock but the one of a cache slot, and a lookup by find() of a page checked
// before takes none at all (it searches the map in place). The store (under its KV lock) brackets
// every page write with begin_write() and end_write(): a read that overlapped a write is
// neither trusted without a check nor cached. When the layout changes, the store publishes a
// snapshot that needs no pages first and only then calls retire(); readers that still hold
// this source look at that flag after reading and go to the current snapshot instead.
class KvPageSource {
 public:
  // 4096 pages of 1450 bytes: under 6 MiB.
  static constexpr std::size_t kDefaultCachePages = 4096;
  // How long a read keeps re-reading a page that fails its checks while writes overlap it.
  // A page write is one pwrite, so only a stalled disk comes near this.
  static constexpr std::chrono::milliseconds kTornReadDeadline{2000};

  struct Stats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t torn_rereads = 0;
    std::uint64_t resident_pages = 0;  // cache slots that hold a page
    std::uint64_t capacity_pages = 0;
  };

  // The most pages a source made from now on caches, whatever its open() asks; 0 (the
  // default) sets no limit. The cache copies pages that a map or a pread reads again at the
  // cost of a check, so a process whose memory matters more than its lookups' speed (the
  // client) keeps it small. Sources made before keep theirs.
  static void set_cache_limit(std::size_t pages);

  // Reads through its own close-on-exec duplicate of `fd`, so that it may outlive the store.
  static Result<std::shared_ptr<KvPageSource>> open(int fd, std::uint64_t block_offset,
                                                    std::uint64_t bucket_count,
                                                    std::size_t page_size,
                                                    std::size_t cache_pages = kDefaultCachePages);

  KvPageSource(const KvPageSource&) = delete;
  KvPageSource& operator=(const KvPageSource&) = delete;
  ~KvPageSource();

  std::uint64_t bucket_count() const { return bucket_count_; }
  std::size_t page_size() const { return page_size_; }
  std::size_t digest_length() const { return digest_length_; }

  // Copies the checked page of `bucket` into `out` (page_size() bytes). A read cut short fails
  // with its I/O error; a page that fails its checks with CorruptEntry.
  Result<void> read(std::uint64_t bucket, std::uint8_t* out) const;
  // The entry of `hash` in the checked page of `bucket`, as KvPage::find() gives it, with the
  // errors of read(). The page is searched in place in the map, taking none of the cache's
  // locks and copying nothing, and checked there too when no read checked it before; the
  // search is trusted only when no page write began or ended while it ran. A page that fails
  // its checks there, or that the map cannot supply, goes through read().
  // With `entries`, the map of the log, the entry found is asked for there before a page met
  // for the first time is checked, so that the two reads from memory overlap.
  Result<std::optional<KvPage::Location>> find(std::uint64_t bucket,
                                               std::span<const std::uint8_t> hash,
                                               bool include_deleted,
                                               const LogMap* entries = nullptr) const;
  // The cached copy of `bucket`, if any: a checked page a damaged one may be restored from.
  bool cached(std::uint64_t bucket, std::vector<std::uint8_t>& out) const;

  // Visits every page in bucket order, read in runs with pread past the cache and the map (a
  // scan of the whole block leaves nothing of it resident in the process). `valid` is false for a
  // page that fails its checks; `visit` returns false to stop. A read error ends the scan.
  using PageVisitor =
      std::function<bool(std::uint64_t bucket, std::span<const std::uint8_t> page, bool valid)>;
  Result<void> scan(const PageVisitor& visit) const;

  // Writer side, called under the store's KV lock.
  void begin_write();
  // After a write of `bucket`: `page` holds what the file now holds, or is empty when the
  // write failed (the page may be half written).
  void wrote(std::uint64_t bucket, std::span<const std::uint8_t> page);
  void end_write();
  void retire() { retired_.store(true); }
  bool retired() const { return retired_.load(); }
  // True once a read met a page that failed its checks with no write overlapping it: the
  // block is damaged (an open does not check every page, see DiskKVStore::open()).
  bool damaged() const { return damaged_.load(); }

  Stats stats() const;

 private:
  struct Slot {
    mutable std::mutex mutex;
    std::uint64_t bucket = kNoBucket;
    std::unique_ptr<std::uint8_t[]> bytes;  // page_size_ bytes once used
  };
  static constexpr std::uint64_t kNoBucket = ~std::uint64_t{0};

  KvPageSource(UniqueFd fd, std::uint64_t block_offset, std::uint64_t bucket_count,
               std::size_t page_size, std::size_t cache_pages);

  std::uint64_t page_offset(std::uint64_t bucket) const {
    return block_offset_ + bucket * page_size_;
  }
  // The bytes of `bucket` as the file holds them now: through the map when there is one (no
  // system call), else, or when the map cannot supply them, with pread.
  Result<void> fetch(std::uint64_t bucket, std::uint8_t* out) const;
  bool check(std::uint64_t bucket, std::span<const std::uint8_t> page, std::uint64_t epoch) const;
  // find() in the map without a copy; none when the page needs read()'s checks or a write
  // overlapped the search.
  std::optional<std::optional<KvPage::Location>> find_in_map(std::uint64_t bucket,
                                                             std::span<const std::uint8_t> hash,
                                                             bool include_deleted,
                                                             const LogMap* entries) const;
  bool verified(std::uint64_t bucket) const;
  void set_verified(std::uint64_t bucket, bool on) const;
  void remember(std::uint64_t bucket, const std::uint8_t* page, std::uint64_t epoch) const;

  UniqueFd fd_;
  // A read-only shared map of the block, or null. Its pages are the kernel's page cache, not
  // the process's heap; a page the file cannot supply is a failed copy (see copy_from_map()).
  const std::uint8_t* map_ = nullptr;
  std::size_t map_length_ = 0;
  std::size_t map_lead_ = 0;  // bytes of the map before the block (the map starts page-aligned)
  std::unique_ptr<MapRegions> regions_;  // with the map
  std::uint64_t block_offset_;
  std::uint64_t bucket_count_;
  std::size_t page_size_;
  std::size_t digest_length_;
  // Even while no page write is under way; every write moves it on by two.
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<bool> retired_{false};
  // Set once a page write failed: a page may be half written, and the verified bits are no
  // longer trusted (every read checks the CRC).
  std::atomic<bool> write_failed_{false};
  mutable std::atomic<bool> damaged_{false};
  // One bit per bucket: its bytes in the file passed the checks (or were written by the store)
  // and have not been written since, so a read that overlapped no write needs no CRC.
  std::unique_ptr<std::atomic<std::uint64_t>[]> verified_;
  // Direct-mapped by bucket, made on the first use: lookups through the map never use them,
  // and an open should not fault in and set up a slot for each of the cache's pages.
  Slot& slot(std::uint64_t bucket) const;
  std::size_t slot_count_;
  mutable std::once_flag slots_made_;
  mutable std::unique_ptr<Slot[]> slots_;
  mutable std::atomic<std::uint64_t> hits_{0};
  mutable std::atomic<std::uint64_t> misses_{0};
  mutable std::atomic<std::uint64_t> torn_rereads_{0};
  mutable std::atomic<std::uint64_t> resident_{0};
};

}  // namespace zelkon::engine

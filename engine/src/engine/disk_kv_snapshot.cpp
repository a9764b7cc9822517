// Read snapshots of the key-value index: lookups through the write buffer copy and the pages.
#include <cstring>

#include "engine/binary_utils.h"
#include "engine/disk_kv_store.h"

namespace zelkon::engine {

// Answers lookups and walks over one published state of the key-value index, made of a write
// buffer copy and the bucket pages on disk. A lookup asks the buffer first, then the page of the
// key's bucket, and moves to the currently published snapshot if the pages were retired meanwhile.
// Walks stream the pages and then the buffer, whose entry for a key wins over the page's. Deleted
// entries stay in the buffer as marks, since they have to hide older page entries.
std::size_t KvHashKey::operator()(std::span<const std::uint8_t> hash) const noexcept {
  // Key hashes are digests, so their leading bytes are already well mixed.
  std::uint64_t h = 0xcbf29ce484222325ull ^ hash.size();
  // Folding in 8 leading bytes is enough for a digest; memcpy is used because the span need not be
  // aligned for a 64-bit read.
  if (hash.size() >= 8) {
    std::uint64_t lead;
    std::memcpy(&lead, hash.data(), 8);
    return static_cast<std::size_t>(h ^ lead);
  }
  // Shorter keys are mixed byte by byte with FNV-1a steps.
  for (std::uint8_t b : hash) h = (h ^ b) * 0x100000001b3ull;
  return static_cast<std::size_t>(h);
}

namespace {

// Redirections of a lookup from retired pages to the current snapshot before it gives up.
constexpr int kMaxRedirects = 4;

}  // namespace

// Nothing is changed after this, so readers can share the snapshot. The origin is held weakly
// because the cell holds the snapshot in turn, and a strong pointer back would keep both alive for
// good. The page source is null while the block is laid out anew; the runs passed in then carry
// every entry.
std::shared_ptr<const KvSnapshot> KvSnapshot::build(
    KvRunStack write_buffer, std::shared_ptr<const Nvt> nvt, std::uint64_t bucket_count,
    std::uint16_t hash_algorithm, std::uint64_t entry_count,
    std::shared_ptr<const KvPageSource> pages, std::weak_ptr<KvSnapshotCell> origin) {
  auto s = std::make_shared<KvSnapshot>();
  s->write_buffer_ = std::move(write_buffer);
  s->nvt_ = std::move(nvt);
  s->pages_ = std::move(pages);
  s->origin_ = std::move(origin);
  s->bucket_count_ = bucket_count;
  s->entry_count_ = entry_count;
  s->hash_algorithm_ = hash_algorithm;
  return s;
}

// Null means that the buffer has no word on the key. A deleted entry is still returned, and
// callers must test its flag.
const KvPage::Location* KvSnapshot::buffered(std::span<const std::uint8_t> hash) const {
  return write_buffer_.find(hash);
}

// A failed read gives nullopt just like an absent key; a caller that must tell them apart uses
// locate.
std::optional<KvEntry> KvSnapshot::get(std::span<const std::uint8_t> hash) const {
  auto found = locate(hash, false);
  if (!found || !*found) return std::nullopt;
  return KvEntry{std::vector<std::uint8_t>(hash.begin(), hash.end()), (*found)->offset,
                 (*found)->length, (*found)->flags};
}

// A deleted entry comes back with its flag set, so the result alone does not mean that the key is
// live.
std::optional<KvEntry> KvSnapshot::get_including_deleted(std::span<const std::uint8_t> hash) const {
  auto found = locate(hash, true);
  if (!found || !*found) return std::nullopt;
  return KvEntry{std::vector<std::uint8_t>(hash.begin(), hash.end()), (*found)->offset,
                 (*found)->length, (*found)->flags};
}

Result<std::optional<KvPage::Location>> KvSnapshot::locate(std::span<const std::uint8_t> hash,
                                                           bool include_deleted,
                                                           const LogMap* entries) const {
  return locate_at(hash, include_deleted, 0, entries);
}

Result<std::optional<KvPage::Location>> KvSnapshot::locate_at(std::span<const std::uint8_t> hash,
                                                              bool include_deleted, int depth,
                                                              const LogMap* entries) const {
  using Found = std::optional<KvPage::Location>;
  if (const KvPage::Location* e = buffered(hash)) {
    // The search has to end here: going on to the page could bring back the live entry that this
    // deletion supersedes.
    if ((e->flags & kKvDeletedFlag) != 0 && !include_deleted) return Found{};
    return Found(*e);
  }
  // Without pages the buffer is the whole index, so a miss above is final.
  if (!nvt_ || !pages_) return Found{};
  const std::uint64_t bucket = nvt_->bucket_for(hash);
  // Both counts are checked, so that a bucket outside either layout is never read.
  if (bucket >= bucket_count_ || bucket >= pages_->bucket_count()) return Found{};
  auto found = pages_->find(bucket, hash, include_deleted, entries);
  // Checked after the read: a layout change retires the pages before it writes any.
  if (pages_->retired()) {
    // The result read above, even an error, is dropped once the pages are retired, as the bytes
    // may belong to another layout. The store publishes the replacement snapshot before it retires
    // the pages, so the cell normally has a newer one to offer.
    auto cell = origin_.lock();
    auto current = cell ? cell->load() : nullptr;
    // Meeting this same snapshot again means that there is nothing newer to ask. Depth starts at 0
    // and the limit is 4, so four redirects are followed and a fifth is refused.
    if (!current || current.get() == this || depth >= kMaxRedirects) {
      return fail(EngineError::from_io(
          IoError::other("KV index lookup: the block is being laid out anew; try again")));
    }
    // The newer snapshot starts over with its own buffer, which may hold the key by now.
    return current->locate_at(hash, include_deleted, depth + 1, entries);
  }
  return found;
}

// Shows what the page itself holds, skipping the buffer, and follows no redirect if the pages are
// retired. A read error looks like an absent key.
std::optional<KvEntry> KvSnapshot::page_lookup(std::span<const std::uint8_t> hash,
                                               bool include_deleted) const {
  if (!nvt_ || !pages_) return std::nullopt;
  const std::uint64_t bucket = nvt_->bucket_for(hash);
  if (bucket >= bucket_count_ || bucket >= pages_->bucket_count()) return std::nullopt;
  auto found = pages_->find(bucket, hash, include_deleted);
  if (!found || !*found) return std::nullopt;
  return KvEntry{std::vector<std::uint8_t>(hash.begin(), hash.end()), (*found)->offset,
                 (*found)->length, (*found)->flags};
}

// Hands out a pointer to each raw record: h hash bytes, 1 flag byte, an 8-byte offset and a 4-byte
// length, hence the stride of h + 13. With a 32-byte hash a record takes 45 bytes and the third
// starts 90 bytes after the header. Visitors see deleted and superseded entries too, and copy what
// they keep.
void KvSnapshot::for_each_page_entry(
    const std::function<bool(const std::uint8_t* at)>& visit) const {
  if (!pages_) return;
  const std::size_t h = kv_digest_length(hash_algorithm_);
  const std::uint64_t pages = std::min(bucket_count_, pages_->bucket_count());
  bool going = true;
  auto scanned =
      pages_->scan([&](std::uint64_t bucket, std::span<const std::uint8_t> page, bool valid) {
        if (bucket >= pages) return false;
        // A page that fails its checks is passed over, and the walk goes on with the next bucket.
        if (!valid) return true;
        // The stored count is capped at the page capacity, which bounds the record loop whatever
        // the page says.
        const std::size_t count =
            std::min<std::size_t>(load_u16_le(page.data() + 8), KvPage::kCapacity);
        for (std::size_t k = 0; k < count && going; ++k) {
          going = visit(page.data() + KvPage::kHeaderSize + k * (h + 13));
        }
        // A visitor's false ends the record loop above and, through this value, the scan as well.
        return going;
      });
  (void)scanned;  // a read error ends the scan: what follows counts as absent
}

// Builds the whole live index in memory, unlike the streaming walks below.
KvEntryMap KvSnapshot::merged_live() const {
  KvEntryMap merged;
  const std::size_t h = kv_digest_length(hash_algorithm_);
  for_each_page_entry([&](const std::uint8_t* at) {
    KvEntry e{std::vector<std::uint8_t>(at, at + h), load_u64_le(at + h + 1),
              load_u32_le(at + h + 9), at[h]};
    // The key is copied first because the entry, hash included, is moved into the map in the same
    // call.
    auto key = e.hash;
    merged.insert_or_assign(std::move(key), std::move(e));
    return true;
  });
  write_buffer_.for_each([&](std::span<const std::uint8_t> hash, const KvPage::Location& at) {
    KvEntry e{std::vector<std::uint8_t>(hash.begin(), hash.end()), at.offset, at.length, at.flags};
    auto key = e.hash;
    merged.insert_or_assign(std::move(key), std::move(e));
    return true;
  });
  // Deletion marks go last: they first had to overwrite the page entries of their keys.
  std::erase_if(merged, [](const auto& item) { return item.second.deleted(); });
  return merged;
}

void KvSnapshot::for_each_live_location(
    const std::function<bool(const KvPage::Location&)>& visit) const {
  for_each_live_entry(
      [&](std::span<const std::uint8_t>, const KvPage::Location& e) { return visit(e); });
}

void KvSnapshot::for_each_live_entry(
    const std::function<bool(std::span<const std::uint8_t>, const KvPage::Location&)>& visit)
    const {
  for_each_entry(false, visit);
}

void KvSnapshot::for_each_location_including_deleted(
    const std::function<bool(const KvPage::Location&)>& visit) const {
  for_each_entry(
      true, [&](std::span<const std::uint8_t>, const KvPage::Location& e) { return visit(e); });
}

// Visits each key's current entry without building a map. A key found in both places is skipped in
// the page pass and reported from the buffer: if it is live on its page but deleted in the buffer,
// it appears only when deleted entries are asked for. The visitor returns false to stop.
void KvSnapshot::for_each_entry(bool include_deleted,
                                const std::function<bool(std::span<const std::uint8_t>,
                                                         const KvPage::Location&)>& visit) const {
  const std::size_t h = kv_digest_length(hash_algorithm_);
  bool going = true;
  for_each_page_entry([&](const std::uint8_t* at) {
    const std::span<const std::uint8_t> hash(at, h);
    // The write buffer supersedes the pages.
    if (buffered(hash) != nullptr) return true;
    const std::uint8_t flags = at[h];
    if (!include_deleted && (flags & kKvDeletedFlag) != 0) return true;
    going = visit(hash, KvPage::Location{load_u64_le(at + h + 1), load_u32_le(at + h + 9), flags});
    return going;
  });
  // Without this check a visitor that stopped during the pages would be called again for the
  // buffer.
  if (!going) return;
  write_buffer_.for_each([&](std::span<const std::uint8_t> hash, const KvPage::Location& at) {
    if (!include_deleted && (at.flags & kKvDeletedFlag) != 0) return true;
    return visit(hash, at);
  });
}

std::vector<KvEntry> KvSnapshot::hashes_of_type(std::uint8_t type_code) const {
  // Only entries of the type are gathered, the pages streamed; the write buffer supersedes
  // them as usual. (Snapshots are listed from the engine's own list of their keys, not here:
  // a scan of every page takes seconds in a large database.)
  KvEntryMap found;
  const std::size_t h = kv_digest_length(hash_algorithm_);
  for_each_page_entry([&](const std::uint8_t* at) {
    const std::uint8_t flags = at[h];
    // Deleted entries of the type are gathered as well and dropped at the end.
    if ((flags & kKvTypeMask) != type_code) return true;
    KvEntry e{std::vector<std::uint8_t>(at, at + h), load_u64_le(at + h + 1),
              load_u32_le(at + h + 9), flags};
    auto key = e.hash;
    found.insert_or_assign(std::move(key), std::move(e));
    return true;
  });
  write_buffer_.for_each([&](std::span<const std::uint8_t> hash, const KvPage::Location& at) {
    if ((at.flags & kKvTypeMask) == type_code) {
      KvEntry e{std::vector<std::uint8_t>(hash.begin(), hash.end()), at.offset, at.length,
                at.flags};
      auto key = e.hash;
      found.insert_or_assign(std::move(key), std::move(e));
    } else if (auto it = found.find(hash); it != found.end()) {
      // The buffer now gives this key another type, so the entry gathered from the page is out of
      // date.
      found.erase(it);
    }
    return true;
  });
  std::vector<KvEntry> out;
  out.reserve(found.size());
  for (auto& [hash, e] : found) {
    // Filtering waits until here so that a buffered deletion can first replace the live page
    // entry.
    if (!e.deleted()) out.push_back(std::move(e));
  }
  return out;
}

std::vector<KvEntry> KvSnapshot::all_entries() const {
  std::vector<KvEntry> out;
  for (auto& [hash, e] : merged_live()) out.push_back(e);
  return out;
}

}  // namespace zelkon::engine

// Read snapshots of the key-value index: page images shared between snapshots, and lookups.
#include <cstring>

#include "engine/binary_utils.h"
#include "engine/disk_kv_store.h"

namespace zelkon::engine {

std::size_t KvHashKey::operator()(std::span<const std::uint8_t> hash) const noexcept {
  // Key hashes are digests, so their leading bytes are already well mixed.
  std::uint64_t h = 0xcbf29ce484222325ull ^ hash.size();
  if (hash.size() >= 8) {
    std::uint64_t lead;
    std::memcpy(&lead, hash.data(), 8);
    return static_cast<std::size_t>(h ^ lead);
  }
  for (std::uint8_t b : hash) h = (h ^ b) * 0x100000001b3ull;
  return static_cast<std::size_t>(h);
}

namespace {

// The digest length of a page size (p = 32H + 426), so that an image can be checked by itself.
std::size_t digest_length_of_page(std::size_t page_size) {
  return page_size > 426 ? (page_size - 426) / 32 : 0;
}

bool image_valid(const std::vector<std::uint8_t>& page) {
  return KvPage::is_valid(page, digest_length_of_page(page.size()));
}

}  // namespace

std::shared_ptr<const KvPageImages> KvPageImages::zeroed(std::uint64_t count,
                                                         std::size_t page_size) {
  auto zero = std::make_shared<const std::vector<std::uint8_t>>(page_size, 0);
  auto images = std::make_shared<KvPageImages>();
  images->count_ = count;
  for (std::uint64_t first = 0; first < count; first += kChunkPages) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunkPages, count - first));
    // An all-zero page is an empty page; one too short for a header is not.
    images->chunks_.push_back(std::make_shared<const Chunk>(
        Chunk{std::vector<Page>(n, zero), std::vector<bool>(n, image_valid(*zero))}));
  }
  return images;
}

std::shared_ptr<const KvPageImages> KvPageImages::from_pages(
    std::vector<std::vector<std::uint8_t>> pages) {
  auto images = std::make_shared<KvPageImages>();
  images->count_ = pages.size();
  for (std::size_t first = 0; first < pages.size(); first += kChunkPages) {
    const std::size_t n = std::min(kChunkPages, pages.size() - first);
    auto chunk = std::make_shared<Chunk>();
    chunk->pages.reserve(n);
    chunk->valid.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      chunk->valid.push_back(image_valid(pages[first + i]));
      chunk->pages.push_back(
          std::make_shared<const std::vector<std::uint8_t>>(std::move(pages[first + i])));
    }
    images->chunks_.push_back(std::move(chunk));
  }
  return images;
}

const std::vector<std::uint8_t>* KvPageImages::page(std::uint64_t i) const {
  if (i >= count_) return nullptr;
  return chunks_[i / kChunkPages]->pages[i % kChunkPages].get();
}

bool KvPageImages::valid(std::uint64_t i) const {
  return i < count_ && chunks_[i / kChunkPages]->valid[i % kChunkPages];
}

std::shared_ptr<const KvPageImages> KvPageImages::with_pages(
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> replaced) const {
  auto images = std::make_shared<KvPageImages>(*this);  // shares every chunk
  std::unordered_map<std::size_t, std::shared_ptr<Chunk>> copied;
  for (auto& [bucket, bytes] : replaced) {
    if (bucket >= count_) continue;
    const std::size_t c = static_cast<std::size_t>(bucket / kChunkPages);
    auto& chunk = copied[c];
    if (!chunk) chunk = std::make_shared<Chunk>(*chunks_[c]);
    chunk->valid[bucket % kChunkPages] = image_valid(bytes);
    chunk->pages[bucket % kChunkPages] =
        std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  }
  for (auto& [c, chunk] : copied) images->chunks_[c] = std::move(chunk);
  return images;
}

std::shared_ptr<const KvSnapshot> KvSnapshot::build(
    WriteBufferView write_buffer, std::shared_ptr<const Nvt> nvt, std::uint64_t bucket_count,
    std::uint16_t hash_algorithm, std::uint64_t entry_count,
    std::shared_ptr<const KvPageImages> page_images) {
  auto s = std::make_shared<KvSnapshot>();
  if (!write_buffer.base) write_buffer.base = std::make_shared<const KvEntryMap>();
  if (!write_buffer.delta) write_buffer.delta = std::make_shared<const KvEntryMap>();
  s->write_buffer_ = std::move(write_buffer);
  s->nvt_ = std::move(nvt);
  s->page_images_ = page_images ? std::move(page_images) : KvPageImages::zeroed(0, 0);
  s->bucket_count_ = bucket_count;
  s->entry_count_ = entry_count;
  s->hash_algorithm_ = hash_algorithm;
  return s;
}

const KvEntry* KvSnapshot::buffered(std::span<const std::uint8_t> hash) const {
  if (auto it = write_buffer_.delta->find(hash); it != write_buffer_.delta->end()) {
    return &it->second;
  }
  if (auto it = write_buffer_.base->find(hash); it != write_buffer_.base->end()) {
    return &it->second;
  }
  return nullptr;
}

std::optional<KvEntry> KvSnapshot::get(std::span<const std::uint8_t> hash) const {
  if (const KvEntry* e = buffered(hash)) {
    if (e->deleted()) return std::nullopt;
    return *e;
  }
  return page_lookup(hash, false);
}

std::optional<KvEntry> KvSnapshot::get_including_deleted(std::span<const std::uint8_t> hash) const {
  if (const KvEntry* e = buffered(hash)) return *e;
  return page_lookup(hash, true);
}

std::optional<KvPage::Location> KvSnapshot::locate(std::span<const std::uint8_t> hash,
                                                   bool include_deleted) const {
  if (const KvEntry* e = buffered(hash)) {
    if (e->deleted() && !include_deleted) return std::nullopt;
    return KvPage::Location{e->offset, e->length, e->flags};
  }
  if (!nvt_) return std::nullopt;
  const std::uint64_t bucket = nvt_->bucket_for(hash);
  if (bucket >= bucket_count_ || !page_images_->valid(bucket)) return std::nullopt;
  return KvPage::find(*page_images_->page(bucket), kv_digest_length(hash_algorithm_), hash,
                      include_deleted);
}

std::optional<KvEntry> KvSnapshot::page_lookup(std::span<const std::uint8_t> hash,
                                               bool include_deleted) const {
  if (!nvt_) return std::nullopt;
  const std::uint64_t bucket = nvt_->bucket_for(hash);
  if (bucket >= bucket_count_ || !page_images_->valid(bucket)) return std::nullopt;
  auto found = KvPage::find(*page_images_->page(bucket), kv_digest_length(hash_algorithm_), hash,
                            include_deleted);
  if (!found) return std::nullopt;
  return KvEntry{std::vector<std::uint8_t>(hash.begin(), hash.end()), found->offset, found->length,
                 found->flags};
}

KvEntryMap KvSnapshot::merged_live() const {
  KvEntryMap merged;
  const std::size_t h = kv_digest_length(hash_algorithm_);
  const std::uint64_t pages = std::min(bucket_count_, page_images_->size());
  for (std::uint64_t i = 0; i < pages; ++i) {
    auto entries = KvPage::decode(*page_images_->page(i), h);
    if (!entries) continue;
    for (KvEntry& e : *entries) {
      auto key = e.hash;
      merged.insert_or_assign(std::move(key), std::move(e));
    }
  }
  for (const auto* map : {write_buffer_.base.get(), write_buffer_.delta.get()}) {
    for (const auto& [hash, e] : *map) merged.insert_or_assign(hash, e);
  }
  std::erase_if(merged, [](const auto& item) { return item.second.deleted(); });
  return merged;
}

void KvSnapshot::for_each_live_location(
    const std::function<bool(const KvPage::Location&)>& visit) const {
  const std::size_t h = kv_digest_length(hash_algorithm_);
  const std::uint64_t pages = std::min(bucket_count_, page_images_->size());
  for (std::uint64_t i = 0; i < pages; ++i) {
    if (!page_images_->valid(i)) continue;
    const std::vector<std::uint8_t>& page = *page_images_->page(i);
    const std::size_t count =
        std::min<std::size_t>(load_u16_le(page.data() + 8), KvPage::kCapacity);
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint8_t* at = page.data() + KvPage::kHeaderSize + k * (h + 13);
      // The write buffer supersedes the pages.
      if (buffered(std::span<const std::uint8_t>(at, h)) != nullptr) continue;
      const std::uint8_t flags = at[h];
      if ((flags & kKvDeletedFlag) != 0) continue;
      if (!visit(KvPage::Location{load_u64_le(at + h + 1), load_u32_le(at + h + 9), flags})) return;
    }
  }
  auto visit_buffered = [&](const KvEntryMap& map, const KvEntryMap* superseding) {
    for (const auto& [hash, e] : map) {
      if (e.deleted()) continue;
      if (superseding && superseding->contains(std::span<const std::uint8_t>(hash))) continue;
      if (!visit(KvPage::Location{e.offset, e.length, e.flags})) return false;
    }
    return true;
  };
  if (!visit_buffered(*write_buffer_.delta, nullptr)) return;
  visit_buffered(*write_buffer_.base, write_buffer_.delta.get());
}

std::vector<KvEntry> KvSnapshot::hashes_of_type(std::uint8_t type_code) const {
  // Only entries of the type are gathered: the listing of snapshots runs before the first
  // delete of every minute, and a map of every key made that delete take seconds in a large
  // database. The pages are read in place; the write buffer supersedes them as usual.
  KvEntryMap found;
  const std::size_t h = kv_digest_length(hash_algorithm_);
  const std::uint64_t pages = std::min(bucket_count_, page_images_->size());
  for (std::uint64_t i = 0; i < pages; ++i) {
    if (!page_images_->valid(i)) continue;
    const std::vector<std::uint8_t>& page = *page_images_->page(i);
    const std::size_t count =
        std::min<std::size_t>(load_u16_le(page.data() + 8), KvPage::kCapacity);
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint8_t* at = page.data() + KvPage::kHeaderSize + k * (h + 13);
      const std::uint8_t flags = at[h];
      if ((flags & kKvTypeMask) != type_code) continue;
      KvEntry e{std::vector<std::uint8_t>(at, at + h), load_u64_le(at + h + 1),
                load_u32_le(at + h + 9), flags};
      auto key = e.hash;
      found.insert_or_assign(std::move(key), std::move(e));
    }
  }
  for (const auto* map : {write_buffer_.base.get(), write_buffer_.delta.get()}) {
    if (map == nullptr) continue;
    for (const auto& [hash, e] : *map) {
      if (e.type_code() == type_code) {
        found.insert_or_assign(hash, e);
      } else {
        found.erase(hash);
      }
    }
  }
  std::vector<KvEntry> out;
  out.reserve(found.size());
  for (auto& [hash, e] : found) {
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

// Bucket page codec: encoding, the checks of decoding, and adding an entry to a page.
#include "engine/kv_pages.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/binary_utils.h"
#include "engine/file_header.h"
#include "engine/kv_stages.h"

namespace zelkon::engine {

namespace {

// Page header fields.
constexpr std::size_t kMagicAt = 0;
constexpr std::size_t kCrcAt = 4;
constexpr std::size_t kCountAt = KvPage::kCountAt;

// CRC-32 of the page with its CRC field taken as zero.
std::uint32_t page_crc(std::span<const std::uint8_t> page) {
  // Chaining the CRC over the bytes before the field, four zero bytes and the bytes after it gives
  // the same value as zeroing the field in a copy, so a read-only page can be checked without
  // copying it. The page must hold at least 8 bytes.
  const std::array<std::uint8_t, 4> zero{};
  std::uint32_t crc = crc32_of(page.first(kCrcAt));
  crc = crc32_of(crc, zero);
  return crc32_of(crc, page.subspan(kCrcAt + 4));
}

// The offset is reported as 0 because the codec is handed only the page's bytes, not their place
// in the file.
EngineError corrupt_page(std::string reason) {
  return EngineError::corrupt_entry(0, std::move(reason));
}

}  // namespace

std::uint8_t kv_type_code(std::uint8_t entry_type) {
  // The codes have gaps after 5, so subtracting one is not enough: type 6 gives 5, type 7 gives 7
  // and type 8 gives 9. 0xFF is not in the table and marks a type outside 1 to 8.
  static constexpr std::array<std::uint8_t, 8> kCodes = {0, 1, 2, 3, 4, 5, 7, 9};
  if (entry_type < 1 || entry_type > 8) return 0xFF;
  return kCodes[entry_type - 1];
}

std::size_t kv_digest_length(std::uint16_t hash_algorithm) {
  return hash_digest_length(hash_algorithm);
}

std::vector<std::uint8_t> KvPage::encode(std::span<const KvEntry> entries,
                                         std::size_t digest_length) {
  const std::size_t h = digest_length;
  // Starting from zeros pads short hashes and leaves the unused slots zero, which the short CRC
  // path of is_valid_in_use() counts on.
  std::vector<std::uint8_t> page(kv_page_size(h), 0);
  store_u32_le(&page[kMagicAt], kMagic);
  // Entries past the capacity are dropped without an error, so a caller that must keep them all
  // has to check the size first.
  const std::size_t n = std::min(entries.size(), kCapacity);
  store_u16_le(&page[kCountAt], static_cast<std::uint16_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const KvEntry& e = entries[i];
    // A slot is the hash, 1 flag byte, 8 offset bytes and 4 length bytes. With a 32-byte digest
    // that is 45 bytes, so entry 2 starts at 10 + 2 * 45 = 100.
    std::uint8_t* at = &page[kHeaderSize + i * (h + 13)];
    std::copy_n(e.hash.begin(), std::min(e.hash.size(), h), at);
    at[h] = e.flags;
    store_u64_le(at + h + 1, e.offset);
    store_u32_le(at + h + 9, e.length);
  }
  // Comes last, since the CRC covers the magic, the count and the entries.
  store_u32_le(&page[kCrcAt], page_crc(page));
  return page;
}

Result<std::vector<KvEntry>> KvPage::decode(std::span<const std::uint8_t> page,
                                            std::size_t digest_length) {
  const std::size_t h = digest_length;
  if (page.size() < kHeaderSize) return fail(corrupt_page("Page data too short for header"));
  const std::uint32_t magic = load_u32_le(&page[kMagicAt]);
  const std::uint16_t count = load_u16_le(&page[kCountAt]);
  // A block that was never written is all zeros and has no valid CRC, so it has to be accepted as
  // empty before the magic and CRC tests.
  if (magic == 0 && count == 0) return std::vector<KvEntry>{};
  if (magic != kMagic) {
    return fail(corrupt_page(
        fmt::format("page magic mismatch (got 0x{:08x}, expected 0x{:08x})", magic, kMagic)));
  }
  const std::uint32_t stored = load_u32_le(&page[kCrcAt]);
  const std::uint32_t computed = page_crc(page);
  if (stored != computed) {
    return fail(corrupt_page(
        fmt::format("page CRC mismatch (stored {:08x}, computed {:08x})", stored, computed)));
  }
  // A matching CRC does not prove the count is in range, so it is bounded before it sizes
  // anything.
  if (count > kCapacity) {
    return fail(
        corrupt_page(fmt::format("Page entry count {} exceeds maximum {}", count, kCapacity)));
  }
  // For example, 4 entries with 32-byte digests need 10 + 4 * 45 = 190 bytes.
  const std::size_t need = kHeaderSize + count * (h + 13);
  if (page.size() < need) {
    return fail(corrupt_page(fmt::format(
        "Page data too short: need {} bytes for {} entries, got {}", need, count, page.size())));
  }
  std::vector<KvEntry> entries(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* at = &page[kHeaderSize + i * (h + 13)];
    KvEntry& e = entries[i];
    e.hash.assign(at, at + h);
    e.flags = at[h];
    e.offset = load_u64_le(at + h + 1);
    e.length = load_u32_le(at + h + 9);
  }
  return entries;
}

// Makes the same tests as decode() without building entries or error texts; a change to the rules
// of one belongs in the other too.
bool KvPage::is_valid(std::span<const std::uint8_t> page, std::size_t digest_length) {
  if (page.size() < kHeaderSize) return false;
  const std::uint32_t magic = load_u32_le(&page[kMagicAt]);
  const std::uint16_t count = load_u16_le(&page[kCountAt]);
  if (magic == 0 && count == 0) return true;
  if (magic != kMagic || load_u32_le(&page[kCrcAt]) != page_crc(page)) return false;
  return count <= kCapacity && page.size() >= kHeaderSize + count * (digest_length + 13);
}

// Reads only the header and the used slots and feeds the CRC zeros for the rest, as encode() and
// seal() leave it. With 2 entries of 32-byte digests in a 1450-byte page, 100 bytes are read and
// 1350 are taken as zero. Bytes behind the entries are not looked at when this CRC matches.
bool KvPage::is_valid_in_use(std::span<const std::uint8_t> page, std::size_t digest_length) {
  if (page.size() < kHeaderSize) return false;
  const std::uint32_t magic = load_u32_le(&page[kMagicAt]);
  const std::uint16_t count = load_u16_le(&page[kCountAt]);
  if (magic == 0 && count == 0) return true;
  const std::size_t used = kHeaderSize + std::size_t{count} * (digest_length + 13);
  // The count is still unverified here, so these bounds must hold before the subspan below is
  // taken.
  if (magic != kMagic || count > kCapacity || page.size() < used) return false;
  // The largest page: H = 64.
  static constexpr std::array<std::uint8_t, 32 * 64 + 426> kZeros{};
  const std::size_t rest = page.size() - used;
  if (rest <= kZeros.size()) {
    const std::array<std::uint8_t, 4> zero{};
    std::uint32_t crc = crc32_of(page.first(kCrcAt));
    crc = crc32_of(crc, zero);
    crc = crc32_of(crc, page.subspan(kCrcAt + 4, used - kCrcAt - 4));
    crc = crc32_of(crc, std::span<const std::uint8_t>(kZeros.data(), rest));
    if (crc == load_u32_le(&page[kCrcAt])) return true;
  }
  // Written with other bytes behind its entries (no writer of this format does that), or
  // damaged: the whole page decides.
  return is_valid(page, digest_length);
}

// Does not check the CRC or the magic, so an answer counts only if the caller has the page
// validated. The clamped count and the size test keep the search inside the buffer even when the
// bytes are damaged.
std::optional<KvPage::Location> KvPage::find(std::span<const std::uint8_t> page,
                                             std::size_t digest_length,
                                             std::span<const std::uint8_t> hash,
                                             bool include_deleted) {
  const std::size_t h = digest_length;
  if (hash.size() != h || page.size() < kHeaderSize) return std::nullopt;
  const std::size_t count = std::min<std::size_t>(load_u16_le(&page[kCountAt]), kCapacity);
  if (page.size() < kHeaderSize + count * (h + 13)) return std::nullopt;
  // Hashes are digests: their first 8 bytes almost always tell entries apart.
  std::uint64_t lead = 0;
  // With digests shorter than 8 bytes both leads stay 0 and memcmp alone decides.
  const bool by_lead = h >= sizeof lead;
  if (by_lead) std::memcpy(&lead, hash.data(), sizeof lead);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* at = &page[kHeaderSize + i * (h + 13)];
    const std::uint8_t flags = at[h];
    std::uint64_t entry_lead = 0;
    if (by_lead) std::memcpy(&entry_lead, at, sizeof entry_lead);
    if (entry_lead != lead || std::memcmp(at, hash.data(), h) != 0) continue;
    if (!include_deleted && (flags & kKvDeletedFlag) != 0) continue;
    return Location{load_u64_le(at + h + 1), load_u32_le(at + h + 9), flags};
  }
  return std::nullopt;
}

// Edits the page bytes directly and leaves the CRC stale, so seal() must follow before the page is
// checked or written. The entry's hash must hold at least digest_length bytes, as they are copied
// without a length test.
bool KvPage::upsert(std::span<std::uint8_t> page, std::size_t digest_length, const KvEntry& entry) {
  const std::size_t h = digest_length;
  const std::size_t count = std::min<std::size_t>(load_u16_le(&page[kCountAt]), kCapacity);
  std::uint8_t* at = nullptr;
  // As in find(): the first 8 bytes of digests almost always tell entries apart.
  std::uint64_t lead = 0;
  const bool by_lead = h >= sizeof lead;
  if (by_lead) std::memcpy(&lead, entry.hash.data(), sizeof lead);
  for (std::size_t i = 0; i < count && at == nullptr; ++i) {
    std::uint8_t* candidate = &page[kHeaderSize + i * (h + 13)];
    std::uint64_t candidate_lead = 0;
    if (by_lead) std::memcpy(&candidate_lead, candidate, sizeof candidate_lead);
    if (candidate_lead == lead && std::memcmp(candidate, entry.hash.data(), h) == 0) {
      at = candidate;
    }
  }
  // Capacity matters only for a new hash: a full page still takes a replacement, and a refusal
  // leaves the page unchanged.
  if (at == nullptr) {
    if (count >= kCapacity) return false;
    at = &page[kHeaderSize + count * (h + 13)];
    std::memcpy(at, entry.hash.data(), h);
    store_u16_le(&page[kCountAt], static_cast<std::uint16_t>(count + 1));
  }
  // Shared by both cases; a replacement takes the new flags too, so it can clear or set the
  // deleted bit.
  at[h] = entry.flags;
  store_u64_le(at + h + 1, entry.offset);
  store_u32_le(at + h + 9, entry.length);
  return true;
}

// Adds without looking for the hash, so the caller must know it is not on the page yet; find()
// would return the earlier entry. As with upsert(), seal() has to follow.
bool KvPage::append(std::span<std::uint8_t> page, std::size_t digest_length,
                    std::span<const std::uint8_t> hash, const Location& at) {
  const std::size_t h = digest_length;
  const std::size_t count = load_u16_le(&page[kCountAt]);
  if (count >= kCapacity) return false;
  std::uint8_t* slot = &page[kHeaderSize + count * (h + 13)];
  // The slot may hold old bytes, and a short hash needs the same zero padding that encode() gives.
  std::fill_n(slot, h, std::uint8_t{0});
  std::copy_n(hash.begin(), std::min(hash.size(), h), slot);
  slot[h] = at.flags;
  store_u64_le(slot + h + 1, at.offset);
  store_u32_le(slot + h + 9, at.length);
  store_u16_le(&page[kCountAt], static_cast<std::uint16_t>(count + 1));
  return true;
}

// Clears what lies behind the entries, so the result matches encode() byte for byte. The magic is
// set here because a page that began as zeros has none, and the CRC goes last because it covers
// both.
void KvPage::seal(std::span<std::uint8_t> page, std::size_t digest_length) {
  const std::size_t count = std::min<std::size_t>(load_u16_le(&page[kCountAt]), kCapacity);
  const std::size_t used = kHeaderSize + count * (digest_length + 13);
  std::fill(page.begin() + static_cast<std::ptrdiff_t>(used), page.end(), std::uint8_t{0});
  store_u32_le(&page[kMagicAt], kMagic);
  store_u32_le(&page[kCrcAt], page_crc(page));
}

// The list counterpart of upsert(): a replacement keeps its position, so encoding the list gives
// the same page. The search runs before the capacity test so that a full list can still replace an
// entry.
bool KvPage::insert_entry(std::vector<KvEntry>& entries, KvEntry entry) {
  for (KvEntry& e : entries) {
    if (e.hash == entry.hash) {
      e = std::move(entry);
      return true;
    }
  }
  if (entries.size() >= kCapacity) return false;
  entries.push_back(std::move(entry));
  return true;
}

}  // namespace zelkon::engine

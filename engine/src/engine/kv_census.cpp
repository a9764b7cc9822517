// The census of the index pages and its section in the hot tail.
#include "engine/kv_census.h"

#include <algorithm>

namespace zelkon::engine {

namespace {

// "KVCS", little-endian.
constexpr std::uint32_t kCensusMagic = 0x5343564B;
// Byte offsets from the start of the section: a 4-byte magic, then 8-byte counters, so live sits
// at 4 + 8 = 12 and the per-type counters begin at 20.
constexpr std::size_t kEntriesAt = 4;
constexpr std::size_t kLiveAt = 12;
constexpr std::size_t kByTypeAt = 20;
constexpr std::size_t kKeyCountAt = kByTypeAt + 8 * (kKvTypeMask + 1);

}  // namespace

// Leaves entries alone; only live, the type's counter and, for snapshot types, the key set change.
void KvCensus::add(std::uint8_t flags, std::span<const std::uint8_t> hash) {
  ++live;
  const std::uint8_t type = flags & kKvTypeMask;
  ++by_type[type];
  if (type == kKvSnapshotTypeCode) snapshot_keys.emplace(hash.begin(), hash.end());
}

void KvCensus::remove(std::uint8_t flags, std::span<const std::uint8_t> hash) {
  const std::uint8_t type = flags & kKvTypeMask;
  // Both counters stop at zero, since an unsigned decrement there would wrap to a huge count.
  if (live > 0) --live;
  if (by_type[type] > 0) --by_type[type];
  if (type == kKvSnapshotTypeCode) snapshot_keys.erase(Bytes(hash.begin(), hash.end()));
}

void append_census_section(Bytes& tail, const KvCensus& census, std::size_t digest_length) {
  const std::size_t start = tail.size();
  tail.resize(
      start + kCensusFixedSize + census.snapshot_keys.size() * digest_length + kCensusCrcSize, 0);
  // Taken after the resize, which may move the buffer.
  std::uint8_t* at = tail.data() + start;
  store_u32_le(at, kCensusMagic);
  store_u64_le(at + kEntriesAt, census.entries);
  store_u64_le(at + kLiveAt, census.live);
  for (std::size_t t = 0; t < census.by_type.size(); ++t) {
    store_u64_le(at + kByTypeAt + 8 * t, census.by_type[t]);
  }
  store_u32_le(at + kKeyCountAt, static_cast<std::uint32_t>(census.snapshot_keys.size()));
  std::uint8_t* key = at + kCensusFixedSize;
  for (const Bytes& k : census.snapshot_keys) {
    // Every key fills a slot of digest_length bytes: a shorter one keeps the zeros from the resize
    // behind it, a longer one is cut.
    std::copy_n(k.begin(), std::min(k.size(), digest_length), key);
    key += digest_length;
  }
  const std::size_t crc_at = tail.size() - kCensusCrcSize;
  // The CRC covers the tail from its first byte, not just this section, so nothing before it may
  // change afterwards.
  store_u32_le(tail.data() + crc_at, crc32_of(ByteSpan(tail.data(), crc_at)));
}

// The count is not yet verified here; read_census_section() bounds it by the tail's size before
// checking the CRC.
std::optional<std::uint32_t> census_key_count(std::span<const std::uint8_t> fixed) {
  if (fixed.size() < kCensusFixedSize || load_u32_le(fixed.data()) != kCensusMagic) {
    return std::nullopt;
  }
  return load_u32_le(fixed.data() + kKeyCountAt);
}

std::optional<KvCensus> read_census_section(std::span<const std::uint8_t> tail, std::size_t at,
                                            std::size_t digest_length) {
  // An offset past the end would make subspan() undefined; one equal to the size gives an empty
  // span, which the size check refuses.
  if (at > tail.size()) return std::nullopt;
  const auto keys = census_key_count(tail.subspan(at));
  if (!keys) return std::nullopt;
  // Multiplied in 64 bits: 3 keys of 32 bytes add 96. Bytes behind the section are allowed.
  const std::uint64_t end =
      at + kCensusFixedSize + std::uint64_t{*keys} * digest_length + kCensusCrcSize;
  if (end > tail.size()) return std::nullopt;
  const std::size_t crc_at = static_cast<std::size_t>(end) - kCensusCrcSize;
  if (load_u32_le(tail.data() + crc_at) != crc32_of(tail.first(crc_at))) return std::nullopt;
  const std::uint8_t* p = tail.data() + at;
  KvCensus census;
  census.entries = load_u64_le(p + kEntriesAt);
  census.live = load_u64_le(p + kLiveAt);
  for (std::size_t t = 0; t < census.by_type.size(); ++t) {
    census.by_type[t] = load_u64_le(p + kByTypeAt + 8 * t);
  }
  const std::uint8_t* key = p + kCensusFixedSize;
  for (std::uint32_t i = 0; i < *keys; ++i, key += digest_length) {
    census.snapshot_keys.emplace(key, key + digest_length);
  }
  return census;
}

}  // namespace zelkon::engine

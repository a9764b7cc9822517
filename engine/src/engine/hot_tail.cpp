// Hot tail codec and its positional read and write.
#include "engine/hot_tail.h"

#include <algorithm>
#include <cstring>

#include "engine/binary_utils.h"
#include "engine/file_io.h"

namespace zelkon::engine {

namespace {

// Header fields.
constexpr std::size_t kVersionAt = 5;
// The fields follow each other without padding: five magic bytes, the version at 5, u32 counts at
// 6 and 10, and the CRC at 14, 18 bytes in all.
constexpr std::size_t kEntryCountAt = 6;
constexpr std::size_t kVoidCountAt = 10;
constexpr std::size_t kCrcAt = 14;

// Covers the 14 bytes before the CRC field, that is magic, version and both counts, but none of
// the records.
std::uint32_t header_crc(const std::uint8_t* header) { return crc32_of(ByteSpan(header, kCrcAt)); }

// Length of the records the header promises, or none when the header fails its checks.
std::optional<std::uint64_t> records_length(const std::uint8_t* header, std::size_t h) {
  std::uint64_t magic = 0;
  for (int i = 4; i >= 0; --i) magic = (magic << 8) | header[i];
  if (magic != HotTail::kMagic || header[kVersionAt] != HotTail::kVersion) return std::nullopt;
  if (load_u32_le(header + kCrcAt) != header_crc(header)) return std::nullopt;
  // Both counts are u32, so the sum fits in 64 bits for any digest length.
  const std::uint64_t n = load_u32_le(header + kEntryCountAt);
  const std::uint64_t v = load_u32_le(header + kVoidCountAt);
  // With a 32-byte digest an entry record takes 46 bytes and a void record 13, so one entry and
  // two voids give 46 + 26 = 72.
  return n * HotTail::entry_record_size(h) + v * HotTail::kVoidRecordSize;
}

}  // namespace

std::vector<std::uint8_t> HotTail::encode(std::span<const KvEntry> entries,
                                          std::span<const HotVoid> voids, std::size_t digest_length,
                                          const KvCensus* census) {
  const std::size_t h = digest_length;
  std::vector<std::uint8_t> out(
      kHeaderSize + entries.size() * entry_record_size(h) + voids.size() * kVoidRecordSize, 0);
  for (int i = 0; i < 5; ++i) out[i] = static_cast<std::uint8_t>(kMagic >> (8 * i));
  out[kVersionAt] = kVersion;
  store_u32_le(&out[kEntryCountAt], static_cast<std::uint32_t>(entries.size()));
  store_u32_le(&out[kVoidCountAt], static_cast<std::uint32_t>(voids.size()));
  // Must come after the version and both counts are stored, since the CRC covers them.
  store_u32_le(&out[kCrcAt], header_crc(out.data()));
  std::uint8_t* at = out.data() + kHeaderSize;
  for (const KvEntry& e : entries) {
    at[0] = 1;  // tag
    // A longer hash is cut to h bytes. A shorter one is padded by the zeros the buffer was filled
    // with, so 20 bytes under h = 32 decode as 32 bytes ending in 12 zeros.
    std::copy_n(e.hash.begin(), std::min(e.hash.size(), h), at + 1);
    at[1 + h] = e.flags;
    store_u64_le(at + h + 2, e.offset);
    store_u32_le(at + h + 10, e.length);
    at += entry_record_size(h);
  }
  for (const HotVoid& v : voids) {
    at[0] = 1;  // tag
    store_u64_le(at + 1, v.offset);
    store_u32_le(at + 9, v.size);
    at += kVoidRecordSize;
  }
  if (census != nullptr) append_census_section(out, *census, h);
  return out;
}

// Checks the header, then that the buffer holds all the records it promises, and only then sizes
// the vectors, so false counts cannot cause a huge allocation. Tags are not compared. The field
// offsets must stay in step with encode.
std::optional<HotTail> HotTail::decode(std::span<const std::uint8_t> bytes,
                                       std::size_t digest_length) {
  const std::size_t h = digest_length;
  if (bytes.size() < kHeaderSize) return std::nullopt;
  auto length = records_length(bytes.data(), h);
  // The size check above keeps this subtraction from wrapping.
  if (!length || bytes.size() - kHeaderSize < *length) return std::nullopt;
  const std::uint32_t n = load_u32_le(&bytes[kEntryCountAt]);
  const std::uint32_t v = load_u32_le(&bytes[kVoidCountAt]);
  HotTail tail;
  tail.entries.resize(n);
  tail.voids.resize(v);
  const std::uint8_t* at = bytes.data() + kHeaderSize;
  for (KvEntry& e : tail.entries) {
    e.hash.assign(at + 1, at + 1 + h);
    e.flags = at[1 + h];
    e.offset = load_u64_le(at + h + 2);
    e.length = load_u32_le(at + h + 10);
    at += entry_record_size(h);
  }
  for (HotVoid& gap : tail.voids) {
    gap.offset = load_u64_le(at + 1);
    gap.size = load_u32_le(at + 9);
    at += kVoidRecordSize;
  }
  // By now at points just behind the last void record, where encode puts the census section. If
  // none can be read there, the entries and voids are still returned.
  tail.census = read_census_section(bytes, static_cast<std::size_t>(at - bytes.data()), h);
  return tail;
}

// Returns the offset just past the last byte written: 90 bytes at 66048 give 66138. Nothing is
// synced here.
Result<std::uint64_t> write_hot_tail(int fd, std::uint64_t offset, std::span<const KvEntry> entries,
                                     std::span<const HotVoid> voids, std::size_t digest_length,
                                     const KvCensus* census) {
  const std::vector<std::uint8_t> bytes = HotTail::encode(entries, voids, digest_length, census);
  if (auto w = pwrite_all(fd, bytes.data(), bytes.size(), offset); !w) return fail(w.error());
  return offset + bytes.size();
}

// Reads in steps, header, records, then census, so that each length is checked against the file
// before memory is sized by it. An I/O error gives the same empty result as a missing hot tail.
std::optional<HotTail> read_hot_tail(int fd, std::uint64_t offset, std::size_t digest_length) {
  std::vector<std::uint8_t> bytes(HotTail::kHeaderSize);
  if (!pread_exact(fd, bytes.data(), bytes.size(), offset)) return std::nullopt;
  auto length = records_length(bytes.data(), digest_length);
  if (!length) return std::nullopt;
  // The counts come from the file: believe them only as far as the file reaches.
  auto file_size = file_length(fd);
  // The order of these tests matters: the subtraction is unsigned and would wrap if the file ended
  // before the header did.
  if (!file_size || *file_size < offset + HotTail::kHeaderSize ||
      *file_size - offset - HotTail::kHeaderSize < *length) {
    return std::nullopt;
  }
  const std::uint64_t records_end = HotTail::kHeaderSize + *length;
  bytes.resize(records_end);
  if (*length > 0 && !pread_exact(fd, bytes.data() + HotTail::kHeaderSize, *length,
                                  offset + HotTail::kHeaderSize)) {
    return std::nullopt;
  }
  // A census section may follow; its key count is believed only as far as the file reaches.
  const std::uint64_t behind = *file_size - offset - records_end;
  if (behind >= kCensusFixedSize) {
    std::vector<std::uint8_t> fixed(kCensusFixedSize);
    if (pread_exact(fd, fixed.data(), fixed.size(), offset + records_end)) {
      const auto keys = census_key_count(fixed);
      // Widened to 64 bits before multiplying, so a large key count cannot wrap: 0x7FFFFFFF keys
      // of 32 bytes come to nearly 2^36.
      const std::uint64_t rest = keys ? std::uint64_t{*keys} * digest_length + kCensusCrcSize : 0;
      if (keys && rest <= behind - kCensusFixedSize) {
        bytes.insert(bytes.end(), fixed.begin(), fixed.end());
        bytes.resize(bytes.size() + rest);
        if (!pread_exact(fd, bytes.data() + records_end + kCensusFixedSize, rest,
                         offset + records_end + kCensusFixedSize)) {
          // Drops the partly read census and keeps the records, which are complete without it.
          bytes.resize(records_end);
        }
      }
    }
  }
  return HotTail::decode(bytes, digest_length);
}

}  // namespace zelkon::engine

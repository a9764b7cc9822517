// The hot tail: index entries and free gaps written behind the last log entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/engine_error.h"
#include "engine/kv_census.h"
#include "engine/kv_pages.h"

namespace zelkon::engine {

// A free gap of the log: file offset and length.
struct HotVoid {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  friend bool operator==(const HotVoid&, const HotVoid&) = default;
};

struct HotTail {
  static constexpr std::uint64_t kMagic = 0x2C5E8A4F17;  // 40 bits, little-endian on disk
  static constexpr std::uint8_t kVersion = 1;
  static constexpr std::size_t kHeaderSize = 18;
  static constexpr std::size_t kVoidRecordSize = 13;
  static constexpr std::size_t entry_record_size(std::size_t digest_length) {
    return digest_length + 14;
  }

  std::vector<KvEntry> entries;
  std::vector<HotVoid> voids;
  // The census of the index pages as they stood when the hot tail was written; none when the
  // writer did not know it (or an older engine wrote the hot tail).
  std::optional<KvCensus> census;

  static std::vector<std::uint8_t> encode(std::span<const KvEntry> entries,
                                          std::span<const HotVoid> voids, std::size_t digest_length,
                                          const KvCensus* census = nullptr);
  // None unless the header checks pass and the buffer holds every record the counts promise.
  // A census section behind the records is read when it is whole and its CRC holds.
  static std::optional<HotTail> decode(std::span<const std::uint8_t> bytes,
                                       std::size_t digest_length);
};

// Writes the encoded hot tail at `offset`; returns the end offset. No truncation, no sync.
Result<std::uint64_t> write_hot_tail(int fd, std::uint64_t offset, std::span<const KvEntry> entries,
                                     std::span<const HotVoid> voids, std::size_t digest_length,
                                     const KvCensus* census = nullptr);

// Reads a hot tail at `offset`; every failure gives none. The records are only read when the
// file is long enough to hold them, so damaged counts cannot force a large allocation.
std::optional<HotTail> read_hot_tail(int fd, std::uint64_t offset, std::size_t digest_length);

}  // namespace zelkon::engine

// KvCensus: what the index pages hold, by kind, kept up to date by every page write and saved
// with the hot tail, so that an open needs no pass over the whole key-value block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>

#include "engine/binary_utils.h"
#include "engine/kv_pages.h"

namespace zelkon::engine {

struct KvCensus {
  // Entries the pages hold, deleted ones included (DiskKVStore's counted entries).
  std::uint64_t entries = 0;
  // Live entries, all together and by type code.
  std::uint64_t live = 0;
  std::array<std::uint64_t, kKvTypeMask + 1> by_type{};
  // The keys of the live snapshot entries (snapshots are few).
  std::set<Bytes> snapshot_keys;

  // A live entry with these index flags came in, or went.
  void add(std::uint8_t flags, std::span<const std::uint8_t> hash);
  void remove(std::uint8_t flags, std::span<const std::uint8_t> hash);

  friend bool operator==(const KvCensus&, const KvCensus&) = default;
};

// The census section behind a hot tail's void records (see FORMAT.md, Hot tail): appended to
// `tail`, which holds the hot tail so far; its CRC covers the whole hot tail, so a section
// left behind an older, different hot tail is never taken for this one's.
void append_census_section(Bytes& tail, const KvCensus& census, std::size_t digest_length);
// The section starting at `at` in `tail` (the hot tail from its first byte); none when it is
// absent, cut short or fails its CRC.
std::optional<KvCensus> read_census_section(std::span<const std::uint8_t> tail, std::size_t at,
                                            std::size_t digest_length);
// Bytes of the section's fixed part (before the snapshot keys) and of its end (the CRC).
inline constexpr std::size_t kCensusFixedSize = 4 + 8 + 8 + 8 * (kKvTypeMask + 1) + 4;
inline constexpr std::size_t kCensusCrcSize = 4;
// The snapshot key count in a section's fixed part, or none when it is no census section.
std::optional<std::uint32_t> census_key_count(std::span<const std::uint8_t> fixed);

}  // namespace zelkon::engine

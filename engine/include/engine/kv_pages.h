// Index entries and the bucket page codec of the disk key-value index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/engine_error.h"

namespace zelkon::engine {

// KV flag byte: bits 0-3 the type code of the log entry's type, bit 5 the deletion mark.
// Bits 4, 6 and 7 are never set by the engine but are carried through unchanged.
inline constexpr std::uint8_t kKvTypeMask = 0x0F;
inline constexpr std::uint8_t kKvDeletedFlag = 0x20;
// The type code of a snapshot entry (kv_type_code of its log entry type).
inline constexpr std::uint8_t kKvSnapshotTypeCode = 4;

// One index entry: where the log entry found by `hash` lies.
struct KvEntry {
  std::vector<std::uint8_t> hash;  // key hash; exactly H bytes on disk
  std::uint64_t offset = 0;        // file offset of the log entry
  std::uint32_t length = 0;        // total length of the log entry
  std::uint8_t flags = 0;          // KV flag byte

  bool deleted() const { return (flags & kKvDeletedFlag) != 0; }
  std::uint8_t type_code() const { return flags & kKvTypeMask; }

  friend bool operator==(const KvEntry&, const KvEntry&) = default;
};

// Type code of a log entry type 1..8 (codes 0, 1, 2, 3, 4, 5, 7, 9: codes 6 and 8 are never
// produced). Types outside 1..8 give 0xFF, which no valid entry carries.
std::uint8_t kv_type_code(std::uint8_t entry_type);

// Digest length H of a hash algorithm id: 32 for 1, 2 and 4, 64 for 3 and 5, 0 for others.
std::size_t kv_digest_length(std::uint16_t hash_algorithm);

// One bucket page: magic, CRC-32, entry count and up to 32 entries of H + 13 bytes.
struct KvPage {
  static constexpr std::uint32_t kMagic = 0x6B2F3C19;
  static constexpr std::size_t kCapacity = 32;
  static constexpr std::size_t kHeaderSize = 10;
  static constexpr std::size_t kCountAt = 8;  // u16 entry count

  // A page of exactly the page size; only the first 32 entries are written.
  static std::vector<std::uint8_t> encode(std::span<const KvEntry> entries,
                                          std::size_t digest_length);

  // The entries in page order; malformed pages fail with CorruptEntry at offset 0.
  static Result<std::vector<KvEntry>> decode(std::span<const std::uint8_t> page,
                                             std::size_t digest_length);

  // Replaces the entry with an equal hash or appends; false when the page is full.
  static bool insert_entry(std::vector<KvEntry>& entries, KvEntry entry);

  // insert_entry() on the bytes of a page that is_valid() accepted, without decoding it:
  // `entry.hash` must be exactly `digest_length` bytes. False when the page is full (the page
  // is then unchanged). seal() the page after the last change.
  static bool upsert(std::span<std::uint8_t> page, std::size_t digest_length, const KvEntry& entry);
  // Makes a page changed by upsert() or append() the page encode() would make of its entries:
  // magic, zeros behind the last entry, CRC.
  static void seal(std::span<std::uint8_t> page, std::size_t digest_length);

  // True when decode() would accept the page; allocates nothing.
  static bool is_valid(std::span<const std::uint8_t> page, std::size_t digest_length);
  // True when the bytes find() reads (header and entries) are those the page's CRC was taken
  // over: its CRC holds over them followed by the zeros every writer leaves behind the last
  // entry, or over the whole page as it is. Bytes behind the entries are read only when the
  // first test fails, so a lookup's first check of a page reads little more than the search.
  static bool is_valid_in_use(std::span<const std::uint8_t> page, std::size_t digest_length);

  // Where a page entry points, without its hash.
  struct Location {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint8_t flags = 0;
  };
  // Adds an entry behind the page's last one without looking for its hash, which is padded or
  // cut to `digest_length` bytes as encode() does; false when the page is full. seal() after.
  static bool append(std::span<std::uint8_t> page, std::size_t digest_length,
                     std::span<const std::uint8_t> hash, const Location& at);
  // The entry of `hash` in a page that is_valid() accepted, read in place; none when absent,
  // when only a deleted one is present and `include_deleted` is false, or when `hash` is not
  // H bytes long (a page entry's hash is exactly H bytes).
  static std::optional<Location> find(std::span<const std::uint8_t> page, std::size_t digest_length,
                                      std::span<const std::uint8_t> hash, bool include_deleted);
};

}  // namespace zelkon::engine

// The log entry format: the entry header, entry types and the entry digest.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/binary_utils.h"
#include "engine/engine_error.h"

namespace zelkon::engine {

inline constexpr std::uint32_t kEntryMagic = 0x5E1C0B47;
// The bytes of an entry header before its digest.
inline constexpr std::size_t kEntryFixedSize = 31;
// Key and value are each limited to 1 GiB so that total_length always fits its u32.
inline constexpr std::uint64_t kMaxEntryPart = 1073741824;

enum class EntryType : std::uint8_t {
  kChunk = 1,
  kFileRecord = 2,
  kDirectoryIndex = 3,
  kDeletionRecord = 4,
  kSnapshot = 5,
  kVoid = 6,
  kReserved = 7,
  kSymlink = 8,
};

inline bool valid_entry_type(std::uint8_t type) { return type >= 1 && type <= 8; }

struct EntryHeader {
  std::vector<std::uint8_t> hash;
  std::uint64_t timestamp = 0;
  std::uint32_t key_length = 0;
  std::uint32_t value_length = 0;
  std::uint32_t total_length = 0;
  std::uint16_t hash_algorithm = 1;
  std::uint8_t compression = 0;
  std::uint8_t entry_type = 0;
  std::uint8_t entry_version = 0;
  std::uint8_t flags = 0;
  std::uint8_t reserved = 0;

  // Header size of this entry's algorithm, 31 + H.
  std::uint32_t header_size() const;

  Bytes encode() const;
  // Decodes at `cursor`: 31 fixed bytes (magic, type, algorithm and compression checked in that
  // order), then H digest bytes. The cursor moves past what was read only on success.
  static Result<EntryHeader> decode(ByteSpan data, std::size_t& cursor);
  // Checks of the 31 fixed bytes only; the digest is left empty.
  static Result<EntryHeader> decode_fixed(ByteSpan fixed);

  friend bool operator==(const EntryHeader&, const EntryHeader&) = default;
};

// One entry read back: header, key and value.
struct Entry {
  EntryHeader header;
  Bytes key;
  Bytes value;
};

// Digest of the type byte, key and value; only BLAKE3 (1) can be computed.
Result<Bytes> entry_hash(std::uint8_t entry_type, ByteSpan key, ByteSpan value,
                         std::uint16_t hash_algorithm);
// True only when the recomputed digest equals the header's in every byte.
bool verify_entry_hash(const EntryHeader& header, ByteSpan key, ByteSpan value);
// verify_entry_hash() of a whole entry lying in `bytes` (header, key, value), described by
// `header` (its digest decoded), for the read path: key and value lie side by side behind the
// header, so with the type byte written over the stored digest's last byte in front of them
// the digest is taken over one run of bytes, which hashes a large value's chunks side by side.
// Changes that byte. False also when the header's lengths do not fit in `bytes`.
bool verify_entry_in_place(std::span<std::uint8_t> bytes, const EntryHeader& header);

}  // namespace zelkon::engine

// Entry header encode/decode and entry digests.
#include "engine/log_entry.h"

#include <algorithm>

#include "engine/digest.h"
#include "engine/file_header.h"

namespace zelkon::engine {

// Converts entry headers to and from bytes and checks entries against their digest. A header is a
// fixed part followed by a digest whose length depends on the algorithm named in the fixed part,
// so decoding reads the fixed part first. The digest covers the entry type, key and value, but not
// the other header fields.
std::uint32_t EntryHeader::header_size() const { return entry_header_size(hash_algorithm); }

Bytes EntryHeader::encode() const {
  Bytes out;
  out.reserve(kEntryFixedSize + hash.size());
  put_u32(out, kEntryMagic);
  put_u8(out, entry_version);
  put_u8(out, entry_type);
  put_u8(out, flags);
  put_u16(out, hash_algorithm);
  put_u8(out, compression);
  put_u8(out, reserved);
  put_u32(out, key_length);
  put_u32(out, value_length);
  put_u64(out, timestamp);
  put_u32(out, total_length);
  std::size_t h = hash_digest_length(hash_algorithm);
  Bytes digest = hash;
  // Pads a short or missing hash with zeros and cuts a long one, so the bytes written match the
  // length decode will expect.
  digest.resize(h, 0);
  put_bytes(out, digest);
  return out;
}

// Leaves `hash` empty, because the digest lies beyond the fixed part.
Result<EntryHeader> EntryHeader::decode_fixed(ByteSpan fixed) {
  if (fixed.size() < kEntryFixedSize) return fail(EngineError::unexpected_eof());
  const std::uint8_t* b = fixed.data();
  if (load_u32_le(b) != kEntryMagic) return fail(EngineError::invalid_magic());
  EntryHeader h;
  h.entry_version = b[4];
  h.entry_type = b[5];
  h.flags = b[6];
  // Offsets follow the order in encode: four magic bytes and three single bytes put this field at
  // 7.
  h.hash_algorithm = load_u16_le(b + 7);
  h.compression = b[9];
  h.reserved = b[10];
  h.key_length = load_u32_le(b + 11);
  h.value_length = load_u32_le(b + 15);
  h.timestamp = load_u64_le(b + 19);
  h.total_length = load_u32_le(b + 27);
  if (!valid_entry_type(h.entry_type)) return fail(EngineError::invalid_entry_type(h.entry_type));
  if (hash_digest_length(h.hash_algorithm) == 0) {
    return fail(EngineError::invalid_hash_algorithm(h.hash_algorithm));
  }
  if (h.compression > 1) {
    return fail(EngineError::corrupt_entry(
        0, fmt::format("Invalid compression algorithm: 0x{:02X}", h.compression)));
  }
  return h;
}

Result<EntryHeader> EntryHeader::decode(ByteSpan data, std::size_t& cursor) {
  // The cursor is checked first so that the subtraction cannot wrap.
  if (cursor > data.size() || data.size() - cursor < kEntryFixedSize) {
    return fail(EngineError::unexpected_eof());
  }
  auto h = decode_fixed(data.subspan(cursor, kEntryFixedSize));
  if (!h) return h;
  std::size_t digest = hash_digest_length(h->hash_algorithm);
  std::size_t at = cursor + kEntryFixedSize;
  if (data.size() - at < digest) return fail(EngineError::unexpected_eof());
  h->hash.assign(data.begin() + at, data.begin() + at + digest);
  // The cursor moves only on success; after an error it still points at the header's start.
  cursor = at + digest;
  return h;
}

Result<Bytes> entry_hash(std::uint8_t entry_type, ByteSpan key, ByteSpan value,
                         std::uint16_t hash_algorithm) {
  if (hash_algorithm != kHashBlake3) {
    return fail(EngineError::invalid_hash_algorithm(hash_algorithm));
  }
  Blake3Hasher hasher;
  hasher.update(ByteSpan(&entry_type, 1));
  hasher.update(key);
  hasher.update(value);
  Digest d = hasher.finalize();
  return Bytes(d.begin(), d.end());
}

// An algorithm that entry_hash rejects counts as a mismatch.
bool verify_entry_hash(const EntryHeader& header, ByteSpan key, ByteSpan value) {
  auto digest = entry_hash(header.entry_type, key, value, header.hash_algorithm);
  return digest && *digest == header.hash;
}

// Overwrites the last header byte in `bytes` with the entry type, so that type, key and value form
// one run to hash without copying. With 31 fixed bytes and a 32-byte digest, that is byte 62. The
// header must be decoded beforehand, as the buffer's digest is no longer whole afterwards.
bool verify_entry_in_place(std::span<std::uint8_t> bytes, const EntryHeader& header) {
  const std::size_t header_size = header.header_size();
  // Widened before adding, so two large 32-bit lengths do not wrap in 32 bits.
  const std::size_t run = std::size_t{header.key_length} + header.value_length;
  if (header.hash_algorithm != kHashBlake3 || header_size == 0 ||
      header.hash.size() != header_size - kEntryFixedSize || bytes.size() < header_size ||
      bytes.size() - header_size < run) {
    return false;
  }
  std::uint8_t* start = bytes.data() + header_size - 1;
  *start = header.entry_type;
  const Digest digest = blake3_small(std::span<const std::uint8_t>(start, 1 + run));
  // Compares with the decoded copy, since the one in the buffer has lost its last byte.
  return std::equal(digest.begin(), digest.end(), header.hash.begin(), header.hash.end());
}

}  // namespace zelkon::engine

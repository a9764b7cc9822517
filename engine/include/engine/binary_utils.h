// Byte readers for record decoders and little-endian encoders/decoders of fixed-width integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/engine_error.h"

namespace zelkon::engine {

using ByteSpan = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

// Cursor readers. Each checks cursor + size <= data.size() first and, if not, returns
// UnexpectedEof with the cursor unchanged; on success it advances the cursor.
Result<std::uint8_t> read_u8(ByteSpan data, std::size_t& cursor);
Result<std::uint16_t> read_u16(ByteSpan data, std::size_t& cursor);
Result<std::uint32_t> read_u32(ByteSpan data, std::size_t& cursor);
Result<std::uint64_t> read_u64(ByteSpan data, std::size_t& cursor);
Result<Bytes> read_bytes(ByteSpan data, std::size_t& cursor, std::size_t count);
// Like read_bytes, then validates UTF-8. Invalid text gives CorruptEntry whose offset is the
// cursor after the string (already advanced) and whose reason is "Invalid UTF-8 string: ...".
Result<std::string> read_utf8(ByteSpan data, std::size_t& cursor, std::size_t count);

// Empty when `text` is valid UTF-8, else a description of the first bad sequence.
std::string utf8_error(std::string_view text);

// Fixed-position little-endian loads; the caller guarantees the bytes exist.
inline std::uint16_t load_u16_le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_u64_le(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_u32_le(p)) |
         (static_cast<std::uint64_t>(load_u32_le(p + 4)) << 32);
}

// Fixed-position little-endian stores.
inline void store_u16_le(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32_le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_u64_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Appending little-endian writers.
inline void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void put_u16(Bytes& out, std::uint16_t v) {
  std::uint8_t b[2];
  store_u16_le(b, v);
  out.insert(out.end(), b, b + 2);
}
inline void put_u32(Bytes& out, std::uint32_t v) {
  std::uint8_t b[4];
  store_u32_le(b, v);
  out.insert(out.end(), b, b + 4);
}
inline void put_u64(Bytes& out, std::uint64_t v) {
  std::uint8_t b[8];
  store_u64_le(b, v);
  out.insert(out.end(), b, b + 8);
}
inline void put_bytes(Bytes& out, ByteSpan bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
inline void put_bytes(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Unsigned LEB128: 7 bits a byte, least significant first, the high bit set on every byte but
// the last; at most 10 bytes. The reader fails with UnexpectedEof when the bytes end inside
// it, CorruptEntry "varint longer than 10 bytes" (at its start) when it runs on.
void put_varint(Bytes& out, std::uint64_t v);
Result<std::uint64_t> read_varint(ByteSpan data, std::size_t& cursor);
// The bytes put_varint writes for `v`.
std::size_t varint_size(std::uint64_t v);
// A time as the wrapping difference from the time before it, taken as signed and zigzag-coded
// into a varint: later times and slightly earlier ones both stay short.
void put_time_after(Bytes& out, std::uint64_t time, std::uint64_t before);
// The bytes put_time_after writes for `time` after `before`.
std::size_t time_after_size(std::uint64_t time, std::uint64_t before);
Result<std::uint64_t> read_time_after(ByteSpan data, std::size_t& cursor, std::uint64_t before);

// Whether `text` begins with 64 lowercase hex digits (a BLAKE3 digest in hex), which records
// keep as its 32 bytes.
bool begins_with_hex_digest(std::string_view text);
// The 32 bytes of those digits appended to `out`; the 64 digits of 32 bytes appended to `text`.
void put_hex_digest(Bytes& out, std::string_view text);
void append_hex_digest(std::string& text, const std::uint8_t* bytes);
inline constexpr std::size_t kHexDigestDigits = 64;
// The 32 bytes of `text` into `out` when it is exactly 64 lowercase hex digits; false, and
// `out` unspecified, for anything else.
bool read_hex_digest(std::string_view text, std::uint8_t* out);

// The CRC-32 (zlib's polynomial, as every checksum in the file uses) of `bytes`; with a `crc`,
// that of some bytes whose CRC it is followed by `bytes`, so a CRC can be taken over pieces.
// libdeflate's, which uses carry-less multiplication where the processor has it: every index
// page an open checks goes through here, and a table-driven CRC was most of an open's time.
std::uint32_t crc32_of(ByteSpan bytes);
std::uint32_t crc32_of(std::uint32_t crc, ByteSpan bytes);

// A u16-length-prefixed string; a longer text is refused with InvalidInput
// "{what} too long: {n} bytes exceeds u16 max (65535)".
Result<void> put_str16(Bytes& out, std::string_view text, std::string_view what);
// A u32-length-prefixed blob; a longer one is refused the same way ("u32 max (4294967295)").
Result<void> put_blob32(Bytes& out, ByteSpan bytes, std::string_view what);

}  // namespace zelkon::engine

// Bounds-checked cursor readers and UTF-8 validation for record decoders.
#include "engine/binary_utils.h"

#include <libdeflate.h>

#include <array>
#include <limits>

namespace zelkon::engine {

namespace {

// True when `size` more bytes are available at `cursor`, without overflowing.
bool fits(ByteSpan data, std::size_t cursor, std::size_t size) {
  // The order of the two tests matters: the subtraction cannot wrap once the cursor is known to
  // lie within the data, whereas cursor + size could wrap for a huge size read from a damaged
  // record.
  return cursor <= data.size() && size <= data.size() - cursor;
}

}  // namespace

// Like the wider fixed-size readers below, it moves the cursor only on success, so a failed read
// leaves it where it was.
Result<std::uint8_t> read_u8(ByteSpan data, std::size_t& cursor) {
  if (!fits(data, cursor, 1)) return fail(EngineError::unexpected_eof());
  return data[cursor++];
}

Result<std::uint16_t> read_u16(ByteSpan data, std::size_t& cursor) {
  if (!fits(data, cursor, 2)) return fail(EngineError::unexpected_eof());
  std::uint16_t v = load_u16_le(data.data() + cursor);
  cursor += 2;
  return v;
}

Result<std::uint32_t> read_u32(ByteSpan data, std::size_t& cursor) {
  if (!fits(data, cursor, 4)) return fail(EngineError::unexpected_eof());
  std::uint32_t v = load_u32_le(data.data() + cursor);
  cursor += 4;
  return v;
}

Result<std::uint64_t> read_u64(ByteSpan data, std::size_t& cursor) {
  if (!fits(data, cursor, 8)) return fail(EngineError::unexpected_eof());
  std::uint64_t v = load_u64_le(data.data() + cursor);
  cursor += 8;
  return v;
}

// Writes seven bits per byte, lowest first, with the top bit set on every byte but the last: 300
// becomes AC 02. Zero still takes one byte.
void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Reads through a copy of the cursor, so a truncated or overlong varint leaves the caller's cursor
// at its first byte. Padded forms are accepted: 80 00 reads as 0.
Result<std::uint64_t> read_varint(ByteSpan data, std::size_t& cursor) {
  std::uint64_t v = 0;
  std::size_t at = cursor;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (at >= data.size()) return fail(EngineError::unexpected_eof());
    const std::uint8_t b = data[at++];
    // The tenth byte can supply bit 63 only. A larger value either carries bits that do not fit or
    // announces an eleventh byte, and both end in the error below.
    if (shift == 63 && b > 1) break;  // bits past the 64th
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      cursor = at;
      return v;
    }
  }
  return fail(EngineError::corrupt_entry(cursor, "varint longer than 10 bytes"));
}

// Must agree with put_varint byte for byte: 127 gives 1, 128 gives 2.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

namespace {

// The difference is taken modulo 2^64 and its sign moved to the lowest bit, so a time slightly
// earlier stays as short as one slightly later. Time 98 after 100 gives d = -2, then -4 ^ -1 = 3,
// which is one varint byte.
std::uint64_t zigzag_after(std::uint64_t time, std::uint64_t before) {
  const auto d = static_cast<std::int64_t>(time - before);
  return (static_cast<std::uint64_t>(d) << 1) ^ static_cast<std::uint64_t>(d >> 63);
}

}  // namespace

void put_time_after(Bytes& out, std::uint64_t time, std::uint64_t before) {
  put_varint(out, zigzag_after(time, before));
}

std::size_t time_after_size(std::uint64_t time, std::uint64_t before) {
  return varint_size(zigzag_after(time, before));
}

Result<std::uint64_t> read_time_after(ByteSpan data, std::size_t& cursor, std::uint64_t before) {
  auto z = read_varint(data, cursor);
  if (!z) return fail(z.error());
  // Undoes zigzag_after: an odd value flips all bits of its half. For 3, 1 ^ ~0 is -2, and 100 - 2
  // gives 98. The unsigned sum wraps as the subtraction did, so every pair of times survives the
  // round trip.
  return before + ((*z >> 1) ^ (~(*z & 1) + 1));
}

namespace {

constexpr std::string_view kLowerHex = "0123456789abcdef";

// The value of each lowercase hex digit, 0xFF for every other byte: every leaf and record a
// batch writes checks and converts its names' 64 digits, and searching the digit string for
// each was a tenth of a batch's instructions.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(0xFF);
  for (std::uint8_t d = 0; d < 16; ++d) table[static_cast<std::uint8_t>(kLowerHex[d])] = d;
  return table;
}();

std::uint8_t hex_value(char c) { return kHexValue[static_cast<std::uint8_t>(c)]; }

}  // namespace

// Checks only the leading digits, so longer text passes too. Uppercase digits are refused.
bool begins_with_hex_digest(std::string_view text) {
  if (text.size() < kHexDigestDigits) return false;
  std::uint8_t any_bad = 0;
  // A digit's value fits in the low four bits, so any high bit left in the accumulator comes from
  // an 0xFF entry.
  for (std::size_t i = 0; i < kHexDigestDigits; ++i) any_bad |= hex_value(text[i]) & 0xF0;
  return any_bad == 0;
}

// Checks nothing itself: the text must already have passed begins_with_hex_digest, or this may
// read past its end or write meaningless bytes.
void put_hex_digest(Bytes& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + kHexDigestDigits / 2);
  for (std::size_t k = 0; k < kHexDigestDigits / 2; ++k) {
    out[at + k] =
        static_cast<std::uint8_t>(hex_value(text[2 * k]) << 4 | hex_value(text[2 * k + 1]));
  }
}

// Unlike begins_with_hex_digest, it demands the exact length. The output needs room for
// kHexDigestDigits / 2 bytes, and on a bad digit it has been overwritten although the result is
// false.
bool read_hex_digest(std::string_view text, std::uint8_t* out) {
  if (text.size() != kHexDigestDigits) return false;
  std::uint8_t any_bad = 0;
  for (std::size_t k = 0; k < kHexDigestDigits / 2; ++k) {
    const std::uint8_t high = hex_value(text[2 * k]);
    const std::uint8_t low = hex_value(text[2 * k + 1]);
    any_bad |= (high | low) & 0xF0;
    out[k] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return any_bad == 0;
}

// Reads kHexDigestDigits / 2 bytes and appends lowercase digits, the only form read_hex_digest
// accepts back.
void append_hex_digest(std::string& text, const std::uint8_t* bytes) {
  const std::size_t at = text.size();
  text.resize(at + kHexDigestDigits);
  for (std::size_t k = 0; k < kHexDigestDigits / 2; ++k) {
    text[at + 2 * k] = kLowerHex[bytes[k] >> 4];
    text[at + 2 * k + 1] = kLowerHex[bytes[k] & 0x0F];
  }
}

Result<Bytes> read_bytes(ByteSpan data, std::size_t& cursor, std::size_t count) {
  // Checked before the copy, so a damaged length cannot cause a huge allocation.
  if (!fits(data, cursor, count)) return fail(EngineError::unexpected_eof());
  Bytes out(data.begin() + cursor, data.begin() + cursor + count);
  cursor += count;
  return out;
}

Result<std::string> read_utf8(ByteSpan data, std::size_t& cursor, std::size_t count) {
  if (!fits(data, cursor, count)) return fail(EngineError::unexpected_eof());
  std::string out(reinterpret_cast<const char*>(data.data()) + cursor, count);
  cursor += count;
  // The cursor is already past the text here, so the error's offset is the end of the string,
  // while the message gives the index within it.
  std::string problem = utf8_error(out);
  if (!problem.empty()) {
    return fail(EngineError::corrupt_entry(cursor, "Invalid UTF-8 string: " + problem));
  }
  return out;
}

// Returns an empty string for valid text, including empty text.
std::string utf8_error(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the error with
    // stray continuation bytes and F5 upwards.
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // Count the valid prefix of the sequence to say how long the bad part is.
    std::size_t good = 1;
    while (good < width && i + good < n) {
      std::uint8_t b = s[i + good];
      bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (good == width) {
      i += width;
      continue;
    }
    // Text ending inside a sequence that was valid so far is incomplete: E2 82 at the end. E2 28
    // instead reports 1 invalid byte, because 28 cannot continue it.
    if (i + good == n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
  }
  return {};
}

std::uint32_t crc32_of(ByteSpan bytes) { return crc32_of(0, bytes); }

// Takes the CRC of the preceding bytes, so data in several pieces gives the same result as one
// contiguous run.
std::uint32_t crc32_of(std::uint32_t crc, ByteSpan bytes) {
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

Result<void> put_str16(Bytes& out, std::string_view text, std::string_view what) {
  // Refused before anything is appended, so a failure leaves the output unchanged; 65535 bytes
  // still fit.
  if (text.size() > std::numeric_limits<std::uint16_t>::max()) {
    return fail(EngineError::invalid_input(
        fmt::format("{} too long: {} bytes exceeds u16 max (65535)", what, text.size())));
  }
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  put_bytes(out, text);
  return {};
}

Result<void> put_blob32(Bytes& out, ByteSpan bytes, std::string_view what) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(EngineError::invalid_input(
        fmt::format("{} too long: {} bytes exceeds u32 max (4294967295)", what, bytes.size())));
  }
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  put_bytes(out, bytes);
  return {};
}

}  // namespace zelkon::engine

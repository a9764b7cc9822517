// Strict Base64 and hexadecimal.
#include "update/strict_codecs.h"

#include <fmt/format.h>

namespace zelkon::update {
namespace {

// Converts bytes to and from Base64 and hexadecimal text. Both decoders check the length first,
// then turn characters into values through a helper that returns -1 for a foreign character, and
// they stop at the first error with a message giving its offset where there is one. The encoders
// accept any bytes and cannot fail. The Base64 decoder accepts only the spelling that
// encode_base64 produces, while decode_hex also takes upper-case digits that encode_hex does not
// write.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value is the character's index in kAlphabet, so the two must agree. '=' also gives -1, which
// is how padding in the wrong place is refused.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<Bytes, std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(
        fmt::format("invalid base64 length {} (not a multiple of 4)", text.size()));
  }
  std::size_t padding = 0;
  // Counts at most two '=' from the end; the size test keeps empty text from being indexed. In
  // "Z===" the third '=' stays among the data characters and is refused at offset 1.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const std::size_t data_chars = text.size() - padding;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const int value = base64_value(text[i]);
    if (value < 0) {
      return std::unexpected(
          fmt::format("invalid base64 character {:?} at offset {}", std::string(1, text[i]), i));
    }
    // Each character adds six bits, and a byte leaves as soon as eight are there. For "Zg==", 25
    // and 32 make 1632 in 12 bits: the top eight are 102 ('f') and the four left over are 0.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      // Keeps only the bits not yet output, so `bits` cannot overflow and ends up holding just the
      // unused bits of the last character.
      bits &= (1u << bit_count) - 1;
    }
  }
  // A last quantum with one data character cannot carry a byte.
  if (data_chars % 4 == 1) return std::unexpected(std::string("invalid base64 padding"));
  // "Zh==" would also decode to 'f' but leaves a 1 here, so it is refused as a second spelling.
  if (bits != 0) return std::unexpected(std::string("invalid base64: non-zero trailing bits"));
  return out;
}

std::string encode_base64(const Bytes& bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  // One byte left over: its 8 bits fill two characters, the second padded with four zero bits, as
  // in "f" to "Zg==".
  if (i + 1 == bytes.size()) {
    const std::uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes left over: 16 bits fill three characters with two zero bits at the end, as in "fo"
    // to "Zm8=".
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::expected<Bytes, std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::unexpected(fmt::format("odd number of hex digits ({})", text.size()));
  }
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) {
      // Names the first bad digit of the pair, so "0g" reports offset 1.
      const std::size_t at = high < 0 ? i : i + 1;
      return std::unexpected(
          fmt::format("invalid hex digit {:?} at offset {}", std::string(1, text[at]), at));
    }
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

std::string encode_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

}  // namespace zelkon::update

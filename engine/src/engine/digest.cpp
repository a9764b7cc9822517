#include "engine/digest.h"

namespace zelkon::engine {

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&state_); }

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
}

void Blake3Hasher::update(std::string_view text) {
  blake3_hasher_update(&state_, text.data(), text.size());
}

Digest Blake3Hasher::finalize() const {
  Digest out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

Digest blake3(std::span<const std::uint8_t> bytes) {
  Blake3Hasher h;
  h.update(bytes);
  return h.finalize();
}

Digest blake3(std::string_view text) {
  Blake3Hasher h;
  h.update(text);
  return h.finalize();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace zelkon::engine

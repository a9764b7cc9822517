// BLAKE3 digests (32 bytes), the engine's entry and key hashes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

namespace zelkon::engine {

using Digest = std::array<std::uint8_t, 32>;

// Incremental hashing; feed large updates (16 KiB or more) for the SIMD paths to pay off.
class Blake3Hasher {
 public:
  Blake3Hasher();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  Digest finalize() const;

 private:
  blake3_hasher state_;
};

Digest blake3(std::span<const std::uint8_t> bytes);
Digest blake3(std::string_view text);

// Lower-case hexadecimal text of a digest.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace zelkon::engine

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
// blake3() for reads that check many small entries: at most one chunk (1024 bytes) is hashed
// directly, one compression per 64-byte block in plain code, without the streaming hasher's
// set-up and its SIMD dispatch, which for one block at a time is slower on some processors.
// Longer input goes to blake3(), whose SIMD code hashes chunks side by side.
Digest blake3_small(std::span<const std::uint8_t> bytes);
Digest blake3(std::string_view text);

// Lower-case hexadecimal text of a digest.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace zelkon::engine

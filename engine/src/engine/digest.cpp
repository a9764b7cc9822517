#include "engine/digest.h"

#include <cstring>
#include <utility>

#include "engine/binary_utils.h"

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

namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kRoot = 8;
constexpr std::size_t kBlock = 64, kChunk = 1024;

// The message word order of each of the 7 rounds: the identity, then each round's order
// permuted once more.
constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
  constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                         1, 11, 12, 5,  9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> out{};
  for (std::uint8_t i = 0; i < 16; ++i) out[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r) {
    for (std::size_t i = 0; i < 16; ++i) out[r][i] = out[r - 1][kPermutation[i]];
  }
  return out;
}();

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
              std::uint32_t x, std::uint32_t y) {
  a += b + x;
  d = rotr(d ^ a, 16);
  c += d;
  b = rotr(b ^ c, 12);
  a += b + y;
  d = rotr(d ^ a, 8);
  c += d;
  b = rotr(b ^ c, 7);
}

// One round, its word order known to the compiler: the message words are read straight from
// their registers or slots instead of through the order table.
template <std::size_t R>
inline void round(std::uint32_t* v, const std::uint32_t* m) {
  constexpr const std::array<std::uint8_t, 16>& s = kSchedule[R];
  g(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  g(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  g(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  g(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  g(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  g(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

template <std::size_t... R>
inline void rounds(std::uint32_t* v, const std::uint32_t* m, std::index_sequence<R...>) {
  (round<R>(v, m), ...);
}

// The compression function on a chaining value, block counter 0 (the first chunk).
void compress(std::array<std::uint32_t, 8>& cv, const std::uint8_t* block, std::uint32_t length,
              std::uint32_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_u32_le(block + 4 * i);
  std::uint32_t v[16] = {cv[0],  cv[1],  cv[2],  cv[3],  cv[4], cv[5], cv[6],  cv[7],
                         kIv[0], kIv[1], kIv[2], kIv[3], 0,     0,     length, flags};
  rounds(v, m, std::make_index_sequence<kSchedule.size()>{});
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

}  // namespace

Digest blake3_small(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kChunk) return blake3(bytes);
  std::array<std::uint32_t, 8> cv = kIv;
  std::uint32_t flags = kChunkStart;
  std::size_t at = 0;
  for (; bytes.size() - at > kBlock; at += kBlock, flags = 0) {
    compress(cv, bytes.data() + at, kBlock, flags);
  }
  // The last block (the only one of an input of 64 bytes or less) ends the chunk and, the
  // chunk being the only one, is the root; it is padded with zeros.
  std::uint8_t last[kBlock] = {};
  std::memcpy(last, bytes.data() + at, bytes.size() - at);
  compress(cv, last, static_cast<std::uint32_t>(bytes.size() - at), flags | kChunkEnd | kRoot);
  Digest out;
  for (int i = 0; i < 8; ++i) store_u32_le(out.data() + 4 * i, cv[i]);
  return out;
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

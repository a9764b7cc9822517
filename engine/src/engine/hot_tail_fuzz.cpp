// Fuzz target: hot tail decoding never crashes or over-reads, and what decodes (its census
// section included) round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <zlib.h>

#include <vector>

#include "engine/binary_utils.h"
#include "engine/hot_tail.h"

using zelkon::engine::HotTail;

namespace {

void check(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t h : {std::size_t{32}, std::size_t{64}}) {
    auto tail = HotTail::decode(bytes, h);
    if (!tail) continue;
    const std::size_t need = HotTail::kHeaderSize +
                             tail->entries.size() * HotTail::entry_record_size(h) +
                             tail->voids.size() * HotTail::kVoidRecordSize;
    if (need > size) std::abort();
    const auto* census = tail->census ? &*tail->census : nullptr;
    const auto encoded = HotTail::encode(tail->entries, tail->voids, h, census);
    auto again = HotTail::decode(encoded, h);
    if (!again || again->entries != tail->entries || again->voids != tail->voids ||
        again->census != tail->census) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::span<const std::uint8_t>(data, size));
  // The same bytes with the magic, version and header CRC made valid, to reach the records.
  if (size >= HotTail::kHeaderSize) {
    std::vector<std::uint8_t> fixed(data, data + size);
    for (int i = 0; i < 5; ++i) fixed[i] = static_cast<std::uint8_t>(HotTail::kMagic >> (8 * i));
    fixed[5] = HotTail::kVersion;
    zelkon::engine::store_u32_le(&fixed[14],
                                 static_cast<std::uint32_t>(crc32_z(0, fixed.data(), 14)));
    check(fixed);
  }
  return 0;
}

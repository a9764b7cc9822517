// Fuzz target: bucket page decoding never crashes, and what decodes survives a round trip.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <zlib.h>

#include "engine/binary_utils.h"
#include "engine/kv_pages.h"
#include "engine/kv_stages.h"

using zelkon::engine::KvEntry;
using zelkon::engine::KvPage;

namespace {

void check(std::span<const std::uint8_t> bytes) {
  for (std::size_t h : {std::size_t{32}, std::size_t{64}}) {
    auto decoded = KvPage::decode(bytes, h);
    if (!decoded) continue;
    if (decoded->size() > KvPage::kCapacity) std::abort();
    for (const KvEntry& e : *decoded) {
      if (e.hash.size() != h) std::abort();
    }
    const auto page = KvPage::encode(*decoded, h);
    if (page.size() != zelkon::engine::kv_page_size(h)) std::abort();
    auto again = KvPage::decode(page, h);
    if (!again || *again != *decoded) std::abort();
    // Adding to a decoded page never takes it past its capacity.
    auto list = *decoded;
    KvEntry extra{std::vector<std::uint8_t>(h, 0xEE), 1, 2, 3};
    const bool added = KvPage::insert_entry(list, extra);
    if (list.size() > KvPage::kCapacity) std::abort();
    const bool present = std::find(list.begin(), list.end(), extra) != list.end();
    if (added != present) std::abort();
    if (!added && (decoded->size() < KvPage::kCapacity || list != *decoded)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::span<const std::uint8_t>(data, size));
  // The same bytes with a valid CRC, so that the checks behind it are reached too.
  if (size >= KvPage::kHeaderSize) {
    std::vector<std::uint8_t> signed_page(data, data + size);
    std::fill(signed_page.begin() + 4, signed_page.begin() + 8, 0);
    const auto crc = static_cast<std::uint32_t>(crc32_z(0, signed_page.data(), signed_page.size()));
    zelkon::engine::store_u32_le(&signed_page[4], crc);
    check(signed_page);
  }
  return 0;
}

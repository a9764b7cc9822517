// Stages of the key-value block: the size table and the stage that holds a number of entries.
#include "engine/kv_stages.h"

#include <array>
#include <limits>

namespace zelkon::engine {

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;

constexpr std::array<std::uint64_t, 10> kStageSizes = {
    64 * kKiB,  512 * kKiB, 4 * kMiB, 32 * kMiB, 128 * kMiB,
    512 * kMiB, 1 * kGiB,   2 * kGiB, 4 * kGiB,  8 * kGiB,
};

constexpr std::uint64_t kEntriesPerPage = 32;

}  // namespace

std::uint64_t kv_stage_size(std::uint8_t stage) {
  if (stage <= 9) return kStageSizes[stage];
  if (stage < 40) return (std::uint64_t{1} << 33) << (stage - 9);
  return std::numeric_limits<std::uint64_t>::max();
}

KvStageSize kv_stage_block_size(std::uint8_t stage, std::uint64_t page_size) {
  KvStageSize out;
  out.block_size = kv_stage_size(stage);
  out.bucket_count = page_size == 0 ? 0 : out.block_size / page_size;
  return out;
}

std::uint8_t stage_for_entry_count(std::uint64_t entry_count, std::size_t digest_length) {
  const std::uint64_t p = kv_page_size(digest_length);
  for (std::uint8_t s = 0; s <= 8; ++s) {
    const std::uint64_t size = kv_stage_size(s);
    const std::uint64_t capacity = p <= size ? (size / p) * kEntriesPerPage : 0;
    if (capacity > entry_count) return s;
  }
  return kMaxKvStage;
}

}  // namespace zelkon::engine

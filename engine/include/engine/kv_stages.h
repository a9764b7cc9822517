// Stages of the key-value block: how large the block is and how many bucket pages it holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelkon::engine {

// The largest stage the index itself ever grows to or opens at; larger stages exist only in
// the size table.
inline constexpr std::uint8_t kMaxKvStage = 9;

// Size in bytes of one bucket page for a digest length H: a 10-byte page header and 32 entries
// of H + 13 bytes.
constexpr std::uint64_t kv_page_size(std::size_t digest_length) {
  return 32 * static_cast<std::uint64_t>(digest_length) + 426;
}

struct KvStageSize {
  std::uint64_t block_size = 0;
  std::uint64_t bucket_count = 0;  // floor(block_size / page_size)
};

// Block size of a stage and the number of whole pages of `page_size` in it.
KvStageSize kv_stage_block_size(std::uint8_t stage, std::uint64_t page_size);

// Block size of a stage alone.
std::uint64_t kv_stage_size(std::uint8_t stage);

// The smallest stage below kMaxKvStage whose capacity (buckets x 32) exceeds `entry_count`,
// else kMaxKvStage.
std::uint8_t stage_for_entry_count(std::uint64_t entry_count, std::size_t digest_length);

// The smallest stage below kMaxKvStage whose pages take `entry_count` keys of evenly spread
// digests with no page filling up, but for a small chance, else kMaxKvStage. One full page grows
// the whole block, and pages fill up well below the average load that stage_for_entry_count()
// allows.
std::uint8_t stage_with_no_full_page(std::uint64_t entry_count, std::size_t digest_length);

}  // namespace zelkon::engine

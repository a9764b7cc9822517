// Stages of the key-value block: the size table and the stage that holds a number of entries.
#include "engine/kv_stages.h"

#include <array>
#include <cmath>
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
// The index grows through the table's stages; the choices below try each but the last and
// fall back to it, the largest.
static_assert(kStageSizes.size() == std::size_t{kMaxKvStage} + 1);
constexpr std::uint8_t kLastTableStage = static_cast<std::uint8_t>(kStageSizes.size() - 1);

constexpr std::uint64_t kEntriesPerPage = 32;
// The chance that some page fills up that stage_with_no_full_page() accepts. A stage holds
// four to eight times the one below it, so a count just past what the smaller one takes at
// this chance gets a block mostly of zeros: at 1%, a compacted state file of 140,000 entries
// (280,000 with their room) took a 128 MiB block, 1,300 bytes per record, where 32 MiB gave
// it a 1.5% chance of one growth before the next compaction.
constexpr double kFullPageChance = 0.05;

// The chance that a page takes more than kEntriesPerPage of keys spread evenly at `mean` keys
// a page: the tail of a Poisson distribution, summed term by term (1 minus the head would
// lose the small values that matter here). Past a mean of a full page the tail is most of the
// distribution and 1 minus the head is exact enough, where the tail's terms would run on for
// about `mean` steps (for ever at the count of a 64-bit key space).
double page_overflow_chance(double mean) {
  if (mean <= 0) return 0;
  if (mean > static_cast<double>(kEntriesPerPage)) {
    double head = 0;
    for (std::uint64_t k = 0; k <= kEntriesPerPage; ++k) {
      head += std::exp(static_cast<double>(k) * std::log(mean) - mean -
                       std::lgamma(static_cast<double>(k) + 1));
    }
    return 1 - head;
  }
  double chance = 0;
  for (std::uint64_t k = kEntriesPerPage + 1;; ++k) {
    const double term = std::exp(static_cast<double>(k) * std::log(mean) - mean -
                                 std::lgamma(static_cast<double>(k) + 1));
    chance += term;
    if (static_cast<double>(k) > mean && term < chance * 1e-12) return chance;
  }
}

}  // namespace

std::uint64_t kv_stage_size(std::uint8_t stage) {
  if (stage < kStageSizes.size()) return kStageSizes[stage];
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
  for (std::uint8_t s = 0; s < kLastTableStage; ++s) {
    const std::uint64_t size = kv_stage_size(s);
    const std::uint64_t capacity = p <= size ? (size / p) * kEntriesPerPage : 0;
    if (capacity > entry_count) return s;
  }
  return kLastTableStage;
}

std::uint8_t stage_with_no_full_page(std::uint64_t entry_count, std::size_t digest_length) {
  const std::uint64_t p = kv_page_size(digest_length);
  for (std::uint8_t s = 0; s < kLastTableStage; ++s) {
    const std::uint64_t pages = kv_stage_size(s) / p;
    if (pages == 0) continue;
    const double mean = static_cast<double>(entry_count) / static_cast<double>(pages);
    if (static_cast<double>(pages) * page_overflow_chance(mean) < kFullPageChance) return s;
  }
  return kLastTableStage;
}

}  // namespace zelkon::engine

// Growth of the key-value block: the overflow trigger, the online growth and the open-time redo.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_error.h"
#include "engine/growth_steps.h"
#include "engine/hot_tail.h"

namespace zelkon::engine {

// Where an online growth moves the log. Log bytes in [old_end, zone_end) (the part the larger
// block covers, up to the end of the entry that straddles new_end) are copied to
// destination = old_end + shift; the log then runs from new_end to new_hot_tail_offset.
struct KvGrowthPlan {
  std::uint64_t old_end = 0;      // kv_block_offset + kv_block_length before the growth
  std::uint64_t new_end = 0;      // kv_block_offset + the new stage's pages
  std::uint64_t log_end = 0;      // the writer's append offset before the growth
  std::uint64_t zone_end = 0;     // E: an entry boundary at or behind new_end, at most log_end
  std::uint64_t destination = 0;  // where the zone's first byte goes; never inside the new block
  std::uint64_t shift = 0;        // destination - old_end
  std::uint64_t new_hot_tail_offset = 0;

  // What remains of the log in front of the moved data once the new block covers the zone:
  // the tail of the entry that straddled new_end, or, when the whole log moved, the stretch up
  // to the destination. Empty (start == end) when there is none.
  std::pair<std::uint64_t, std::uint64_t> front_gap() const {
    if (new_end < zone_end) return {new_end, zone_end};
    if (new_end >= log_end && destination > new_end) return {new_end, destination};
    return {new_end, new_end};
  }
};

// One stretch of the growth zone: an entry the index points at (copied), an entry it does not
// point at (a superseded version or a void: becomes a void at its new place), or damaged bytes
// that hold no readable entry header (copied as they are).
struct KvZoneEntry {
  enum class Kind : std::uint8_t { kIndexed, kSuperseded, kDamaged };
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  Kind kind = Kind::kIndexed;
  std::uint8_t entry_type = 0;  // of a readable entry
};

// Free gaps after a growth: gaps inside the moved zone move with it, gaps the new block covers
// are dropped, and the gap left in front of the zone's end is added.
std::vector<HotVoid> relocate_voids(std::span<const HotVoid> voids, std::uint64_t kv_block_offset,
                                    const KvGrowthPlan& plan);

// Called by the growth after each numbered step: the hook, then the crash point.
void growth_crash_point(int step);

struct KvExpandResult {
  std::uint64_t block_size = 0;
  std::uint8_t stage = 0;
  std::uint64_t shift = 0;
};

// Open-time handling of a growth the header's journal shows unfinished (target_stage above
// kv_block_stage). The online growth leaves the log below the journal's hot_tail_offset
// untouched until its final header is durable, so an unfinished growth is rolled back: the
// journal is cleared and the block keeps its stage; the caller then rebuilds the index from the
// log, which finds every entry (copies of live entries behind the log are exact duplicates).
Result<KvExpandResult> kv_expand(const std::string& path, std::uint8_t target_stage);

}  // namespace zelkon::engine

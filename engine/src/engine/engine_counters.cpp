// Floored decrements of the engine counters.
#include "engine/engine_counters.h"

namespace zelkon::engine {

void EngineCounters::sub_floor(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  std::uint64_t old = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(old, old > amount ? old - amount : 0,
                                        std::memory_order_relaxed)) {
  }
}

}  // namespace zelkon::engine

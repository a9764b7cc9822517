// The walk of reclamation over keys held in one block, as a reclamation holds them.
#pragma once

#include "engine/reclaim.h"
#include "engine/reclaim_keys.h"

namespace zelkon::engine {

// mark_reachable() marking the keys of a KeyTable (see reclaim_keys.h) with the bit `marked`
// instead of gathering them in a KeySet: a key is marked when it carries the bit.
Result<void> mark_reachable(const EntryReader& read, ByteSpan root, std::size_t digest_length,
                            KeyTable& keys, std::uint8_t marked, std::uint64_t& entries,
                            std::uint64_t& bytes);

}  // namespace zelkon::engine

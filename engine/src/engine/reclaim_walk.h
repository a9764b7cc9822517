// The walk of reclamation over keys held in one block, as a reclamation holds them.
#pragma once

#include "engine/reclaim.h"
#include "engine/reclaim_keys.h"

namespace zelkon::engine {

// mark_reachable() marking into a KeyTable (see reclaim_keys.h) instead of a KeySet.
Result<void> mark_reachable(const EntryReader& read, ByteSpan root, std::size_t digest_length,
                            KeyTable& marked, std::uint64_t& entries, std::uint64_t& bytes);

}  // namespace zelkon::engine

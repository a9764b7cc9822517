// The trigram index's keys: every three-character run of each lower-cased, padded word.
#pragma once

#include <vector>

#include "engine/binary_utils.h"

namespace zelkon::engine {

// Distinct trigrams of `value` in order of first appearance. Words are the runs of Unicode
// alphanumeric characters of the lower-cased text, each padded as "  {word} ". A value that
// is not UTF-8 counts as empty and has no keys.
std::vector<Bytes> trigram_keys(ByteSpan value);

}  // namespace zelkon::engine

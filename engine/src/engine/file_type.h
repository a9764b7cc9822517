// A small file-type detector: media type from content signatures at fixed offsets.
#pragma once

#include <string>

#include "engine/binary_utils.h"

namespace zelkon::engine {

// How many leading bytes the detector may look at (the ISO 9660 signature ends there).
inline constexpr std::size_t kFileTypeSniffBytes = 36870;

// "application/x-empty" for no bytes, "application/octet-stream" when no signature matches.
std::string sniff_media_type(ByteSpan prefix);

}  // namespace zelkon::engine

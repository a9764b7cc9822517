// Whether an announced version is newer than the running one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelkon::update {

// "major.minor.patch[.anything]": each of the first three pieces one or more ASCII digits,
// optionally after a single "+", fitting in 32 bits; what follows the third piece is not read.
std::optional<std::array<std::uint32_t, 3>> parse_semver_triple(std::string_view text);

// Numerically when both texts parse as triples, else byte by byte (a proper prefix smaller).
bool is_newer_version(std::string_view latest, std::string_view current);

}  // namespace zelkon::update

// Comparing the protocol's tokens (header names, codings, media types), which HTTP defines as
// case-insensitive in ASCII whatever the locale.
#pragma once

#include <algorithm>
#include <string_view>

namespace zelkon::api {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace zelkon::api

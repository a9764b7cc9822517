// Unicode helpers of the phonetic and trigram encoders: UTF-8 code points, casing, classes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/binary_utils.h"

namespace zelkon::engine {

// The code points of `bytes`, or none when they are not valid UTF-8.
std::optional<std::u32string> decode_utf8(ByteSpan bytes);
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space.
bool is_unicode_white_space(char32_t cp);
// Unicode Alphabetic or Numeric.
bool is_unicode_alphanumeric(char32_t cp);
// Full lower-casing of one code point (one or two code points out).
void append_lowercase(std::u32string& out, char32_t cp);
// The ASCII capitals A..Z that full upper-casing of `cp` yields, in order; other characters
// of the upper-case form are left out.
void append_upper_ascii_letters(std::u32string& out, char32_t cp);

}  // namespace zelkon::engine

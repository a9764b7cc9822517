// Word encoders of the phonetic index (Soundex, reduced Double Metaphone) and its key lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/binary_utils.h"

namespace zelkon::engine {

// The phonetic converter's `algorithm` byte.
inline constexpr std::uint8_t kPhoneticSoundex = 0;
inline constexpr std::uint8_t kPhoneticDmetaphone = 1;
inline constexpr std::uint8_t kPhoneticDmetaphoneAlt = 2;

// The word upper-cased with full Unicode rules, reduced to the letters A..Z in order.
std::u32string code_letters(std::string_view word);

// Pieces of `text` between Unicode white space that hold at least one alphabetic character.
// Input that is not UTF-8 has no words.
std::vector<std::string> phonetic_words(std::string_view text);

// American Soundex with the H/W rule: 4 characters, or empty when the word has no letters.
std::string soundex_code(std::string_view word);
// The engine's reduced Double Metaphone: 0 to 4 characters.
std::string dmetaphone_code(std::string_view word);
// The alternate code, which exists only for words beginning with SCH.
std::optional<std::string> dmetaphone_alt_code(std::string_view word);

// The index keys of a value under a phonetic converter: the distinct codes of its words, in
// ascending byte order. A value that is empty or not UTF-8 has none.
std::vector<Bytes> phonetic_keys(std::uint8_t algorithm, ByteSpan value);

}  // namespace zelkon::engine

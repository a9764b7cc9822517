// Trigram keys of a text value.
#include "engine/trigram.h"

#include <string>
#include <unordered_set>

#include "engine/phonetic_text.h"

namespace zelkon::engine {

// Decodes the value, lower-cases the whole text, cuts it into words and slides a three-character
// window over each padded word. The window counts code points, not bytes, so "cat" gives "  c", "
// ca", "cat" and "at ", and the one-letter word "a" still gives "  a" and " a ".
std::vector<Bytes> trigram_keys(ByteSpan value) {
  std::vector<Bytes> keys;
  auto cps = decode_utf8(value);
  if (!cps || cps->empty()) return keys;

  std::u32string lower;
  lower.reserve(cps->size());
  for (char32_t cp : *cps) append_lowercase(lower, cp);

  std::unordered_set<std::string> seen;
  auto emit_word = [&](const std::u32string& word) {
    const std::u32string padded = U"  " + word + U" ";
    for (std::size_t i = 0; i + 3 <= padded.size(); ++i) {
      std::string trigram;
      for (std::size_t k = i; k < i + 3; ++k) append_utf8(trigram, padded[k]);
      if (seen.insert(trigram).second) keys.emplace_back(trigram.begin(), trigram.end());
    }
  };

  std::u32string word;
  for (char32_t cp : lower) {
    if (is_unicode_alphanumeric(cp)) {
      word.push_back(cp);
    } else if (!word.empty()) {
      emit_word(word);
      word.clear();
    }
  }
  // A word that reaches the end of the text has no separator after it to emit it in the loop.
  if (!word.empty()) emit_word(word);
  return keys;
}

}  // namespace zelkon::engine

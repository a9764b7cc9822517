// Soundex and reduced Double Metaphone over the ASCII letters of a word.
#include "engine/phonetic.h"

#include <algorithm>

#include "engine/phonetic_text.h"

namespace zelkon::engine {

namespace {

// Turns text into phonetic index keys. phonetic_keys cuts a value into words with phonetic_words,
// codes each word with the encoder that the algorithm byte selects, then sorts the codes and drops
// repeats. The encoders first reduce a word to ASCII capitals through code_letters, so their rules
// compare against A to Z alone, and a word without such letters ends as an empty code that
// phonetic_keys leaves out. No state outlives a call.
ByteSpan as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_vowel(char32_t c) { return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U'; }

// Callers pass 0 for a neighbour beyond the end of the word; it belongs to no set, so rules that
// look ahead need no bounds check of their own.
bool is_any_of(char32_t c, std::u32string_view set) {
  return c != 0 && set.find(c) != std::u32string_view::npos;
}

// Soundex digit of a letter, or 0 for the letters without one.
char soundex_digit(char32_t c) {
  switch (c) {
    case 'B':
    case 'F':
    case 'P':
    case 'V':
      return '1';
    case 'C':
    case 'G':
    case 'J':
    case 'K':
    case 'Q':
    case 'S':
    case 'X':
    case 'Z':
      return '2';
    case 'D':
    case 'T':
      return '3';
    case 'L':
      return '4';
    case 'M':
    case 'N':
      return '5';
    case 'R':
      return '6';
    // Vowels, Y, H and W share the 0, so soundex_code has to tell them apart by the letter itself.
    default:
      return 0;
  }
}

}  // namespace

std::u32string code_letters(std::string_view word) {
  std::u32string letters;
  auto cps = decode_utf8(as_bytes(word));
  if (!cps) return letters;
  // One character may add several letters or none: a sharp s adds SS, so both spellings of strasse
  // code alike, while an accented e adds nothing.
  for (char32_t cp : *cps) append_upper_ascii_letters(letters, cp);
  return letters;
}

std::vector<std::string> phonetic_words(std::string_view text) {
  std::vector<std::string> words;
  auto cps = decode_utf8(as_bytes(text));
  if (!cps) return words;
  std::string word;
  bool alphabetic = false;
  // Ends the current word, at white space and once more after the loop. A run of spaces finds the
  // word empty and adds nothing, and a word such as 42 is dropped since no character set the flag.
  auto finish = [&] {
    if (!word.empty() && alphabetic) words.push_back(word);
    word.clear();
    alphabetic = false;
  };
  for (char32_t cp : *cps) {
    if (is_unicode_white_space(cp)) {
      finish();
      continue;
    }
    append_utf8(word, cp);
    // Alphabetic is approximated by alphanumeric minus the ASCII digits: a word that passes
    // only through some other numeric character has no code letters, so its code is empty
    // and dropped either way.
    if (is_unicode_alphanumeric(cp) && !(cp >= '0' && cp <= '9')) alphabetic = true;
  }
  finish();
  return words;
}

std::string soundex_code(std::string_view word) {
  const std::u32string l = code_letters(word);
  if (l.empty()) return {};
  std::string code(1, static_cast<char>(l[0]));
  // The first letter stays a letter, yet its digit counts as the last one seen: in Pfister the F
  // repeats the 1 of P and is skipped, giving P236.
  char last = soundex_digit(l[0]);
  for (std::size_t i = 1; i < l.size() && code.size() < 4; ++i) {
    const char32_t c = l[i];
    const char d = soundex_digit(c);
    if (d != 0) {
      if (d != last) code.push_back(d);
      // Ashcraft shows the rule: S gives 2, H leaves last alone, C repeats the 2 and is skipped,
      // then R and F complete A261.
      last = d;
    } else if (c != 'H' && c != 'W') {
      last = 0;  // a vowel (or Y) separates equal digits; H and W do not
    }
  }
  code.resize(4, '0');
  return code;
}

std::string dmetaphone_code(std::string_view word) {
  const std::u32string l = code_letters(word);
  const std::size_t n = l.size();
  std::string code;
  if (n == 0) return code;

  std::size_t i = 0;
  if (n >= 2) {
    const std::u32string_view start(l.data(), 2);
    // The first letter of these pairs is silent. Starting at 1 also keeps the vowel rule for index
    // 0 from firing, so Aeon gives N with no leading A.
    if (start == U"AE" || start == U"GN" || start == U"KN" || start == U"PN" || start == U"WR") {
      i = 1;
    }
  }

  while (i < n && code.size() < 4) {
    const char32_t c = l[i];
    const char32_t next = i + 1 < n ? l[i + 1] : 0;
    const char32_t after = i + 2 < n ? l[i + 2] : 0;
    const char32_t prev = i > 0 ? l[i - 1] : 0;
    std::size_t step = 1;
    // Letters whose rule is "code X, and pass over a doubled letter".
    auto simple = [&](char out, std::u32string_view doubled) {
      code.push_back(out);
      if (is_any_of(next, doubled)) step = 2;
    };
    switch (c) {
      case 'A':
      case 'E':
      case 'I':
      case 'O':
      case 'U':
        if (i == 0) code.push_back('A');
        break;
      case 'B':
        simple('P', U"B");
        break;
      case 'C':
        if (is_any_of(next, U"EIY")) {
          code.push_back('S');
          step = 2;
        } else if (next == 'H') {
          code.push_back('X');
          step = 2;
        } else {
          code.push_back('K');
          if (next == 'C' && (after == 0 || !is_any_of(after, U"EI"))) step = 2;
        }
        break;
      case 'D':
        if (next == 'G' && is_any_of(after, U"EIY")) {
          code.push_back('J');
          step = 3;
        } else {
          simple('T', U"D");
        }
        break;
      case 'F':
        simple('F', U"F");
        break;
      case 'G':
        if (is_any_of(next, U"EIY") && prev != 'G') {
          code.push_back('J');
          step = 2;
        } else if (next == 'H') {
          // GH is silent after a vowel and K elsewhere: Knight gives NT, Ghost gives KST.
          if (i == 0 || !is_vowel(prev)) code.push_back('K');
          step = 2;
        } else if (next == 'N') {
          step = 2;
        } else if (next == 'G' && i != 0) {
          step = 2;
        } else {
          simple('K', U"G");
        }
        break;
      case 'H':
        if (is_vowel(next) && (prev == 0 || !is_vowel(prev))) code.push_back('H');
        break;
      case 'J':
        simple('J', U"J");
        break;
      case 'K':
        // The C before a K has coded the sound already (CK gives one K), and a doubled K is
        // passed over like every other doubled consonant.
        if (prev != 'C') code.push_back('K');
        if (next == 'K') step = 2;
        break;
      case 'L':
        simple('L', U"L");
        break;
      case 'M':
        simple('M', U"M");
        break;
      case 'N':
        simple('N', U"N");
        break;
      case 'P':
        if (next == 'H') {
          code.push_back('F');
          step = 2;
        } else {
          simple('P', U"P");
        }
        break;
      case 'Q':
        simple('K', U"Q");
        break;
      case 'R':
        simple('R', U"R");
        break;
      case 'S':
        if (next == 'C' && after == 'H') {
          code.push_back('X');
          step = 3;
        } else if (is_any_of(next, U"EI") && is_any_of(after, U"OA")) {
          code.push_back('X');
          step = 3;
        } else if (next == 'H') {
          code.push_back('X');
          step = 2;
        } else {
          simple('S', U"SZ");
        }
        break;
      case 'T':
        if (next == 'H') {
          code.push_back('0');
          step = 2;
        } else if (next == 'I' && is_any_of(after, U"OA")) {
          code.push_back('X');
          step = 3;
        } else {
          simple('T', U"T");
        }
        break;
      case 'V':
        simple('F', U"V");
        break;
      case 'W':
      case 'Y':
        if (is_vowel(next)) code.push_back('A');
        break;
      case 'X':
        // X is the one rule that adds two characters, so at length three it adds K alone to stay
        // within four: Pendix gives PNTK.
        code += code.size() == 3 ? "K" : "KS";
        if (next == 'X') step = 2;
        break;
      case 'Z':
        simple('S', U"Z");
        break;
      default:
        break;
    }
    i += step;
  }
  if (code.size() > 4) code.resize(4);
  return code;
}

std::optional<std::string> dmetaphone_alt_code(std::string_view word) {
  const std::string p = dmetaphone_code(word);
  if (p.empty()) return std::nullopt;
  const std::u32string l = code_letters(word);
  if (l.size() < 3 || l.compare(0, 3, U"SCH") != 0) return std::nullopt;
  // A word that begins with SCH has X as its first code, so swapping that one character is enough:
  // XMTT becomes SMTT.
  std::string a = "S" + p.substr(1);
  if (a.size() > 4) a.resize(4);
  if (a == p) return std::nullopt;
  return a;
}

std::vector<Bytes> phonetic_keys(std::uint8_t algorithm, ByteSpan value) {
  std::vector<Bytes> keys;
  if (value.empty() || !decode_utf8(value)) return keys;
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  for (const std::string& word : phonetic_words(text)) {
    std::string code;
    if (algorithm == kPhoneticSoundex) {
      code = soundex_code(word);
    } else if (algorithm == kPhoneticDmetaphone) {
      code = dmetaphone_code(word);
    } else {
      // Every other algorithm byte lands here, and a word without an alternate falls back to its
      // primary code.
      auto alt = dmetaphone_alt_code(word);
      code = alt ? *alt : dmetaphone_code(word);
    }
    if (!code.empty()) keys.emplace_back(code.begin(), code.end());
  }
  // unique removes only neighbouring repeats, so the sort must come first; Robert and Rupert both
  // give R163 and leave one key.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace zelkon::engine

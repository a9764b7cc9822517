// Unicode classes and casing from the C library's UTF-8 locale, completed by small tables.
#include "engine/phonetic_text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zelkon::engine {

namespace {

// glibc's UTF-8 locale carries the Unicode classes and simple case mappings. Without it the
// helpers fall back to ASCII rules.
locale_t utf8_locale() {
  // Made once, on the first call, and kept for the life of the process, so no caller frees it. A
  // failed newlocale leaves it null for good, which callers must test before they pass it on.
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Numeric characters (general categories Nl and No) that glibc's alnum class leaves out:
// superscripts, fractions, circled and other numbers.
constexpr std::array<std::pair<char32_t, char32_t>, 71> kExtraNumeric{{
    {0xB2, 0xB3},       {0xB9, 0xB9},       {0xBC, 0xBE},       {0x9F4, 0x9F9},
    {0xB72, 0xB77},     {0xBF0, 0xBF2},     {0xC78, 0xC7E},     {0xD58, 0xD5E},
    {0xD70, 0xD78},     {0xF2A, 0xF33},     {0x1369, 0x137C},   {0x17F0, 0x17F9},
    {0x19DA, 0x19DA},   {0x2070, 0x2070},   {0x2074, 0x2079},   {0x2080, 0x2089},
    {0x2150, 0x215F},   {0x2189, 0x2189},   {0x2460, 0x249B},   {0x24EA, 0x24FF},
    {0x2776, 0x2793},   {0x2CFD, 0x2CFD},   {0x3192, 0x3195},   {0x3220, 0x3229},
    {0x3248, 0x324F},   {0x3251, 0x325F},   {0x3280, 0x3289},   {0x32B1, 0x32BF},
    {0xA830, 0xA835},   {0x10107, 0x10133}, {0x10175, 0x10178}, {0x1018A, 0x1018B},
    {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10858, 0x1085F}, {0x10879, 0x1087F},
    {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B}, {0x109BC, 0x109BD},
    {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E},
    {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F},
    {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26},
    {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x11065}, {0x111E1, 0x111F4},
    {0x1173A, 0x1173B}, {0x118EA, 0x118F2}, {0x11C5A, 0x11C6C}, {0x11FC0, 0x11FD4},
    {0x16B5B, 0x16B61}, {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378},
    {0x1E8C7, 0x1E8CF}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4},
    {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C},
}};

// Every non-ASCII character whose full upper-case form holds ASCII letters, with those
// letters (the special casings and the dotless i and long s).
struct UpperAscii {
  char32_t cp;
  // Capitals in output order, ended by NUL; parts of the upper-case form that are not ASCII
  // letters are left out, as with U+0149, which keeps just its N.
  const char* letters;
};
constexpr std::array<UpperAscii, 17> kUpperAscii{{
    {0xDF, "SS"},
    {0x131, "I"},
    {0x149, "N"},
    {0x17F, "S"},
    {0x1F0, "J"},
    {0x1E96, "H"},
    {0x1E97, "T"},
    {0x1E98, "W"},
    {0x1E99, "Y"},
    {0x1E9A, "A"},
    {0xFB00, "FF"},
    {0xFB01, "FI"},
    {0xFB02, "FL"},
    {0xFB03, "FFI"},
    {0xFB04, "FFL"},
    {0xFB05, "ST"},
    {0xFB06, "ST"},
}};

}  // namespace

std::optional<std::u32string> decode_utf8(ByteSpan bytes) {
  std::u32string out;
  // No code point takes less than one byte, so the byte count is an upper bound.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    char32_t cp;
    std::size_t len;
    // Smallest value that needs this length; a lower result is an overlong form, such as C0 80,
    // which decodes to 0 although two-byte forms start at 0x80.
    char32_t min;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, len = 2, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, len = 3, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, len = 4, min = 0x10000;
    } else {
      // A continuation byte with no lead, or a byte from F8 up; one bad byte refuses the whole
      // input, not just the part after it.
      return std::nullopt;
    }
    // Checked before the loop reads ahead; i is below the size, so the subtraction cannot wrap.
    if (bytes.size() - i < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return std::nullopt;
      // Each further byte adds six bits: E3 80 80 goes from 0x3 to 0xC0 to 0x3000.
      cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Inverse of decode_utf8 for the code points it returns; the value is not checked, so callers must
// pass a valid one.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For U+00E9 the high bits give C3 and the low six give A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range ends before the zero width space U+200B, which therefore does not split words.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_unicode_alphanumeric(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  }
  const locale_t loc = utf8_locale();
  // The null test must come first, since the locale call needs a real locale.
  if (loc != static_cast<locale_t>(nullptr) && ::iswalnum_l(static_cast<wint_t>(cp), loc)) {
    return true;
  }
  // Reached without a locale too, so U+00B2 counts as numeric either way; both ends of a range
  // belong to it.
  return std::any_of(kExtraNumeric.begin(), kExtraNumeric.end(),
                     [cp](const auto& r) { return cp >= r.first && cp <= r.second; });
}

void append_lowercase(std::u32string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    return;
  }
  // The one unconditional full lower-casing that yields two code points: capital I with dot.
  if (cp == 0x130) {
    out.push_back('i');
    out.push_back(0x307);
    return;
  }
  const locale_t loc = utf8_locale();
  // Without the locale a non-ASCII character keeps its case.
  if (loc == static_cast<locale_t>(nullptr)) {
    out.push_back(cp);
    return;
  }
  // A one-to-one mapping; a character with no lower case comes back unchanged.
  out.push_back(static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc)));
}

void append_upper_ascii_letters(std::u32string& out, char32_t cp) {
  if (cp < 0x80) {
    // Digits and punctuation match neither test and add nothing, so O'Brien yields OBRIEN.
    if (cp >= 'a' && cp <= 'z') out.push_back(cp - 32);
    if (cp >= 'A' && cp <= 'Z') out.push_back(cp);
    return;
  }
  // A character absent from the table adds nothing, which is how accented letters and other
  // scripts drop out.
  for (const auto& u : kUpperAscii) {
    if (u.cp == cp) {
      for (const char* p = u.letters; *p != '\0'; ++p) out.push_back(static_cast<char32_t>(*p));
      return;
    }
  }
}

}  // namespace zelkon::engine

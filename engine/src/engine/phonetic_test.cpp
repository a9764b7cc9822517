// Tests of the phonetic and trigram encoders against the published example names and codes.
#include "engine/phonetic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/trigram.h"

namespace zelkon::engine {
namespace {

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::vector<std::string> texts(const std::vector<Bytes>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.emplace_back(k.begin(), k.end());
  return out;
}

struct CodeCase {
  const char* word;
  const char* code;
};

TEST(Soundex, ExampleNames) {
  const CodeCase cases[] = {
      {"Robert", "R163"},
      {"Rupert", "R163"},
      {"Rubin", "R150"},
      {"Ashcraft", "A261"},
      {"Tymczak", "T522"},
      {"Pfister", "P236"},
      {"Honeyman", "H555"},
      {"Lee", "L000"},
      {"O'Brien", "O165"},
      {"strasse", "S362"},
      {"stra\u00dfe", "S362"},
      {"12345", ""},
      {"", ""},
      {"\u00e9t\u00e9", "T000"},   // accented letters drop out
      {"\u0416\u0443\u043a", ""},  // no ASCII letters at all
      {"A1b2c", "A120"},
      {"Jackson", "J250"},
  };
  for (const auto& c : cases) EXPECT_EQ(soundex_code(c.word), c.code) << c.word;
}

TEST(DoubleMetaphone, ExampleNames) {
  const CodeCase cases[] = {
      {"Smith", "SM0"},
      {"Thompson", "0MPS"},
      {"Knight", "NT"},
      {"Wright", "RT"},
      {"Phone", "FN"},
      {"Xavier", "KSFR"},
      {"Catherine", "K0RN"},
      {"Nation", "NXN"},
      {"Church", "XRX"},
      {"Accept", "AKSP"},
      {"Ghost", "KST"},
      {"Egg", "A"},
      {"Sign", "S"},
      {"Aeon", "N"},
      {"Ahead", "AT"},
      {"Schmidt", "XMTT"},
      {"AEI", ""},
      {"", ""},
      {"42", ""},
      {"Edge", "AJ"},
      {"Maxx", "MKS"},
      {"Abbey", "AP"},
      {"Hugh", "H"},
      // K: a doubled K and a C before it give a single K.
      {"Jack", "JK"},
      {"Kk", "K"},
      {"Dixx", "TKS"},
      // X with a code of 3 characters already adds only K.
      {"Pendix", "PNTK"},
  };
  for (const auto& c : cases) EXPECT_EQ(dmetaphone_code(c.word), c.code) << c.word;
}

TEST(DoubleMetaphone, AlternateOnlyForSch) {
  EXPECT_EQ(dmetaphone_alt_code("Schmidt"), "SMTT");
  EXPECT_EQ(dmetaphone_alt_code("Smith"), std::nullopt);
  EXPECT_EQ(dmetaphone_alt_code("Sc"), std::nullopt);
  EXPECT_EQ(dmetaphone_alt_code(""), std::nullopt);
  // Algorithm 2 falls back to the primary code where there is no alternate.
  EXPECT_EQ(texts(phonetic_keys(kPhoneticDmetaphoneAlt, bytes("Smith"))),
            std::vector<std::string>{"SM0"});
  EXPECT_EQ(texts(phonetic_keys(kPhoneticDmetaphoneAlt, bytes("Schmidt"))),
            std::vector<std::string>{"SMTT"});
}

TEST(PhoneticWords, SplitsAtUnicodeWhiteSpaceAndNeedsALetter) {
  EXPECT_EQ(phonetic_words("Robert Rupert 42"), (std::vector<std::string>{"Robert", "Rupert"}));
  EXPECT_EQ(phonetic_words("a\u3000b\u00a0c\td  \u2009e"),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(phonetic_words("--- x-y"), (std::vector<std::string>{"x-y"}));
  EXPECT_TRUE(phonetic_words("").empty());
}

TEST(PhoneticKeys, SortedDistinctCodes) {
  EXPECT_EQ(texts(phonetic_keys(kPhoneticSoundex, bytes("Robert Rupert 42"))),
            std::vector<std::string>{"R163"});
  EXPECT_EQ(texts(phonetic_keys(kPhoneticDmetaphone, bytes("Thompson Smith Smith"))),
            (std::vector<std::string>{"0MPS", "SM0"}));
  EXPECT_EQ(texts(phonetic_keys(kPhoneticSoundex, bytes("Lee Ashcraft"))),
            (std::vector<std::string>{"A261", "L000"}));
  EXPECT_TRUE(phonetic_keys(kPhoneticSoundex, Bytes{0xFF, 'a'}).empty());
  EXPECT_TRUE(phonetic_keys(kPhoneticDmetaphone, Bytes{}).empty());
  EXPECT_TRUE(phonetic_keys(kPhoneticDmetaphone, bytes("AEI 12")).empty());
}

TEST(TrigramKeys, WordsPaddedAndDistinctInOrder) {
  struct Case {
    const char* text;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"Hello World",
       {"  h", " he", "hel", "ell", "llo", "lo ", "  w", " wo", "wor", "orl", "rld", "ld "}},
      {"a a", {"  a", " a "}},
      {"x-y", {"  x", " x ", "  y", " y "}},
      {"", {}},
      {"--", {}},
      // Lower-casing is Unicode-wide; letters of other scripts and numbers stay in words.
      {"\u00c9t\u00e9", {"  \u00e9", " \u00e9t", "\u00e9t\u00e9", "t\u00e9 "}},
      {"x\u00b2", {"  x", " x\u00b2", "x\u00b2 "}},
      // Capital I with dot lowers to i and a combining dot, which is no letter: it splits.
      {"\u0130", {"  i", " i "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(trigram_keys(bytes(c.text))), c.keys) << c.text;
  }
  EXPECT_TRUE(trigram_keys(Bytes{'a', 0xC3}).empty());  // not UTF-8: treated as empty
}

}  // namespace
}  // namespace zelkon::engine

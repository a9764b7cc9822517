// Tests of the canonical JSON writer against the examples of RFC 8785.
#include "update/canonical_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "model/json.h"

namespace zelkon::update {
namespace {

// Feeds JSON text through the parser and the canonical writer and compares the result with exact
// bytes. canonical_text folds both kinds of failure into the string it returns, with "read failed:
// " or "refused: " in front, so one string comparison checks a success and a refusal's wording
// alike. The number table goes round the parser: it builds doubles from bit patterns and hands
// them straight to ecmascript_number and canonical_json.
std::string canonical_text(std::string_view json) {
  auto value = model::json_value_from_bytes(json);
  if (!value) return "read failed: " + value.error().message;
  auto text = canonical_json(*value);
  return text ? *text : "refused: " + text.error();
}

TEST(CanonicalJson, RfcMainExample) {
  const std::string input = R"({
    "numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],
    "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
    "literals": [null, true, false]
  })";
  EXPECT_EQ(canonical_text(input),
            "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,"
            "1e-27],\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

TEST(CanonicalJson, RfcSortingExampleOrdersByUtf16CodeUnits) {
  // U+1F600 sorts before U+FB33 as UTF-16 (a surrogate pair starts with 0xD83D), though its
  // UTF-8 bytes sort after.
  const std::string input = R"({
    "\u20ac": "Euro Sign",
    "\r": "Carriage Return",
    "\ufb33": "Hebrew Letter Dalet With Dagesh",
    "1": "One",
    "\ud83d\ude00": "Emoji: Grinning Face",
    "\u0080": "Control",
    "\u00f6": "Latin Small Letter O With Diaeresis"
  })";
  // By first code unit the names run 0x0D, 0x31, 0x80, 0xF6, 0x20AC, 0xD83D, 0xFB33. Sorting by
  // UTF-8 bytes would swap only the last two, 0xEF coming before 0xF0.
  EXPECT_EQ(canonical_text(input),
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\","
            "\"\xC3\xB6\":\"Latin Small Letter O With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\","
            "\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\","
            "\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With Dagesh\"}");
}

TEST(CanonicalJson, RfcNumberExamples) {
  const struct {
    // Bit patterns pin neighbouring doubles that decimal literals could blur: ...ef4f and ...ef50
    // sit on either side of the change to exponent form at 1e+21, ...ed8c and ...ed8d on either
    // side of the one at 0.000001.
    std::uint64_t bits;
    std::string_view text;
  } cases[] = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  for (const auto& c : cases) {
    const double value = std::bit_cast<double>(c.bits);
    SCOPED_TRACE(c.text);
    auto text = ecmascript_number(value);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.text);
    // The same through a whole value, as a float member of an array.
    EXPECT_EQ(canonical_json(model::JsonValue::array({value})).value_or("refused"),
              "[" + std::string(c.text) + "]");
  }
  // A NaN, then plus and minus infinity.
  for (std::uint64_t bits : {0x7fffffffffffffffULL, 0x7ff0000000000000ULL, 0xfff0000000000000ULL}) {
    EXPECT_FALSE(ecmascript_number(std::bit_cast<double>(bits)).has_value());
    EXPECT_FALSE(canonical_json(model::JsonValue(std::bit_cast<double>(bits))).has_value());
  }
}

TEST(CanonicalJson, IntegersBeyondTheExactRangeAreRefused) {
  // The limit lies between 2^53 - 1, which is written, and 2^53. The 2^64 - 1 case must name all
  // its digits, so it cannot have been rounded through a double, and the nested case shows that an
  // inner refusal comes out unchanged.
  const struct {
    std::string_view json;
    std::string_view canonical;
  } cases[] = {
      {"9007199254740991", "9007199254740991"},
      {"-9007199254740991", "-9007199254740991"},
      {"9007199254740992", "refused: integer 9007199254740992 has a magnitude of 2^53 or more"},
      {"-9007199254740992", "refused: integer -9007199254740992 has a magnitude of 2^53 or more"},
      {"18446744073709551615",
       "refused: integer 18446744073709551615 has a magnitude of 2^53 or more"},
      {R"({"a":{"b":[1,9007199254740992]}})",
       "refused: integer 9007199254740992 has a magnitude of 2^53 or more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(canonical_text(c.json), c.canonical);
  }
}

TEST(CanonicalJson, WhitespaceAndMemberOrderDoNotChangeTheForm) {
  const std::string a = canonical_text(R"({"b":[1, 2 ,{"y":true,"x":null}],"a":"t"})");
  const std::string b = canonical_text("{ \"a\" : \"t\",\n\t\"b\":[1,2,{\"x\":null,\"y\":true}]}");
  // Checked against a literal as well, since a and b would also be equal if both held the same
  // failure text.
  EXPECT_EQ(a, R"({"a":"t","b":[1,2,{"x":null,"y":true}]})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(canonical_text(R"("\u007f\u001f\b\t\f")"), "\"\x7F\\u001f\\b\\t\\f\"");
  EXPECT_EQ(canonical_text("[]"), "[]");
  EXPECT_EQ(canonical_text("{}"), "{}");
}

}  // namespace
}  // namespace zelkon::update

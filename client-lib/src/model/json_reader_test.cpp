// Tests of the JSON tokeniser: syntax failures with their positions, numbers, strings,
// nesting, skipping and free values.
#include "model/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "model/json.h"
#include "model/json_test_records.h"

namespace zelkon::model {
namespace {

// Checks the reader mostly through the whole-document functions, comparing complete messages so
// that text, line and column are all fixed at once. Tables pair an input with its expected
// outcome, and a loop reports the input of each mismatch. The limits of the number types and of
// nesting are tested on both sides, and malformed input is tried both in values that are kept and
// in values that are skipped.
struct FailureCase {
  std::string text;
  std::string message;
};

// Input that reads without failure yields "(read)", so an unexpected success shows up as a plain
// text mismatch.
std::string failure_of(std::string_view text) {
  const auto result = json_value_from_bytes(text);
  return result.has_value() ? "(read)" : result.error().message;
}

// Columns count bytes, not characters, and an escape counts as its source bytes. A failure at the
// end of the input has the column of the last byte, and a line feed as the last covered byte gives
// column 0 of the next line.
TEST(JsonReaderTest, SyntaxFailuresPointAtTheOffendingByte) {
  const FailureCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a": 1)", "EOF while parsing an object at line 1 column 7"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("ab\)", "EOF while parsing a string at line 1 column 4"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru e", "expected ident at line 1 column 4"},
      {"[fals]", "expected ident at line 1 column 6"},
      {"True", "expected value at line 1 column 1"},
      {"[1,}", "expected value at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"'a'", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\U0041")", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {std::string(400, '9'), "number out of range at line 1 column 400"},
      {R"("\uD800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\uD800\n")", "lone leading surrogate in hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uDC00")", "invalid unicode code point at line 1 column 7"},
      {R"("\u12")", "unexpected end of hex escape at line 1 column 6"},
      {R"("\uD800\u12")", "unexpected end of hex escape at line 1 column 12"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
       "column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xe2\x82", "EOF while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,\n]", "trailing comma at line 2 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"{}}", "trailing characters at line 1 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"{\n  \"a\": [1,\n  2 3]}", "expected `,` or `]` at line 3 column 5"},
      {"[1,\r\n\tx]", "expected value at line 2 column 2"},
      {"[1\f]", "expected `,` or `]` at line 1 column 3"},
  };
  for (const FailureCase& c : cases) {
    EXPECT_EQ(failure_of(c.text), c.message) << "input: " << c.text;
  }
}

TEST(JsonReaderTest, FailuresAreSyntaxOrDataAndCarryTheirPath) {
  // Uses the reader directly to see the kind and the path. The x is byte 20 because the escape in
  // the key takes six bytes, yet the path shows the decoded key "bb". Its index is 1 because list
  // elements count from 0.
  JsonReader reader(R"({"a":[1,{"b\u0062":x}]})");
  JsonValue value;
  ASSERT_FALSE(reader.read_any(value));
  const JsonFailure& failure = reader.failure();
  EXPECT_EQ(failure.kind, JsonFailureKind::kSyntax);
  EXPECT_EQ(failure.base, "expected value");
  EXPECT_EQ(failure.path.to_string(), "a[1].bb");
  EXPECT_EQ(failure.message(), "expected value at line 1 column 20");
}

TEST(JsonReaderTest, MemberPathsAreWrittenStepByStep) {
  using Kind = PathStep::Kind;
  const MemberPath path{{{Kind::kKey, "a", 0},
                         {Kind::kIndex, "", 2},
                         {Kind::kIndex, "", 0},
                         {Kind::kKey, "b", 0},
                         {Kind::kUnknown, "", 0}}};
  // A key or an unknown step takes a dot before it unless it comes first; an index never does.
  EXPECT_EQ(path.to_string(), "a[2][0].b.?");
  EXPECT_EQ((MemberPath{{{Kind::kIndex, "", 1}, {Kind::kKey, "x", 0}}}).to_string(), "[1].x");
  EXPECT_EQ((MemberPath{{{Kind::kUnknown, "", 0}}}).to_string(), "?");
  EXPECT_EQ(MemberPath{}.to_string(), "");
}

TEST(JsonReaderTest, NumbersAreUnsignedSignedOrDouble) {
  struct Case {
    std::string text;
    JsonValue::value_t type;
    std::string written;
  };
  using V = JsonValue::value_t;
  // Pairs stand at the edges of the integer types: 18446744073709551615 is still unsigned and one
  // more turns into a double, and likewise -9223372036854775808 is signed and one less is not.
  // "-0" is an integer, while "-0.0" has a fraction and so stays a double that keeps its sign.
  // Values too small for a double are read as zero, not refused.
  const Case cases[] = {
      {"0", V::number_unsigned, "0"},
      {"-0", V::number_unsigned, "0"},
      {"18446744073709551615", V::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", V::number_float, "1.8446744073709552e19"},
      {"-1", V::number_integer, "-1"},
      {"-9223372036854775808", V::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", V::number_float, "-9.223372036854776e18"},
      {"1.5", V::number_float, "1.5"},
      {"-0.0", V::number_float, "-0.0"},
      {"1e2", V::number_float, "100.0"},
      {"1E+2", V::number_float, "100.0"},
      {"25e-1", V::number_float, "2.5"},
      {"1e-400", V::number_float, "0.0"},
      {"-1e-400", V::number_float, "-0.0"},
      {"0.1", V::number_float, "0.1"},
      {"123.456e-789", V::number_float, "0.0"},
      {"5e-324", V::number_float, "5e-324"},
      {"1.7976931348623157e308", V::number_float, "1.7976931348623157e308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = json_value_from_bytes(c.text);
    ASSERT_TRUE(value.has_value()) << value.error().message;
    // The type needs its own check: a small positive integer would be written the same whether it
    // was held as signed or unsigned.
    EXPECT_EQ(value->type(), c.type);
    EXPECT_EQ(to_json_compact(*value), c.written);
  }
}

TEST(JsonReaderTest, StringsDecodeEveryEscape) {
  // The raw literal passes the backslashes on to the reader. The last escape pair in the second
  // string is a surrogate pair for one character, U+1D11E, so the second and fourth strings must
  // come out equal.
  const auto value = json_value_from_bytes(
      R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud834\udd1e", "\u0000", "é€𝄞", ""])");
  ASSERT_TRUE(value.has_value()) << value.error().message;
  // Built by count, since a string made from a plain literal would end at its first NUL and be
  // empty.
  const std::string nul(1, '\0');
  EXPECT_EQ(*value, JsonValue::array({"\"\\/\b\f\n\r\t", "é€𝄞", nul, "é€𝄞", ""}));
}

TEST(JsonReaderTest, LaterDuplicateKeysReplaceEarlierOnesAndKeysStaySorted) {
  const auto value = json_value_from_bytes(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_json_compact(*value), R"({"a":2,"b":3})");
  // The later member replaces the whole earlier value: the two objects under "z" are not merged,
  // so "y" is gone.
  const auto nested = json_value_from_bytes(R"({"z":{"y":[1]},"z":{"x":true}})");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(to_json_compact(*nested), R"({"z":{"x":true}})");
}

TEST(JsonReaderTest, ValuesMayBeSurroundedByWhitespace) {
  // Whitespace before the value is passed over by peek(), and whitespace after it by the check
  // that nothing else follows.
  for (const std::string text : {" \t\r\n[1] \n", "[1]\n", "\n\n  [1]"}) {
    const auto value = json_value_from_bytes(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_EQ(*value, JsonValue::array({1}));
  }
}

// Repeats `open`, writes `inner` once, then repeats `close`. An empty `close` leaves the
// containers open, for inputs that must fail before their end is reached.
std::string nested(int levels, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(JsonReaderTest, NestingStopsAtThe128thLevel) {
  // 127 levels are the most that may be read, for arrays and objects alike.
  EXPECT_TRUE(json_value_from_bytes(nested(127, "[", "", "]")).has_value());
  EXPECT_TRUE(json_value_from_bytes(nested(127, R"({"a":)", "1", "}")).has_value());
  EXPECT_EQ(failure_of(nested(128, "[", "", "]")), "recursion limit exceeded at line 1 column 128");
  // A hundred thousand brackets fail at the same byte as 128 do, which shows that the recursion
  // stops at the limit and does not follow the input.
  EXPECT_EQ(failure_of(nested(100000, "[", "", "")),
            "recursion limit exceeded at line 1 column 128");
  // Each repeat opens two levels in six bytes. After 63 repeats there are 126 levels and 378
  // bytes; the next "[" is level 127 at byte 379, and the "{" after it is level 128 at byte 380.
  EXPECT_EQ(failure_of(nested(64, "[{\"k\":", "", "")),
            "recursion limit exceeded at line 1 column 380");
}

TEST(JsonReaderTest, SkippedValuesHaveNoDepthLimitButMustBeWellFormed) {
  using json_test::Dismiss;
  // The 10000 levels are far beyond what enter() admits, so the read can succeed only if the value
  // of "extra" is skipped rather than read into a tree.
  const std::string deep = R"({"path":"/a","extra":)" + nested(10000, "[", "", "]") + "}";
  const auto read = from_json_bytes<Dismiss>(deep);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->path, "/a");

  // The broken value comes before a good "path", so a skip that let the error pass would read the
  // record successfully. The number 1e999 is accepted here although it would be out of range in a
  // value that is kept, because skipping checks only its syntax.
  const FailureCase cases[] = {
      {R"({"x":[1,2,{"y":{}}],"path":"/a"})", "(read)"},
      {R"({"x":{"a":[],"b":{},"c":"\u00e9"},"path":"/a"})", "(read)"},
      {R"({"x":1e999,"path":"/a"})", "(read)"},
      {R"({"x":[1 2],"path":"/a"})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a" 1},"path":"/a"})", "expected `:` at line 1 column 11"},
      {R"({"x":{"a":1 "b":2},"path":"/a"})", "expected `,` or `}` at line 1 column 13"},
      {R"({"x":[1,],"path":"/a"})", "trailing comma at line 1 column 9"},
      {R"({"x":{"a":1,},"path":"/a"})", "trailing comma at line 1 column 13"},
      {R"({"x":{1:2},"path":"/a"})", "key must be a string at line 1 column 7"},
      {R"({"x":[01],"path":"/a"})", "invalid number at line 1 column 8"},
      {R"({"x":"\q","path":"/a"})", "invalid escape at line 1 column 8"},
      {R"({"x":"\uD800","path":"/a"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {"{\"x\":\"\xff\",\"path\":\"/a\"}", "invalid unicode code point at line 1 column 7"},
      {R"({"x":[tru],"path":"/a"})", "expected ident at line 1 column 10"},
      {R"({"x":[[[)", "EOF while parsing a list at line 1 column 8"},
      {R"({"x":{"a":)", "EOF while parsing a value at line 1 column 10"},
      {R"({"x":{"a")", "EOF while parsing an object at line 1 column 9"},
  };
  for (const FailureCase& c : cases) {
    const auto result = from_json_bytes<Dismiss>(c.text);
    EXPECT_EQ(result.has_value() ? "(read)" : result.error().message, c.message) << c.text;
  }
}

TEST(JsonReaderTest, DescribesFoundValuesForFailureMessages) {
  EXPECT_EQ(describe_string("plain"), R"(string "plain")");
  EXPECT_EQ(describe_string("a\"b\\c\nd\te\r\x01\x7f"), R"(string "a\"b\\c\nd\te\r\u{1}\u{7f}")");
  // The length is given because the text starts with a NUL: one byte for it, two for the é and two
  // for U+0085. The last is a control character above ASCII and is escaped by its code point, not
  // by its bytes.
  EXPECT_EQ(describe_string(std::string("\0é\xc2\x85", 5)), R"(string "\0é\u{85}")");
  EXPECT_EQ(describe_number({JsonNumber::Kind::kUnsigned, 5, 0, 0}), "integer `5`");
  EXPECT_EQ(describe_number({JsonNumber::Kind::kSigned, 0, -5, 0}), "integer `-5`");
  EXPECT_EQ(describe_number({JsonNumber::Kind::kFloat, 0, 0, 1.5}), "floating point `1.5`");
  // A whole double keeps ".0", so that the message does not read like one about an integer.
  EXPECT_EQ(describe_number({JsonNumber::Kind::kFloat, 0, 0, 100}), "floating point `100.0`");
}

TEST(JsonReaderTest, EverySyntaxCodeHasItsText) {
  // The tokeniser's own methods never raise this code, so its text is asked for directly instead
  // of through a failing input.
  EXPECT_EQ(syntax_text(JsonSyntax::kExpectedDoubleQuote), "expected `\"`");
  EXPECT_EQ(syntax_text(JsonSyntax::kRecursionLimitExceeded), "recursion limit exceeded");
  EXPECT_EQ(syntax_text(JsonSyntax::kControlCharacterInString),
            "control character (\\u0000-\\u001F) found while parsing a string");
}

}  // namespace
}  // namespace zelkon::model

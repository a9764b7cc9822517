// Tests of the JSON writer: both layouts byte for byte, escapes, numbers, omitted members.
#include "model/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "model/json.h"
#include "model/json_test_records.h"

namespace zelkon::model {
namespace {

using json_test::Dismiss;
using json_test::Everything;
using json_test::Holder;

TEST(JsonWriterTest, CompactFormHasNoWhitespace) {
  const JsonValue value = JsonValue::parse(R"({"b": [true, null], "a": 1})");
  EXPECT_EQ(to_json_compact(value), R"({"a":1,"b":[true,null]})");
  EXPECT_EQ(to_json_compact(JsonValue::object()), "{}");
  EXPECT_EQ(to_json_compact(JsonValue::array()), "[]");
  EXPECT_EQ(to_json_compact(JsonValue("x")), R"("x")");
  EXPECT_EQ(to_json_compact(JsonValue(nullptr)), "null");
}

TEST(JsonWriterTest, StringsEscapeOnlyQuotesBackslashesAndControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"line\nfeed", R"("line\nfeed")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"é€𝄞", "\"é€𝄞\""},
      {"", R"("")"},
  };
  for (const auto& [text, written] : cases) {
    EXPECT_EQ(to_json_compact(Holder<std::string>{text}), R"({"v":)" + written + "}");
    // Whatever is written reads back to the same text.
    EXPECT_EQ(from_json_bytes<Holder<std::string>>(R"({"v":)" + written + "}")->v, text);
  }
}

TEST(JsonWriterTest, NumbersAreWrittenInTheirShortestForm) {
  const std::pair<double, std::string> doubles[] = {
      {1.5, "1.5"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {312.5, "312.5"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.2e-7, "1.2e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& [value, written] : doubles) {
    EXPECT_EQ(to_json_compact(JsonValue(value)), written) << value;
    if (std::isfinite(value)) {
      // The text reads back to the same double.
      const auto reread = json_value_from_bytes(written);
      ASSERT_TRUE(reread.has_value() && reread->is_number_float()) << written;
      EXPECT_EQ(std::signbit(reread->get<double>()), std::signbit(value));
      EXPECT_EQ(reread->get<double>(), value);
    }
  }
  EXPECT_EQ(to_json_compact(Holder<std::int64_t>{std::numeric_limits<std::int64_t>::min()}),
            R"({"v":-9223372036854775808})");
  EXPECT_EQ(to_json_compact(Holder<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()}),
            R"({"v":18446744073709551615})");
  EXPECT_EQ(to_json_compact(Holder<std::uint8_t>{255}), R"({"v":255})");
  EXPECT_EQ(to_json_compact(Holder<std::int32_t>{-7}), R"({"v":-7})");
}

TEST(JsonWriterTest, RecordsListEveryMemberInDeclarationOrder) {
  const Everything empty{};
  EXPECT_EQ(to_json_compact(empty),
            R"({"text":"","flag":false,"small":0,"medium":0,"signed32":0,"count":0,"offset":0,)"
            R"("ratio":0.0,"note":null,"tags":[],"weights":{},"at":"1970-01-01T00:00:00Z",)"
            R"("extra":null,"direction":"bidirectional",)"
            R"("propagation":{"local_to_remote":false,"remote_to_local":false}})");
  EXPECT_EQ(to_json_pretty(empty),
            "{\n"
            "  \"text\": \"\",\n"
            "  \"flag\": false,\n"
            "  \"small\": 0,\n"
            "  \"medium\": 0,\n"
            "  \"signed32\": 0,\n"
            "  \"count\": 0,\n"
            "  \"offset\": 0,\n"
            "  \"ratio\": 0.0,\n"
            "  \"note\": null,\n"
            "  \"tags\": [],\n"
            "  \"weights\": {},\n"
            "  \"at\": \"1970-01-01T00:00:00Z\",\n"
            "  \"extra\": null,\n"
            "  \"direction\": \"bidirectional\",\n"
            "  \"propagation\": {\n"
            "    \"local_to_remote\": false,\n"
            "    \"remote_to_local\": false\n"
            "  }\n"
            "}");
}

TEST(JsonWriterTest, FilledMembersAndOmittedOnes) {
  Everything full{};
  full.text = "t\n";
  full.note = "n";
  full.tags = {"a", "b"};
  full.weights = {{"z", 1}, {"a", -2}};
  full.at = DateTime{1714564800, 5'000};
  full.extra = JsonValue::parse(R"({"y":{},"x":[1,[]]})");
  full.direction = json_test::Direction::kPushOnly;
  full.hidden = 9;
  EXPECT_EQ(to_json_compact(full),
            R"({"text":"t\n","flag":false,"small":0,"medium":0,"signed32":0,"count":0,)"
            R"("offset":0,"ratio":0.0,"note":"n","tags":["a","b"],"weights":{"a":-2,"z":1},)"
            R"("at":"2024-05-01T12:00:00.000005Z","extra":{"x":[1,[]],"y":{}},)"
            R"("direction":"push_only",)"
            R"("propagation":{"local_to_remote":false,"remote_to_local":false},"hidden":9})");
  const std::string pretty = to_json_pretty(full);
  EXPECT_NE(pretty.find("  \"tags\": [\n    \"a\",\n    \"b\"\n  ],\n"), std::string::npos);
  EXPECT_NE(pretty.find("  \"extra\": {\n    \"x\": [\n      1,\n      []\n    ],\n"
                        "    \"y\": {}\n  },\n"),
            std::string::npos);
  EXPECT_TRUE(pretty.ends_with("  \"hidden\": 9\n}"));
  // A stored document read back and written again gives the same bytes.
  const auto reread = from_json_bytes<Everything>(pretty);
  ASSERT_TRUE(reread.has_value()) << reread.error().message;
  EXPECT_EQ(*reread, full);
  EXPECT_EQ(to_json_pretty(*reread), pretty);
}

TEST(JsonWriterTest, ListsOfRecords) {
  EXPECT_EQ(to_json_compact(std::vector<Dismiss>{}), "[]");
  EXPECT_EQ(to_json_pretty(std::vector<Dismiss>{}), "[]");
  EXPECT_EQ(to_json_compact(std::vector<Dismiss>{{"/a"}}), R"([{"path":"/a"}])");
  EXPECT_EQ(to_json_compact(std::vector<Dismiss>{{"/a"}, {"/b"}}),
            R"([{"path":"/a"},{"path":"/b"}])");
  EXPECT_EQ(to_json_pretty(std::vector<Dismiss>{{"/a"}, {"/b"}}),
            "[\n  {\n    \"path\": \"/a\"\n  },\n  {\n    \"path\": \"/b\"\n  }\n]");
}

TEST(JsonWriterTest, WriterCallsComposeBothLayouts) {
  for (const auto layout : {JsonWriter::Layout::kCompact, JsonWriter::Layout::kIndented}) {
    JsonWriter w(layout);
    w.begin_array();
    w.begin_object();
    w.end_object();
    w.begin_object();
    w.key("k");
    w.begin_array();
    w.end_array();
    w.end_object();
    w.signed_integer(-1);
    w.end_array();
    EXPECT_EQ(w.take(), layout == JsonWriter::Layout::kCompact
                            ? R"([{},{"k":[]},-1])"
                            : "[\n  {},\n  {\n    \"k\": []\n  },\n  -1\n]");
  }
}

}  // namespace
}  // namespace zelkon::model

// Tests of converting records to and from JsonValue trees.
#include "model/json_value_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "model/json.h"
#include "model/json_test_records.h"

namespace zelkon::model {
namespace {

using json_test::Auth;
using json_test::CreateConnection;
using json_test::Everything;
using json_test::Holder;
using json_test::Manifest;
using json_test::PlatformEntry;

// JsonValue::parse throws on malformed text, so each input has to be valid JSON; what is tested
// here is the conversion from the tree alone. "(read)" stands for success, which lets one table
// mix accepted and refused inputs.
template <class T>
std::string failure_of(std::string_view json) {
  const auto result = from_json_value<T>(JsonValue::parse(json));
  return result.has_value() ? "(read)" : result.error().message;
}

struct Case {
  std::string json;
  std::string message;
};

// All cases share one EXPECT_EQ line, so the input is printed to show which of them failed.
template <class T>
void expect_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(failure_of<T>(c.json), c.message) << "input: " << c.json;
}

// Both array limits are covered. ["1",{},3] has one element more than Manifest has members, while
// "[]" reads because both members may be left out.
TEST(JsonValueCodecTest, FailuresCarryNoPositionAndArraysMayNotRunLong) {
  expect_cases<Manifest>({
      {R"({"platforms":{}})", "(read)"},
      {R"({"version":"1.2.3"})", "(read)"},
      {R"({"version":"1.2.3","platforms":null})", "invalid type: null, expected a map"},
      {R"({"version":5})", "invalid type: integer `5`, expected a string"},
      {"[]", "(read)"},
      {R"(["1",{},3])", "invalid length 3, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct SignedManifest"},
  });
  // The middle member, size, has a default, so ["f"] and ["f",10] both fail at index 2, where
  // sha256 is missing. A null is accepted for size, which is optional, but not for file, which is
  // a plain string.
  expect_cases<PlatformEntry>({
      {R"({"file":"f","sha256":"ab"})", "(read)"},
      {R"({"sha256":"ab"})", "missing field `file`"},
      {R"({"file":"f"})", "missing field `sha256`"},
      {R"(["f"])", "invalid length 2, expected struct SignedPlatformEntry with 3 elements"},
      {R"(["f",10])", "invalid length 2, expected struct SignedPlatformEntry with 3 elements"},
      {"[]", "invalid length 0, expected struct SignedPlatformEntry with 3 elements"},
      {R"(["f",null,"ab"])", "(read)"},
      {R"(["f",1,"ab","x"])", "invalid length 4, expected fewer elements in array"},
      {R"({"file":null,"sha256":"ab"})", "invalid type: null, expected a string"},
      {R"({"file":"f","size":1.5,"sha256":"ab"})",
       "invalid type: floating point `1.5`, expected i64"},
  });
  // One platform uses the array form and the other the object form, showing that map elements
  // accept both. The second leaves out size, which therefore stays empty.
  const auto manifest = from_json_value<Manifest>(
      JsonValue::parse(R"({"version":"1.2.3","platforms":{"linux-x86_64":["f",10,"ab"],)"
                       R"("a":{"file":"g","sha256":"c"}}})"));
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
  EXPECT_EQ(manifest->platforms.at("linux-x86_64"), (PlatformEntry{"f", 10, "ab"}));
  EXPECT_EQ(manifest->platforms.at("a"), (PlatformEntry{"g", {}, "c"}));
}

TEST(JsonValueCodecTest, IntegersAndOtherScalars) {
  // Both ends of the i64 range are read exactly. One above the maximum is still a valid unsigned
  // number in the tree, so it fails as an invalid value, while 100.0 fails by type even though it
  // is a whole number.
  expect_cases<Holder<std::int64_t>>({
      {R"({"v":9223372036854775807})", "(read)"},
      {R"({"v":-9223372036854775808})", "(read)"},
      {R"({"v":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"v":100.0})", "invalid type: floating point `100.0`, expected i64"},
      {R"({"v":312.5})", "invalid type: floating point `312.5`, expected i64"},
      {R"({"v":"5"})", "invalid type: string \"5\", expected i64"},
  });
  // 256 is above the maximum and -1 is below zero. They take different branches of
  // value_to_integer but end in the same kind of message.
  expect_cases<Holder<std::uint8_t>>({
      {R"({"v":256})", "invalid value: integer `256`, expected u8"},
      {R"({"v":-1})", "invalid value: integer `-1`, expected u8"},
  });
  // A signed value that happens to be positive fits an unsigned member.
  EXPECT_EQ(from_json_value<Holder<std::uint64_t>>(JsonValue{{"v", std::int64_t{5}}})->v, 5u);
  // Numbers are not converted to booleans, so 0 is refused instead of being read as false.
  expect_cases<Holder<bool>>({{R"({"v":0})", "invalid type: integer `0`, expected a boolean"}});
  // A string that is not a date gives the date parser's message, while a value that is not a
  // string gives the usual type message.
  expect_cases<Holder<DateTime>>({
      {R"({"v":"2024-05-01T12:00:00Z"})", "(read)"},
      {R"({"v":"yesterday"})", "input contains invalid characters"},
      {R"({"v":[]})",
       "invalid type: sequence, expected an RFC 3339 formatted date and time string"},
  });
  // The failure of an element is passed up unchanged, so the message does not tell which position
  // in the sequence it came from.
  expect_cases<Holder<std::vector<std::string>>>({
      {R"({"v":{}})", "invalid type: map, expected a sequence"},
      {R"({"v":["a",1]})", "invalid type: integer `1`, expected a string"},
  });
}

// The string form and the single-key object form must give the same variant.
TEST(JsonValueCodecTest, EnumerationsFromTrees) {
  EXPECT_EQ(from_json_value<CreateConnection>(
                JsonValue::parse(R"({"name":"n","url":"u","auth_type":"none"})"))
                ->auth_type,
            Auth::kNone);
  EXPECT_EQ(from_json_value<CreateConnection>(
                JsonValue::parse(R"({"name":"n","url":"u","auth_type":{"none":null}})"))
                ->auth_type,
            Auth::kNone);
  // An empty object and one with two keys give the same message, because the number of keys is
  // checked before any name is looked up. Spelling is case-sensitive, so "API_KEY" is unknown, and
  // null is neither of the two accepted forms.
  expect_cases<CreateConnection>({
      {R"({"name":"n","url":"u","auth_type":"API_KEY"})",
       "unknown variant `API_KEY`, expected `api_key` or `none`"},
      {R"({"name":"n","url":"u","auth_type":{"none":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"name":"n","url":"u","auth_type":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"name":"n","url":"u","auth_type":{"none":null,"api_key":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"name":"n","url":"u","auth_type":5})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"name":"n","url":"u","auth_type":null})", "invalid type: null, expected string or map"},
  });
}

// The declared order, name then a_note, is the reverse of the sorted key order, so a test can tell
// which of the two orders a failure follows.
struct Two {
  std::string name;
  std::string a_note;
  static constexpr std::string_view kRecordName = "Two";
  static constexpr auto members() {
    return std::tuple{required("name", &Two::name), required("a_note", &Two::a_note)};
  }
};

TEST(JsonValueCodecTest, MembersAreVisitedInSortedKeyOrder) {
  // "a_note" sorts before "name": its failure is the one reported.
  EXPECT_EQ(failure_of<Two>(R"({"name":1,"a_note":2})"),
            "invalid type: integer `2`, expected a string");
  // Missing members are looked for in declared order, not sorted order, so name is reported
  // although a_note sorts first.
  EXPECT_EQ(failure_of<Two>("{}"), "missing field `name`");
}

// Sets values that are easily lost on the way: the largest 64-bit unsigned number, a negative
// number, and a nested free value. Members left unset show how defaults are written.
TEST(JsonValueCodecTest, RecordsBecomeSortedObjectsAndReadBack) {
  Everything full{};
  full.text = "t";
  full.count = 18446744073709551615u;
  full.offset = -3;
  // 0.25 is exact in binary, so the equality check after reading back does not depend on rounding.
  full.ratio = 0.25;
  full.tags = {"x"};
  full.weights = {{"k", 4}};
  // 1714564800 seconds after the Unix epoch is noon UTC on 1 May 2024, the text expected under
  // "at" below.
  full.at = DateTime{1714564800, 0};
  // Given with b before a; the expected text has a first, because nested objects in the tree are
  // sorted as well.
  full.extra = JsonValue::parse(R"({"b":[1],"a":null})");
  full.direction = json_test::Direction::kPullOnly;
  const JsonValue value = to_json_value(full);
  EXPECT_FALSE(value.contains("hidden"));  // omitted while empty
  // note is empty too, but it is not marked omit_when_empty, so it is written as null.
  EXPECT_TRUE(value.at("note").is_null());
  EXPECT_EQ(to_json_compact(value),
            R"({"at":"2024-05-01T12:00:00Z","count":18446744073709551615,"direction":"pull_only",)"
            R"("extra":{"a":null,"b":[1]},"flag":false,"medium":0,"note":null,"offset":-3,)"
            R"("propagation":{"local_to_remote":false,"remote_to_local":false},"ratio":0.25,)"
            R"("signed32":0,"small":0,"tags":["x"],"text":"t","weights":{"k":4}})");
  // The tree has no "hidden" key, and reading still succeeds because that member is not required
  // and stays empty.
  const auto reread = from_json_value<Everything>(value);
  ASSERT_TRUE(reread.has_value()) << reread.error().message;
  EXPECT_EQ(*reread, full);
  // Once it has a value, the same member must appear in the tree.
  full.hidden = 1;
  EXPECT_EQ(to_json_value(full).at("hidden"), 1);
}

}  // namespace
}  // namespace zelkon::model

// Tests of reading records from JSON text: both forms, member types, enumerations and the
// positions of data failures.
#include "model/json_record_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "model/json.h"
#include "model/json_test_records.h"

namespace zelkon::model {
namespace {

using json_test::Auth;
using json_test::Copy;
using json_test::CreateConnection;
using json_test::Direction;
using json_test::Dismiss;
using json_test::Everything;
using json_test::Holder;
using json_test::Manifest;
using json_test::PlatformEntry;
using json_test::Propagation;
using json_test::UpdateRelationship;

// The failure message of reading `text` as T, or "(read)".
template <class T>
std::string failure_of(std::string_view text) {
  // Goes through the public from_json_bytes, not the functions in json_detail, so the expected
  // messages carry the line and column suffix.
  const auto result = from_json_bytes<T>(text);
  return result.has_value() ? "(read)" : result.error().message;
}

// One row of a table: an input and the complete message expected for it, position included.
struct Case {
  std::string text;
  std::string message;  // "(read)" when it must be read
};

// EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed input tells which row
// failed, since they all share this line.
template <class T>
void expect_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(failure_of<T>(c.text), c.message) << "input: " << c.text;
}

// Covers both forms of a record and, in the tables, where failures are located. Lines and columns
// count from 1. A syntax failure usually points at the offending byte, a data failure at the last
// byte consumed.
TEST(JsonRecordReaderTest, RecordsTakeTheObjectAndTheArrayForm) {
  EXPECT_EQ(from_json_bytes<Dismiss>(R"(["/a"])").value(), Dismiss{"/a"});
  EXPECT_EQ(from_json_bytes<Dismiss>(R"({"path": "/a"})").value(), Dismiss{"/a"});
  // The unknown member holds nested containers, so skipping it has to get past inner brackets and
  // commas to find the end of the object.
  EXPECT_EQ(from_json_bytes<Dismiss>(R"({"path": "/a", "extra": {"deep": [1, 2]}})").value(),
            Dismiss{"/a"});
  // The keys come in the reverse of declaration order, which must not matter in the object form.
  EXPECT_EQ(from_json_bytes<Copy>(R"({"destination":"/d","paths":["a","b"]})").value(),
            (Copy{{"a", "b"}, "/d"}));
  // The array form names every member, the optional one too.
  EXPECT_EQ(from_json_bytes<Copy>(R"([[], "", null])").value(), (Copy{{}, ""}));
  // A scalar of the wrong type is consumed before it is reported, a container is not. In `{"path":
  // null}` the null ends at column 13, which is the column given; in `{"path": ["a"]}` the bracket
  // stands at column 10 and the failure names column 9. A key differing only in case counts as
  // unknown, so "Path" ends in a missing member, reported at the closing brace.
  expect_cases<Dismiss>({
      {"[]", "invalid length 0, expected struct DismissRequest with 1 element at line 1 column 2"},
      {R"(["/a", "/b"])", "trailing characters at line 1 column 8"},
      {R"(["/a",])", "trailing comma at line 1 column 7"},
      {R"(["/a" "/b"])", "expected `,` or `]` at line 1 column 7"},
      {R"(["/a")", "EOF while parsing a list at line 1 column 5"},
      {R"(["/a",)", "trailing characters at line 1 column 6"},
      {R"({"path": null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"path": "/a", "path": "/b"})", "duplicate field `path` at line 1 column 21"},
      {"{}", "missing field `path` at line 1 column 2"},
      {"{\n}", "missing field `path` at line 2 column 1"},
      {R"({"Path": "/a"})", "missing field `path` at line 1 column 14"},
      {R"("x")", "invalid type: string \"x\", expected struct DismissRequest at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct DismissRequest at line 1 column 1"},
      {"null", "invalid type: null, expected struct DismissRequest at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct DismissRequest at line 1 column 4"},
      {R"({"path": ["a"]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"path": {}})", "invalid type: map, expected a string at line 1 column 9"},
      {R"({"path": "/a"} x)", "trailing characters at line 1 column 16"},
      {"{\"path\": \"/a\"}\n  ", "(read)"},
      {R"({"path": "/a",})", "trailing comma at line 1 column 15"},
      {R"({"path" "/a"})", "expected `:` at line 1 column 9"},
      {R"({"path": "/a")", "EOF while parsing an object at line 1 column 13"},
      {R"({path: "/a"})", "key must be a string at line 1 column 2"},
      {R"({"path": x})", "expected value at line 1 column 10"},
  });
  // Failures inside a list keep their position in the whole document: the 5 is byte 19 of the
  // text. Null is no substitute for an empty list, and a trailing comma inside the list is located
  // at the "]" after it.
  expect_cases<Copy>({
      {R"({"paths":["a","b",5],"destination":"/d"})",
       "invalid type: integer `5`, expected a string at line 1 column 19"},
      {R"({"paths":null,"destination":"/d"})",
       "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"paths":["a",],"destination":"/d"})", "trailing comma at line 1 column 15"},
      {R"({"destination":"/d"})", "missing field `paths` at line 1 column 20"},
  });
}

// Pins which member is named when several are absent; a change to the order of declarations would
// change these messages.
TEST(JsonRecordReaderTest, MissingMembersAreReportedInDeclarationOrder) {
  // Both missing: the first declared is named.
  EXPECT_EQ(failure_of<Propagation>("{}"), "missing field `local_to_remote` at line 1 column 2");
  // With the first member present, the search moves on to the second. The column is that of the
  // closing brace, the 24th byte.
  EXPECT_EQ(failure_of<Propagation>(R"({"local_to_remote":true})"),
            "missing field `remote_to_local` at line 1 column 24");
  // The record has another member between these two. It is absent as well but not required, so the
  // search passes over it and names `sha256` in the next check.
  EXPECT_EQ(failure_of<PlatformEntry>("{}"), "missing field `file` at line 1 column 2");
  EXPECT_EQ(failure_of<PlatformEntry>(R"({"file":"f"})"),
            "missing field `sha256` at line 1 column 12");
}

// The expected length is the index of the first member that cannot be omitted. For `["f"]` the
// second member has a default and is passed over, the third has none, hence 2 although one element
// was given. `["f",10]` gives the same number because it stops at the same member, and `[]` gives
// 0 because the first member is already required.
TEST(JsonRecordReaderTest, ShortArraysFailUnlessTheRestHasDefaults) {
  expect_cases<PlatformEntry>({
      {R"({"file":"f","sha256":"ab"})", "(read)"},
      {R"(["f",null,"ab"])", "(read)"},
      {R"(["f"])",
       "invalid length 2, expected struct SignedPlatformEntry with 3 elements at line 1 column 5"},
      {R"(["f",10])",
       "invalid length 2, expected struct SignedPlatformEntry with 3 elements at line 1 column 8"},
      {"[]",
       "invalid length 0, expected struct SignedPlatformEntry with 3 elements at line 1 column 2"},
      {R"(["f",1,"ab","x"])", "trailing characters at line 1 column 13"},
  });
  EXPECT_EQ(from_json_bytes<PlatformEntry>(R"(["f",10,"ab"])").value(),
            (PlatformEntry{"f", 10, "ab"}));
  // Each member of this record has a default, so even the empty array is complete and yields the
  // value-initialised record.
  EXPECT_EQ(from_json_bytes<Manifest>("[]").value(), Manifest{});
  // One element fills the first member and the rest keep their defaults.
  EXPECT_EQ(from_json_bytes<Manifest>(R"(["1.2.3"])").value(), (Manifest{"1.2.3", {}}));
  // Optional members without defaults still need their place in the array form.
  expect_cases<CreateConnection>({
      {R"(["n","u","none",null])",
       "invalid length 4, expected struct CreateConnectionRequest with 5 elements at line 1 "
       "column 21"},
      {R"(["n","u","none",null,null])", "(read)"},
  });
}

// Absence and null must give the same result for an optional member, and a value of the wrong type
// must still fail.
TEST(JsonRecordReaderTest, OptionalMembersReadNullAndAbsenceAsEmpty) {
  const UpdateRelationship empty{};
  EXPECT_EQ(from_json_bytes<UpdateRelationship>("{}").value(), empty);
  // Each member is present here, so this goes through the null branch of the optional reader,
  // while the empty object above never reaches it.
  EXPECT_EQ(from_json_bytes<UpdateRelationship>(
                R"({"name":null,"direction":null,"delete_propagation":null,"enabled":null})")
                .value(),
            empty);
  // The nested record is given in its array form, which shows that an optional passes its value on
  // to the full record reader. `enabled` is left out and stays empty.
  EXPECT_EQ(from_json_bytes<UpdateRelationship>(
                R"({"name":"n","direction":"push_only","delete_propagation":[true,false]})")
                .value(),
            (UpdateRelationship{.name = "n",
                                .direction = Direction::kPushOnly,
                                .delete_propagation = Propagation{true, false}}));
  // The message names the inner type only; nothing in it says that null would have been accepted
  // too.
  EXPECT_EQ(failure_of<UpdateRelationship>(R"({"name":5})"),
            "invalid type: integer `5`, expected a string at line 1 column 9");
  // The leading "n" commits the reader to null, so the broken literal is a syntax failure at the
  // byte where the final "l" was due, column 15.
  EXPECT_EQ(failure_of<UpdateRelationship>(R"({"enabled":nul})"),
            "expected ident at line 1 column 15");
}

// Both notations of an enumeration must give the same value, and anything else must fail with the
// right kind of message.
TEST(JsonRecordReaderTest, EnumerationsTakeASpellingOrAOneMemberObject) {
  EXPECT_EQ(
      from_json_bytes<CreateConnection>(R"({"name":"n","url":"u","auth_type":"none"})")->auth_type,
      Auth::kNone);
  EXPECT_EQ(from_json_bytes<CreateConnection>(R"({"name":"n","url":"u","auth_type":{"none":null}})")
                ->auth_type,
            Auth::kNone);
  // Whitespace is allowed at each point inside the one-member object.
  EXPECT_EQ(
      from_json_bytes<CreateConnection>(R"({"name":"n","url":"u","auth_type":{ "none" : null }})")
          ->auth_type,
      Auth::kNone);
  // The text before the value is 34 bytes long, so column 35 is the first byte of the value. Null,
  // numbers, booleans and arrays fail there as syntax, unlike the type failures other members
  // give. After `{"none":null` only a brace may follow: the comma is byte 47, but the failure
  // covers the bytes before it and names column 46.
  expect_cases<CreateConnection>({
      {R"({"name":"n","url":"u","auth_type":"API_KEY"})",
       "unknown variant `API_KEY`, expected `api_key` or `none` at line 1 column 43"},
      {R"({"name":"n","url":"u","auth_type":null})", "expected value at line 1 column 35"},
      {R"({"name":"n","url":"u","auth_type":1})", "expected value at line 1 column 35"},
      {R"({"name":"n","url":"u","auth_type":true})", "expected value at line 1 column 35"},
      {R"({"name":"n","url":"u","auth_type":["none"]})", "expected value at line 1 column 35"},
      {R"({"name":"n","url":"u","auth_type":)", "EOF while parsing a value at line 1 column 34"},
      {R"({"name":"n","url":"u","auth_type":{"none":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 43"},
      {R"({"name":"n","url":"u","auth_type":{"none":"x"}})",
       "invalid type: string \"x\", expected unit at line 1 column 45"},
      {R"({"name":"n","url":"u","auth_type":{"none":null,"api_key":null}})",
       "expected value at line 1 column 46"},
      {R"({"name":"n","url":"u","auth_type":{"none":null)",
       "EOF while parsing an object at line 1 column 46"},
      {R"({"name":"n","url":"u","auth_type":{5:null}})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 36"},
      {R"({"name":"n","url":"u","auth_type":{}})", "expected value at line 1 column 36"},
      {R"({"name":"n","url":"u","auth_type":{"bogus":null}})",
       "unknown variant `bogus`, expected `api_key` or `none` at line 1 column 42"},
      {R"({"name":"n","url":"u","auth_type":{"none" null}})", "expected `:` at line 1 column 43"},
      {R"({"name":"n","url":"u"})", "missing field `auth_type` at line 1 column 22"},
  });
  // Three spellings are listed with "one of", while the two in the table above are joined by "or".
  // The hyphen alone makes the name unknown.
  EXPECT_EQ(failure_of<Holder<Direction>>(R"({"v":"pull-only"})"),
            "unknown variant `pull-only`, expected one of `bidirectional`, `pull_only`, "
            "`push_only` at line 1 column 16");
  // Spellings are matched with regard to case, so one capital letter is enough to fail.
  EXPECT_EQ(failure_of<Holder<Direction>>(R"({"v":"Pull_only"})"),
            "unknown variant `Pull_only`, expected one of `bidirectional`, `pull_only`, "
            "`push_only` at line 1 column 16");
}

// Each width is tried at its limits and one step beyond. The wording depends on how the number
// arrives: integers that fit 64 bits fail as "invalid value", larger ones arrive as floating point
// and fail as "invalid type".
TEST(JsonRecordReaderTest, IntegersAreCheckedAgainstTheirWidth) {
  // 18446744073709551615 is the largest u64, and one more no longer fits an integer kind. "-0"
  // must be read, so it may not arrive as a signed number, which an unsigned target refuses.
  expect_cases<Holder<std::uint64_t>>({
      {R"({"v":18446744073709551615})", "(read)"},
      {R"({"v":-0})", "(read)"},
      {R"({"v":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 25"},
      {R"({"v":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {R"({"v":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 8"},
      {R"({"v":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 8"},
      {R"({"v":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 8"},
      {R"({"v":true})", "invalid type: boolean `true`, expected u64 at line 1 column 9"},
      {R"({"v":null})", "invalid type: null, expected u64 at line 1 column 9"},
  });
  // The two sides differ. 9223372036854775808 still fits an unsigned 64-bit integer, so it is an
  // integer out of range; -9223372036854775809 fits neither kind and is described as floating
  // point.
  expect_cases<Holder<std::int64_t>>({
      {R"({"v":9223372036854775807})", "(read)"},
      {R"({"v":-9223372036854775808})", "(read)"},
      {R"({"v":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {R"({"v":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 25"},
      {R"({"v":100.0})", "invalid type: floating point `100.0`, expected i64 at line 1 column 10"},
      {R"({"v":312.5})", "invalid type: floating point `312.5`, expected i64 at line 1 column 10"},
  });
  // Here both neighbours of the range, 256 and -1, are ordinary integers, so both are "invalid
  // value".
  expect_cases<Holder<std::uint8_t>>({
      {R"({"v":255})", "(read)"},
      {R"({"v":256})", "invalid value: integer `256`, expected u8 at line 1 column 8"},
      {R"({"v":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 7"},
  });
  // Both limits of a signed type narrower than 64 bits: the negative one is checked in the signed
  // branch of read_integer, the positive one in the unsigned branch.
  expect_cases<Holder<std::int32_t>>({
      {R"({"v":-2147483648})", "(read)"},
      {R"({"v":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 "
       "column 16"},
      {R"({"v":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 "
       "column 15"},
  });
  // The tables only show that a limit is accepted; these two checks show that the value also
  // arrives unchanged.
  EXPECT_EQ(from_json_bytes<Holder<std::int64_t>>(R"({"v":-9223372036854775808})")->v,
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(from_json_bytes<Holder<std::uint8_t>>(R"({"v":255})")->v, 255);
}

// There is no conversion between JSON types: 1 and "true" are not booleans, and a number is not a
// string. The one relaxation is that a floating-point member takes integers.
TEST(JsonRecordReaderTest, OtherScalarsCheckTheirJsonType) {
  expect_cases<Holder<bool>>({
      {R"({"v":false})", "(read)"},
      {R"({"v":1})", "invalid type: integer `1`, expected a boolean at line 1 column 6"},
      {R"({"v":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 11"},
  });
  expect_cases<Holder<double>>({
      {R"({"v":1})", "(read)"},
      {R"({"v":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 8"},
  });
  // -2 arrives as a signed integer and is converted. 0.25 in the next check has an exact binary
  // form, so comparing with EXPECT_EQ is sound.
  EXPECT_EQ(from_json_bytes<Holder<double>>(R"({"v":-2})")->v, -2.0);
  EXPECT_EQ(from_json_bytes<Holder<double>>(R"({"v":0.25})")->v, 0.25);
  expect_cases<Holder<std::string>>({
      {R"({"v":"a\"b\\c\n"})", "(read)"},
      {R"({"v":5})", "invalid type: integer `5`, expected a string at line 1 column 6"},
  });
  // The literal is raw, so the backslashes are JSON escapes for the reader to decode; the expected
  // text holds the decoded characters.
  EXPECT_EQ(from_json_bytes<Holder<std::string>>(R"({"v":"a\"b\\c\n\u00e9"})")->v, "a\"b\\c\né");
  EXPECT_EQ(failure_of<Holder<std::uint64_t>>(R"({"v":"a\"b\\c\n\u0001"})"),
            R"(invalid type: string "a\"b\\c\n\u{1}", expected u64 at line 1 column 22)");
}

// Times with an offset are converted to UTC on reading: 10:00 at +02:00 comes back as 08:00Z.
TEST(JsonRecordReaderTest, DateTimesAreRfc3339Strings) {
  const auto read = from_json_bytes<Holder<DateTime>>(R"({"v":"2026-05-01T10:00:00+02:00"})");
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(format_rfc3339(read->v), "2026-05-01T08:00:00Z");
  // A string that is no date and time fails with the date parser's message, located at the closing
  // quote. A date alone counts as input that ends too early. Only a value that is not a string
  // gets the type failure.
  expect_cases<Holder<DateTime>>({
      {R"({"v":"yesterday"})", "input contains invalid characters at line 1 column 16"},
      {R"({"v":"2026-05-01"})", "premature end of input at line 1 column 17"},
      {R"({"v":5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 "
       "column 6"},
  });
}

// Checks the containers: maps, lists, free JSON values and lists of records.
TEST(JsonRecordReaderTest, ListsMapsAndFreeValues) {
  using Map = std::map<std::string, std::int64_t>;
  // The repeated key "b" ends up as 3, the later value. The same repetition in a record would be a
  // failure.
  EXPECT_EQ(from_json_bytes<Holder<Map>>(R"({"v":{"b":1,"a":2,"b":3}})")->v,
            (Map{{"a", 2}, {"b", 3}}));
  expect_cases<Holder<Map>>({
      {R"({"v":[]})", "invalid type: sequence, expected a map at line 1 column 5"},
      {R"({"v":null})", "invalid type: null, expected a map at line 1 column 9"},
      {R"({"v":{"a":"1"}})", "invalid type: string \"1\", expected i64 at line 1 column 13"},
  });
  // An empty object is not taken for an empty list, although both hold nothing.
  expect_cases<Holder<std::vector<std::string>>>({
      {R"({"v":{}})", "invalid type: map, expected a sequence at line 1 column 5"},
      {R"({"v":[]})", "(read)"},
  });
  // Mixes the kinds a free value can hold. Writing it out again must give the same text, so -2 has
  // to stay an integer and 1.5 a fraction.
  const auto value = from_json_bytes<Holder<JsonValue>>(R"({"v":{"z":[1,-2,1.5,"x",null]}})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_json_compact(value->v), R"({"z":[1,-2,1.5,"x",null]})");
  // Null is a value of its own for this type, where a string, number or list member would refuse
  // it.
  EXPECT_TRUE(from_json_bytes<Holder<JsonValue>>(R"({"v":null})")->v.is_null());
  using Entries = std::vector<PlatformEntry>;
  // Each element chooses its form by its first byte, so one list may mix array and object records.
  // The middle member is null in one and absent in the other, and both come out empty.
  EXPECT_EQ(from_json_bytes<Entries>(R"([["a",null,"1"],{"file":"b","sha256":"2"}])").value(),
            (Entries{{"a", {}, "1"}, {"b", {}, "2"}}));
  // The failing record is the second element; column 28 is its closing brace, not the end of the
  // list.
  EXPECT_EQ(failure_of<Entries>(R"([["a",null,"1"],{"file":"b"}])"),
            "missing field `sha256` at line 1 column 28");
}

// Containers share one depth count whichever function reads them. 127 levels are read and the
// 128th fails.
TEST(JsonRecordReaderTest, NestingLimitCountsRecordsListsAndValues) {
  // The record is one level, its free value the other 126.
  std::string inner_ok, inner_deep;
  for (int i = 0; i < 126; ++i) inner_ok += "[";
  for (int i = 0; i < 126; ++i) inner_ok += "]";
  // Left without closing brackets, since the reader must give up before it would need them.
  for (int i = 0; i < 127; ++i) inner_deep += "[";
  EXPECT_EQ(failure_of<Holder<JsonValue>>(R"({"v":)" + inner_ok + "}"), "(read)");
  // The first five bytes are the record's brace, its key and the colon, so the 127th bracket is
  // byte 132. It opens level 128, and the failure points at it.
  EXPECT_EQ(failure_of<Holder<JsonValue>>(R"({"v":)" + inner_deep),
            "recursion limit exceeded at line 1 column 132");
}

// One record combines the member kinds, so that a mistake in one branch that disturbs its
// neighbours shows up as well.
TEST(JsonRecordReaderTest, ARecordWithEveryMemberKindReads) {
  // The unknown member comes first and must be skipped without upsetting what follows. The
  // enumeration uses its object form and the nested record its array form; `note` is null.
  const std::string text = R"({
    "unknown": {"deep": [1, {"x": null}]},
    "text": "t\u00e9", "flag": true, "small": 7, "medium": 65535, "signed32": -5,
    "count": 18446744073709551615, "offset": -9, "ratio": 0.5, "note": null,
    "tags": ["a", "b"], "weights": {"w": -1}, "at": "2024-05-01T12:00:00.120Z",
    "extra": {"k": [true]}, "direction": {"pull_only": null},
    "propagation": [false, true], "hidden": 3
  })";
  const auto read = from_json_bytes<Everything>(text);
  // The message is printed on failure because the text has many members and the position tells
  // which one was refused.
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // `note` is not assigned below: null in the text must leave it as it is in a new record.
  Everything expected;
  expected.text = "té";
  expected.flag = true;
  expected.small = 7;
  expected.medium = 65535;
  expected.signed32 = -5;
  // The suffix is needed because this value exceeds the largest signed 64-bit integer.
  expected.count = 18446744073709551615u;
  expected.offset = -9;
  expected.ratio = 0.5;
  expected.tags = {"a", "b"};
  expected.weights = {{"w", -1}};
  // Seconds since 1970 for 12:00:00 UTC on that day, then the fraction in nanoseconds: .120 s is
  // 120,000,000.
  expected.at = DateTime{1714564800, 120'000'000};
  expected.extra = JsonValue::parse(R"({"k":[true]})");
  expected.direction = Direction::kPullOnly;
  expected.propagation = {false, true};
  expected.hidden = 3;
  // Compares whole records, so a value stored in the wrong member fails as well.
  EXPECT_EQ(*read, expected);
}

}  // namespace
}  // namespace zelkon::model

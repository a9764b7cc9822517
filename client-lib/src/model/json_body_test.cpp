// Tests of reading local API request bodies: content type, size, member paths, rejections.
#include "model/json_body.h"

#include <gtest/gtest.h>

#include <string>

#include "model/json_test_records.h"

namespace zelkon::model {
namespace {

using json_test::Copy;
using json_test::CreateConnection;
using json_test::Dismiss;
using json_test::UpdateRelationship;

// Checks how request bodies are accepted or refused, through read_json_body and its checks.
// Content types and sizes are tested at their limits. Tables of bodies then run through
// expect_bodies for four record types, which pins the status, the member path, the wording and the
// column of each failure. The last tests cover free-form values and the full answer text for the
// different rejections.
constexpr std::string_view kJson = "application/json";

TEST(JsonBodyTest, AcceptsOnlyJsonContentTypes) {
  // The refused entries include near misses: a suffix without '+', a missing type or subtype, a
  // parameter without '=', an unclosed quote, and bytes outside printable ASCII.
  const std::pair<std::string, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"APPLICATION/JSON", true},
      {"Application/Json ; Charset=UTF-8", true},
      {"application/merge-patch+json", true},
      {"application/vnd.api+JSON", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/xml", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"json", false},
      {"", false},
      {"application/json; charset", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json\x01", false},
      {"application/json; name=\xc3\xa9", false},
      {"application /json", false},
  };
  for (const auto& [content_type, accepted] : cases) {
    EXPECT_EQ(is_json_content_type(content_type), accepted) << content_type;
  }
  // The body would fit the record, so the refusal can come from the content type alone.
  const auto rejected = read_json_body<Dismiss>("text/plain", R"({"path":"/a"})");
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().kind, BodyRejection::Kind::kWrongContentType);
  EXPECT_EQ(rejected.error().status(), 415);
  EXPECT_EQ(rejected.error().body_text(), "Expected request with `Content-Type: application/json`");
}

TEST(JsonBodyTest, BodiesUpToTwoMebibytesAreRead) {
  // The two quotes count toward the limit: 2,097,150 letters plus 2 make exactly 2,097,152 bytes,
  // the largest size accepted.
  std::string body = "\"" + std::string(kMaxJsonBodyBytes - 2, 'a') + "\"";
  ASSERT_EQ(body.size(), 2'097'152u);
  const auto read = read_json_body_value(kJson, body);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->get_ref<const std::string&>().size(), kMaxJsonBodyBytes - 2);

  // Inserted after the opening quote, so the text stays valid JSON and is just one byte too long.
  body.insert(1, "a");
  const auto too_large = read_json_body_value(kJson, body);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().status(), 413);
  EXPECT_EQ(too_large.error().body_text(),
            "Failed to buffer the request body: length limit exceeded");
}

// One body with its expected outcome. The message is compared with the rejection's detail, so it
// includes the path and position but not the fixed opening text of the answer.
struct BodyCase {
  std::string body;
  int status;  // 0 when the body must be read
  std::string message;
};

// Reads each body as T with a valid content type, so outcomes depend on the body. A case that is
// wrongly accepted ends the helper and skips the rest of its table.
template <class T>
void expect_bodies(std::initializer_list<BodyCase> cases) {
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.body);
    const auto result = read_json_body<T>(kJson, c.body);
    if (c.status == 0) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // result that holds a record.
      EXPECT_TRUE(result.has_value()) << result.error().body_text();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status(), c.status);
    EXPECT_EQ(result.error().detail, c.message);
  }
}

TEST(JsonBodyTest, FailuresArePrefixedWithTheMemberPath) {
  // A path names the element being read, or the list when the failure lies between elements. After
  // "a" a missing comma or a trailing one gives `paths`, while a '}' where the second element
  // should start gives `paths[1]`. A record written as a list has index steps instead of names,
  // hence `[1]`.
  expect_bodies<Copy>({
      {R"({"paths":["a","b",5],"destination":"/d"})", 422,
       "paths[2]: invalid type: integer `5`, expected a string at line 1 column 19"},
      {R"([["a"],5])", 422, "[1]: invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"paths":["a" "b"]})", 400, "paths: expected `,` or `]` at line 1 column 15"},
      {R"({"paths":["a",]})", 400, "paths: trailing comma at line 1 column 15"},
      {R"({"paths":["a",})", 400, "paths[1]: expected value at line 1 column 15"},
      {R"({"paths":[], "destination" 5})", 400, "expected `:` at line 1 column 28"},
  });
  expect_bodies<Dismiss>({
      {R"({"path": "/a", "path": "/b"})", 422, "duplicate field `path` at line 1 column 21"},
      {"", 400, "EOF while parsing a value at line 1 column 0"},
      {R"({"path": "/a", "extra": {"deep": [1, 2]}})", 0, ""},
      {R"({"path": "/a", "extra": [1,})", 400, "extra: expected value at line 1 column 28"},
      {R"({"path":"/a","ex\u0074ra":[1,})", 400, "extra: expected value at line 1 column 30"},
      {"[]", 422,
       "invalid length 0, expected struct DismissRequest with 1 element at line 1 "
       "column 2"},
      {R"(["/a","/b"])", 400, "trailing characters at line 1 column 7"},
      {R"({"path":"/a"} {})", 400, "trailing characters at line 1 column 15"},
      {R"({"path":null})", 422, "path: invalid type: null, expected a string at line 1 column 12"},
      {R"("/a")", 422,
       "invalid type: string \"/a\", expected struct DismissRequest at line 1 "
       "column 4"},
  });
  // Nested records add their own step to the path. A wrong value is reported at the member itself,
  // but a missing one at the enclosing record, with the column of its closing brace: 46 here. A
  // null direction counts as absent and is accepted.
  expect_bodies<UpdateRelationship>({
      {R"({"delete_propagation":{"local_to_remote":1}})", 422,
       "delete_propagation.local_to_remote: invalid type: integer `1`, expected a boolean at line "
       "1 column 42"},
      {R"({"delete_propagation":{"local_to_remote":true}})", 422,
       "delete_propagation: missing field `remote_to_local` at line 1 column 46"},
      {R"({"delete_propagation":[true]})", 422,
       "delete_propagation: invalid length 1, expected struct DeletePropagation with 2 elements "
       "at line 1 column 28"},
      {R"({"delete_propagation":[true,false,true]})", 400,
       "delete_propagation: trailing characters at line 1 column 35"},
      {R"({"direction": null})", 0, ""},
      {R"({"direction": "pull-only"})", 422,
       "direction: unknown variant `pull-only`, expected one of `bidirectional`, `pull_only`, "
       "`push_only` at line 1 column 25"},
  });
  // A null auth_type is answered as a syntax failure with 400, not as a type mismatch. The object
  // form holds exactly one variant, so a comma after the first is also a syntax failure. The list
  // form cannot leave out trailing members: the two nulls must be written, and three elements are
  // refused.
  expect_bodies<CreateConnection>({
      {R"({"auth_type": null})", 400, "auth_type: expected value at line 1 column 15"},
      {R"({"name":"n","url":"u","auth_type":{"none":5}})", 422,
       "auth_type.none: invalid type: integer `5`, expected unit at line 1 column 43"},
      {R"({"name":"n","url":"u","auth_type":{"none":null,"x":null}})", 400,
       "auth_type: expected value at line 1 column 46"},
      {R"({"name":"n","url":"u","auth_type":{"nope":null}})", 422,
       "auth_type: unknown variant `nope`, expected `api_key` or `none` at line 1 column 41"},
      {R"({"name":"n"})", 422, "missing field `url` at line 1 column 12"},
      {R"({"name":"n","url":"u"})", 422, "missing field `auth_type` at line 1 column 22"},
      {R"(["n","u","none",null,null])", 0, ""},
      {R"(["n","u","none"])", 422,
       "invalid length 3, expected struct CreateConnectionRequest with 5 elements at line 1 "
       "column 16"},
  });
}

TEST(JsonBodyTest, FreeValuesTrackPathsThroughEscapedKeysAtEveryDepth) {
  const auto result = read_json_body_value(kJson, R"({"a\u0041":{"b\u0042":[1,}}})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status(), 400);
  EXPECT_EQ(result.error().detail, "aA.bB[1]: expected value at line 1 column 26");
  using Kind = PathStep::Kind;
  // Compares the steps themselves, since two different paths could print as the same text, such as
  // a key that contains a dot.
  EXPECT_EQ(result.error().path,
            (MemberPath{{{Kind::kKey, "aA", 0}, {Kind::kKey, "bB", 0}, {Kind::kIndex, "", 1}}}));
  const auto ok = read_json_body_value("application/merge-patch+json", R"({"b":1,"a":[]})");
  ASSERT_TRUE(ok.has_value());
  // The body lists "b" first; the dump has "a" first because a JsonValue keeps its keys sorted.
  EXPECT_EQ(ok->dump(), R"({"a":[],"b":1})");
}

TEST(JsonBodyTest, EachRejectionHasItsStatusAndText) {
  // An empty body and an empty object fall on different sides: the first is no JSON at all and
  // answers 400, the second is valid JSON without its required member and answers 422.
  const auto malformed = read_json_body<Dismiss>(kJson, "");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().kind, BodyRejection::Kind::kMalformedJson);
  EXPECT_EQ(
      malformed.error().body_text(),
      "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0");
  const auto mismatch = read_json_body<Dismiss>(kJson, "{}");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, BodyRejection::Kind::kRecordMismatch);
  EXPECT_EQ(mismatch.error().body_text(),
            "Failed to deserialize the JSON body into the target type: missing field `path` at "
            "line 1 column 2");
  // Built directly because read_json_body never produces this kind: it gets a body that has
  // already been received.
  const BodyRejection unreadable = BodyRejection::unreadable("connection reset");
  EXPECT_EQ(unreadable.status(), 400);
  EXPECT_EQ(unreadable.body_text(), "Failed to buffer the request body: connection reset");
}

}  // namespace
}  // namespace zelkon::model

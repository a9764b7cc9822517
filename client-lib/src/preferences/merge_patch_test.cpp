// Tests of the JSON merge patch, with the examples of RFC 7396.
#include "preferences/merge_patch.h"

#include <gtest/gtest.h>

namespace zelkon::preferences {
namespace {

using model::JsonValue;

// Both sides are parsed and compared as values, so spacing and member order in the strings do not
// matter. Two cases are easy to misread. With target {"e":null} the null survives, because only a
// null in the patch removes a member. With target [1,2] the array first becomes an empty object,
// so erasing "c" finds nothing and only "a" is set.
TEST(JsonMergePatch, Rfc7396Examples) {
  struct Case {
    const char* target;
    const char* patch;
    const char* result;
  } cases[] = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
      {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
      {R"({"a":"foo"})", "null", "null"},
      {R"({"a":"foo"})", R"("bar")", R"("bar")"},
      {R"({"e":null})", R"({"a":1})", R"({"a":1,"e":null})"},
      {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
      {"{}", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " + " + c.patch);
    JsonValue target = JsonValue::parse(c.target);
    json_merge_patch(target, JsonValue::parse(c.patch));
    EXPECT_EQ(target, JsonValue::parse(c.result));
  }
}

TEST(JsonMergePatch, ArraysAreReplacedWholeNeverMerged) {
  JsonValue target = JsonValue::parse(R"({"file_browser":{"tabs":[{"id":"t1"},{"id":"t2"}]}})");
  // The patch's "tabs" is an array, so it is moved over the old one and both t1 and t2 vanish.
  // Merging by element would instead give {"id":"t1","name":"x"} followed by t2.
  json_merge_patch(target, JsonValue::parse(R"({"file_browser":{"tabs":[{"name":"x"}]}})"));
  EXPECT_EQ(target, JsonValue::parse(R"({"file_browser":{"tabs":[{"name":"x"}]}})"));
}

}  // namespace
}  // namespace zelkon::preferences

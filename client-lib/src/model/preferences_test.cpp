// Tests of the preference records: preferences.yaml, the merged JSON value of a PATCH and
// the compact answer.
#include "model/preferences.h"

#include <gtest/gtest.h>

#include "model/record_testing.h"

namespace zelkon::model {
namespace {

using testing::json_value_failure;
using testing::yaml_failure;

constexpr std::string_view kDefaultAnswer =
    R"({"file_browser":{"open_default":null,"show_hidden":false,"tabs":[],)"
    R"("active_tab_id":null,"tab_counter":0}})";

UserPreferences with_tab(FileBrowserTab tab) {
  UserPreferences p;
  p.file_browser.tabs.push_back(std::move(tab));
  return p;
}

UserPreferences with_counter(std::int64_t counter) {
  UserPreferences p;
  p.file_browser.tab_counter = counter;
  return p;
}

struct ReadCase {
  std::string_view text;
  std::string_view failure;  // "ok" when it reads as `expected`
  UserPreferences expected{};
};

TEST(PreferencesYaml, Reading) {
  const ReadCase cases[] = {
      {"# only comments\n", "EOF while parsing a value"},
      {"file_browser:\n", "ok"},
      {"{}\n", "ok"},
      {"file_browser:\n  tabs:\n", "ok"},
      {"file_browser: null\n",
       "file_browser: invalid type: unit value, expected struct FileBrowserPrefs"},
      {"file_browser:\n  tabs: ~\n",
       "file_browser.tabs: invalid type: unit value, expected a sequence"},
      {"- file_browser\n", "invalid type: sequence, expected struct UserPreferences"},
      {"file_browser:\n  tabs:\n    - name: x\n", "file_browser.tabs[0]: missing field `id`"},
      {"file_browser:\n  tabs:\n    -\n", "file_browser.tabs[0]: missing field `id`"},
      {"file_browser:\n  tabs:\n    - [a, b]\n",
       "file_browser.tabs[0]: invalid type: sequence, expected struct FileBrowserTab"},
      {"file_browser:\n  tabs:\n    - id: tab-1\n", "ok", with_tab({.id = "tab-1"})},
      {"file_browser:\n  tabs:\n    - id: null\n", "ok", with_tab({.id = "null"})},
      {"file_browser:\n  tabs:\n    - id:\n", "ok", with_tab({.id = ""})},
      {"file_browser:\n  tabs:\n    - id: t\n      name: 42\n      path: ''\n      view_mode: ~\n",
       "ok", with_tab({.id = "t", .name = "42", .path = ""})},
      {"file_browser:\n  tabs:\n    - id: t\n      page_size: 0x40\n      preview_height: -0b11\n",
       "ok", with_tab({.id = "t", .page_size = 64, .preview_height = -3})},
      {"file_browser:\n  tabs:\n    - id: t\n      page_size: '100'\n",
       "file_browser.tabs[0].page_size: invalid type: string \"100\", expected i64"},
      {"file_browser:\n  show_hidden: 'true'\n",
       "file_browser.show_hidden: invalid type: string \"true\", expected a boolean"},
      {"file_browser:\n  show_hidden: true\n  show_hidden: false\n",
       "file_browser: duplicate field `show_hidden`"},
      {"file_browser:\n  tab_counter: 9223372036854775807\n", "ok",
       with_counter(9223372036854775807)},
      {"file_browser:\n  tab_counter: -9223372036854775808\n", "ok", with_counter(INT64_MIN)},
      {"file_browser:\n  tab_counter: 9223372036854775808\n",
       "file_browser.tab_counter: invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(yaml_failure<UserPreferences>(c.text), c.failure);
    if (c.failure == "ok") {
      EXPECT_EQ(from_yaml<UserPreferences>(c.text), c.expected);
    }
  }
  // A decimal with a leading zero is text, which an integer member refuses.
  EXPECT_TRUE(yaml_failure<UserPreferences>("file_browser:\n  tab_counter: 0100\n")
                  .starts_with("file_browser.tab_counter: invalid type: "));
}

UserPreferences tricky_preferences() {
  UserPreferences p;
  FileBrowserPrefs& fb = p.file_browser;
  fb.open_default = "remote";
  fb.show_hidden = true;
  fb.active_tab_id = "tab-9";  // names no tab: kept as given
  fb.tab_counter = -5;
  for (const std::string text : {"null", "Null", "~", "true", "False", "12", "0x1F", "1.5", "",
                                 "a\nb", "x: y", "- z", "  indented", "#hash", "tab-1"}) {
    fb.tabs.push_back({.id = "tab-1",  // duplicate ids are kept
                       .name = text,
                       .path = "/" + text,
                       .view_mode = text,
                       .page_size = INT64_MIN,
                       .preview_height = 0,
                       .relationship_id = text,
                       .relationship_name = std::nullopt});
  }
  fb.tabs.push_back({.id = "only-id"});
  return p;
}

TEST(PreferencesYaml, Writing) {
  const std::string text = to_yaml(UserPreferences{});
  for (const std::string_view line :
       {"file_browser:\n", "open_default: null\n", "show_hidden: false\n", "tabs: []\n",
        "active_tab_id: null\n", "tab_counter: 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  // A tab holding only its id is written with its seven other members as null.
  const std::string one_tab = to_yaml(with_tab({.id = "t"}));
  std::size_t nulls = 0;
  for (std::size_t at = 0; (at = one_tab.find(": null\n", at)) != std::string::npos; ++at) ++nulls;
  EXPECT_EQ(nulls, 7u + 2u) << one_tab;  // and open_default, active_tab_id

  const UserPreferences p = tricky_preferences();
  const auto read = from_yaml<UserPreferences>(to_yaml(p));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, p);
}

TEST(PreferencesJson, DefaultAnswerAndRoundTrips) {
  EXPECT_EQ(to_json_compact(UserPreferences{}), kDefaultAnswer);
  const UserPreferences p = tricky_preferences();
  EXPECT_EQ(from_json_bytes<UserPreferences>(to_json_compact(p)), p);
  EXPECT_EQ(from_json_value<UserPreferences>(to_json_value(p)), p);
  // The value form holds every member, none as null, object keys sorted.
  EXPECT_EQ(to_json_value(UserPreferences{}).dump(),
            R"({"file_browser":{"active_tab_id":null,"open_default":null,"show_hidden":false,)"
            R"("tab_counter":0,"tabs":[]}})");
}

// Reading the merged value of a PATCH.
TEST(PreferencesJson, ReadingTheMergedValue) {
  const ReadCase cases[] = {
      {R"([])", "ok"},
      {R"({"file_browser":[]})", "ok"},
      {R"({"file_browser":{"tabs":[{"id":"t","preview_height":312.5}]}})",
       "invalid type: floating point `312.5`, expected i64"},
      {R"({"file_browser":{"tabs":[{"id":"t","page_size":100.0}]}})",
       "invalid type: floating point `100.0`, expected i64"},
      {R"({"file_browser":{"tabs":[{"id":"t","page_size":1e2}]}})",
       "invalid type: floating point `100.0`, expected i64"},
      {R"({"file_browser":{"tabs":[{"id":"t","colour":"red"}],"extra":1},"more":[1]})", "ok",
       with_tab({.id = "t"})},
      {R"({"file_browser":{"tabs":[["tab-1","Name"]]}})", "ok",
       with_tab({.id = "tab-1", .name = "Name"})},
      {R"({"file_browser":{"tabs":[[]]}})",
       "invalid length 0, expected struct FileBrowserTab with 8 elements"},
      {R"({"file_browser":{"tabs":[{"name":"x"}]}})", "missing field `id`"},
      {R"({"file_browser":[null,false,[],null,0,1]})",
       "invalid length 6, expected fewer elements in array"},
      {R"({"file_browser":{"tab_counter":9223372036854775807}})", "ok",
       with_counter(9223372036854775807)},
      {R"({"file_browser":{"tab_counter":-9223372036854775808}})", "ok", with_counter(INT64_MIN)},
      {R"({"file_browser":{"tab_counter":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"file_browser":{"show_hidden":"true"}})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"file_browser":{"show_hidden":null}})", "invalid type: null, expected a boolean"},
      {R"({"file_browser":{"tabs":null}})", "invalid type: null, expected a sequence"},
      {R"({"file_browser":null})", "invalid type: null, expected struct FileBrowserPrefs"},
      {R"("text")", "invalid type: string \"text\", expected struct UserPreferences"},
      {R"({"file_browser":{"tabs":[{"id":"a"},{"id":"a"}],"active_tab_id":"zz"}})", "ok",
       [] {
         UserPreferences p;
         p.file_browser.tabs = {{.id = "a"}, {.id = "a"}};
         p.file_browser.active_tab_id = "zz";
         return p;
       }()},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_value_failure<UserPreferences>(c.text), c.failure);
    if (c.failure == "ok") {
      const auto value = json_value_from_bytes(c.text);
      EXPECT_EQ(from_json_value<UserPreferences>(*value), c.expected);
    }
  }
}

}  // namespace
}  // namespace zelkon::model

// Tests of the query-string reader, the path-capture reader and lossy UTF-8 decoding.
#include "model/queries.h"

#include <gtest/gtest.h>

namespace zelkon::model {
namespace {

// In rows with a rejection, the loop never looks at limit and offset, so those rows may leave them
// as {}.
struct PageCase {
  std::string_view query;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::string_view rejection;  // body text; empty when the query reads
};

// Keys are percent-decoded before they are matched, so "l%69mit=7" sets limit, but case counts and
// "LIMIT=5" is skipped as unknown. An escaped plus is a sign, which needs a digit after it. The
// offset ending in 616 is one above UINT64_MAX. A repeated key is refused before its second value
// is parsed, so "limit=1&limit=x" reports the duplicate and not the bad digit.
TEST(ReadQuery, PageQuery) {
  const PageCase cases[] = {
      {"limit=10&offset=20", 10, 20, ""},
      {"offset=20", std::nullopt, 20, ""},
      {"", std::nullopt, std::nullopt, ""},
      {"&&limit=3&", 3, std::nullopt, ""},
      {"limit=%2B5", 5, std::nullopt, ""},
      {"limit=+5", std::nullopt, std::nullopt,  // "+" is a space before the number is read
       "Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=18446744073709551615", UINT64_MAX, std::nullopt, ""},
      {"LIMIT=5&foo=bar", std::nullopt, std::nullopt, ""},
      {"limit=abc",
       {},
       {},
       "Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=-1",
       {},
       {},
       "Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=%2B",
       {},
       {},
       "Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=",
       {},
       {},
       "Failed to deserialize query string: limit: cannot parse integer from empty string"},
      {"limit",
       {},
       {},
       "Failed to deserialize query string: limit: cannot parse integer from empty string"},
      {"offset=18446744073709551616",
       {},
       {},
       "Failed to deserialize query string: offset: number too large to fit in target type"},
      {"limit=1&limit=2", {}, {}, "Failed to deserialize query string: duplicate field `limit`"},
      {"limit=1&limit=x", {}, {}, "Failed to deserialize query string: duplicate field `limit`"},
      {"l%69mit=7", 7, std::nullopt, ""},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.query);
    const auto read = read_query<PageQuery>(c.query);
    if (c.rejection.empty()) {
      // ASSERT leaves the test here on a refusal, because the lines below need a value. error() is
      // evaluated only if the assertion fails.
      ASSERT_TRUE(read.has_value()) << read.error().body_text();
      EXPECT_EQ(read->limit, c.limit);
      EXPECT_EQ(read->offset, c.offset);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().body_text(), c.rejection);
      EXPECT_EQ(read.error().status(), 400);
    }
  }
}

// A key without a value reads as empty text, while an absent key leaves the member empty. Only the
// first "=" splits key from value. Malformed escapes such as "%zz" stay as typed, but "%FF"
// decodes to an ill-formed byte and becomes U+FFFD.
TEST(ReadQuery, TextMembersAreFormDecoded) {
  const struct {
    std::string_view query;
    std::optional<std::string> path;
  } cases[] = {
      {"path=a+b", "a b"},
      {"path=a%2Bb", "a+b"},
      {"path=", ""},
      {"path", ""},
      {"other=1", std::nullopt},
      {"path=%zz%4", "%zz%4"},
      {"path=%2Fdocs%2F%C3%A9", "/docs/\xC3\xA9"},
      {"path=%FF", "\xEF\xBF\xBD"},
      {"path=a=b", "a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto read = read_query<PathQuery>(c.query);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->path, c.path);
  }
  // message is the bare reason, without the prefix body_text() shows in the page cases.
  EXPECT_EQ(read_query<PathQuery>("path=a&path=b").error().message, "duplicate field `path`");
}

// "Local" keeps its capital: the value is neither case-folded nor refused.
TEST(ReadQuery, SourceIsKeptExactly) {
  EXPECT_EQ(read_query<SourceQuery>("source=remote")->source, "remote");
  EXPECT_EQ(read_query<SourceQuery>("source=Local")->source, "Local");
  EXPECT_EQ(read_query<SourceQuery>("")->source, std::nullopt);
}

TEST(ReadPathParams, CapturesAndRefusals) {
  using Captures = std::vector<std::pair<std::string, std::string>>;
  const auto read = [](const Captures& captures) { return read_path_params(captures); };

  EXPECT_EQ(read({{"relationship_id", "r1"}}), (BrowseParams{"r1", std::nullopt}));
  EXPECT_EQ(read({{"relationship_id", "r1"}, {"path", "deleted/x"}}),
            (BrowseParams{"r1", "deleted/x"}));
  // Captures are matched by name, so their order does not matter and "other" is ignored.
  EXPECT_EQ(read({{"path", "a"}, {"other", "z"}, {"relationship_id", "r1"}}),
            (BrowseParams{"r1", "a"}));

  // Ill-formed UTF-8 in a capture is refused, not replaced by U+FFFD as in a query value.
  const struct {
    Captures captures;
    std::string_view body;
  } refusals[] = {
      {{{"relationship_id", "r1"}, {"path", "a\xFF"}}, "Invalid URL: Invalid UTF-8 in `path`"},
      {{{"relationship_id", "\xC0\xAF"}}, "Invalid URL: Invalid UTF-8 in `relationship_id`"},
      {{{"path", "a"}}, "missing field `relationship_id`"},
      {{{"relationship_id", "a"}, {"relationship_id", "b"}}, "duplicate field `relationship_id`"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    const auto result = read(r.captures);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().body_text(), r.body);
    EXPECT_EQ(result.error().status(), 400);
  }
}

// A cut-off but so far valid sequence gives one U+FFFD, as E2 82 does. A byte that cannot continue
// the sequence starts a new subpart: ED allows only 80 to 9F next, so ED A0 80 gives three.
TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong lead bytes never start one
      {"\xE2\x82", "\xEF\xBF\xBD"},              // truncated at the end: one U+FFFD
      {"\xE2\x82z", "\xEF\xBF\xBDz"},            // truncated in the middle
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // No input here contains U+FFFD itself, so an unchanged output means well-formed input, and
    // the same rows check the validator.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace zelkon::model

// Tests of the relationship filter and its glob matcher.
#include "config/name_filter.h"

#include <gtest/gtest.h>

namespace zelkon::config {
namespace {

TEST(PathMatchesFilter, EmptyFiltersPassEveryName) {
  for (const auto& filter : {std::optional<std::string>{}, std::optional<std::string>{""},
                             std::optional<std::string>{" , "}}) {
    for (const char* name : {"a.txt", "", ".hidden", "x y"}) {
      EXPECT_TRUE(path_matches_filter(name, filter)) << name;
    }
  }
}

TEST(PathMatchesFilter, InclusionsAndExclusions) {
  struct Case {
    const char* filter;
    const char* name;
    bool passes;
  } cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "a.TXT", false},
      {"*.txt", "a.txt.bak", false},
      {"!*.tmp", "x.tmp", false},
      {"!*.tmp", "x.txt", true},
      {"*.txt, !secret*", "secret.txt", false},
      {"*.txt, !secret*", "notes.txt", true},
      {"*.txt, !secret*", "notes.md", false},
      {"!", "any name", true},
      {"!!*.tmp", "x.txt", false},  // a doubly negated exclusion excludes what is not .tmp
      {"!!*.tmp", "x.tmp", true},
      {"! *.log ", "a.log", false},  // the rest after "!" is trimmed again
      {"\u3000*.md\u00a0,,*.txt", "a.md", true},
      {"*.md, *.txt", "a.txt", true},
      {"*.{md,txt}", "a.txt", false},  // the comma cuts the braces into "*.{md" and "txt}"
      {"*.{md,txt}", "txt}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.name);
    EXPECT_EQ(path_matches_filter(c.name, std::string(c.filter)), c.passes);
  }
}

TEST(GlobMatches, PatternSyntax) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"?.txt", "a.txt", true},
      {"?.txt", ".txt", false},
      {"?", "/", false},
      {"??", "\xc3\xa9", true},  // one "?" per byte outside ASCII
      {"?", "\xc3\xa9", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"[", "[", true},  // an unclosed class is a literal
      {"{a,b}c", "bc", true},
      {"{a,b}c", "cc", false},
      {"{a,{b,c}d}", "cd", true},
      {"{", "{", true},
      {"x}", "x}", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\tb", "a\tb", true},
      {"a\\nb\\r\\b", "a\nb\r\b", true},
      {"\\q", "q", true},
      {"!*.tmp", "a.tmp", false},
      {"!*.tmp", "a.txt", true},
      {"!!a", "a", true},
      {"*.TXT", "a.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.name);
    EXPECT_EQ(glob_matches(c.pattern, c.name), c.matches);
  }
}

TEST(GlobMatches, ManyBracesStayBounded) {
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "{a,b}";
  // 2^40 alternatives would never finish; past the cap the braces read as literal text.
  EXPECT_FALSE(glob_matches(pattern, std::string(40, 'a')));
  EXPECT_TRUE(glob_matches("{a,b}{a,b}{a,b}", "bab"));
}

}  // namespace
}  // namespace zelkon::config

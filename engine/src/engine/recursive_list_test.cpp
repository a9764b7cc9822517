// Recursive listing: depth, pattern and limit options, walk order, B-tree directories and
// crafted cycles.
#include "engine/recursive_list.h"

#include <gtest/gtest.h>

#include "engine/directory_index.h"
#include "engine/directory_test_util.h"
#include "engine/store_file.h"

namespace zelkon::engine {
namespace {

using testing::bytes_of;
using testing::TreeTest;

// Runs recursive listings against a small tree and compares what comes back with expected paths in
// order. SetUp stores the same five files before each fixture test, each file holding its own path
// as content, and paths() reduces a listing to path strings so that whole results compare at once.
// Tests that need more, such as a large directory or a damaged index, add it on top of that tree.
// The glob matcher is tested apart, without a database.
class RecursiveListTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    // The order matters: the expected lists follow it, so /d/.meta, stored last, comes after
    // everything below /d/e.
    for (const char* p : {"/a", "/d/x.meta", "/d/e/y.txt", "/d/e/f/z.meta", "/d/.meta"}) {
      store(p);
    }
  }
  void store(std::string_view path) {
    auto r = store_file(engine(), RequestContext::system(), path, bytes_of(path), std::nullopt);
    ASSERT_TRUE(r) << r.error().display();
  }
  std::vector<std::string> paths(std::string_view dir, std::int32_t depth,
                                 std::optional<std::string> pattern = std::nullopt,
                                 std::optional<std::size_t> limit = std::nullopt) {
    auto r = list_directory_recursive(engine(), dir, depth, pattern, limit);
    // EXPECT, because a fatal assertion needs a function returning void; a failed listing is
    // reported here and gives an empty vector.
    EXPECT_TRUE(r) << r.error().display();
    std::vector<std::string> out;
    if (r) {
      for (const auto& e : *r) out.push_back(e.path);
    }
    return out;
  }
};

// Depth 1 enters /d but not /d/e, so y.txt is missing; depth 2 adds y.txt but not z.meta one level
// further down. The limit counts matches, not visited files: "*.meta" with limit 2 passes over
// y.txt and still returns two paths. A limit of 0 means no results, not no limit. "?.*" leaves out
// ".meta", since "?" takes the dot and the next character is "m".
TEST_F(RecursiveListTest, DepthPatternAndLimitTable) {
  using V = std::vector<std::string>;
  struct Case {
    const char* dir;
    std::int32_t depth;
    std::optional<std::string> pattern;
    std::optional<std::size_t> limit;
    V expected;
  } cases[] = {
      // Flat indexes keep their records in the order they were added.
      {"/", 0, {}, {}, V{"/a", "/d"}},  // directories listed, not entered
      {"/", -1, {}, {}, V{"/a", "/d/x.meta", "/d/e/y.txt", "/d/e/f/z.meta", "/d/.meta"}},
      {"/", 1, {}, {}, V{"/a", "/d/x.meta", "/d/.meta"}},
      {"/", 2, {}, {}, V{"/a", "/d/x.meta", "/d/e/y.txt", "/d/.meta"}},
      {"/", -2, {}, {}, V{"/a"}},  // other negative depths: own files only
      {"/", -1, "*.meta", {}, V{"/d/x.meta", "/d/e/f/z.meta", "/d/.meta"}},
      {"/", -1, "?.*", {}, V{"/d/x.meta", "/d/e/y.txt", "/d/e/f/z.meta"}},
      {"/", -1, {}, 0, V{}},
      {"/", -1, {}, 1, V{"/a"}},
      {"/", -1, "*.meta", 2, V{"/d/x.meta", "/d/e/f/z.meta"}},
      {"//d/", -1, {}, {}, V{"/d/x.meta", "/d/e/y.txt", "/d/e/f/z.meta", "/d/.meta"}},
      {"/d/e", 0, {}, {}, V{"/d/e/y.txt", "/d/e/f"}},
  };
  for (const auto& c : cases) {
    // The rows share one assertion, so the message has to say which row failed.
    EXPECT_EQ(paths(c.dir, c.depth, c.pattern, c.limit), c.expected)
        << c.dir << " depth " << c.depth << " pattern " << c.pattern.value_or("-");
  }
}

TEST_F(RecursiveListTest, EntriesCarryTheParentsRecords) {
  auto r = list_directory_recursive(engine(), "/", 0, std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  const ListingEntry& a = (*r)[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.entry_type, kChildFile);
  // The content is the path "/a", hence two bytes.
  EXPECT_EQ(a.total_size, 2u);
  EXPECT_EQ(a.hash.size(), 32u);
  EXPECT_FALSE(a.target);
  EXPECT_EQ((*r)[1].entry_type, kChildDirectory);
}

TEST_F(RecursiveListTest, MissingDirectoryOrFileIsNotFound) {
  // The last two exist but are files; they must fail just like a name that does not exist.
  for (const char* p : {"/nothing", "/a", "/d/x.meta"}) {
    auto r = list_directory_recursive(engine(), p, -1, std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().display(), std::string("Not found: ") + p);
  }
}

TEST_F(RecursiveListTest, LargeDirectoryListsInNameOrder) {
  // Stored from 299 down to 0, so a listing in insertion order would fail the sort check. The zero
  // padding makes text order agree with number order: n002 sorts before n010.
  for (int i = 299; i >= 0; --i) store(fmt::format("/big/n{:03}", i));  // past the flat limit
  auto listed = paths("/big", -1);
  ASSERT_EQ(listed.size(), 300u);
  EXPECT_EQ(listed.front(), "/big/n000");
  EXPECT_EQ(listed.back(), "/big/n299");
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
}

// A directory entry whose index names the entry itself: a walk without a bound would never
// end. The listing fails instead.
TEST_F(RecursiveListTest, CraftedCycleIsRefused) {
  const Bytes loop_key(32, 0xAB);
  ChildEntry self;
  self.entry_type = kChildDirectory;
  // The entry points at the key its own index is stored under below, which closes the loop.
  self.hash = loop_key;
  self.name = "loop";
  auto value = encode_child_entries({self}, 32);
  ASSERT_TRUE(value);
  ASSERT_TRUE(engine().store_entry(3, loop_key, *value, 0, 0));
  // Links the entry into the root, so that a walk from "/" gets to the loop.
  ASSERT_TRUE(update_ancestors(engine(), "/loop", self));
  auto r = list_directory_recursive(engine(), "/", -1, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::CorruptEntry);
  // Limited depth still lists.
  EXPECT_EQ(paths("/", 3).front(), "/a");
}

// A pattern must cover the whole name, so a trailing ".bak" fails. "*" may match nothing, as both
// stars do in "abc", while "?" needs exactly one character.
TEST(GlobMatch, Wildcards) {
  EXPECT_TRUE(glob_match("*.meta", ".meta"));
  EXPECT_TRUE(glob_match("*.meta", "x.meta"));
  EXPECT_FALSE(glob_match("*.meta", "x.meta.bak"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*b*c", "abc"));
  EXPECT_FALSE(glob_match("a?c", "ac"));
  EXPECT_TRUE(glob_match("[xy].txt", "y.txt"));
}

}  // namespace
}  // namespace zelkon::engine

// Remote path joining, traversal refusal, URL encoding, served content types and the rewrite
// of remote paths in relayed answers.
#include "api/routes/files_foundation.h"

#include <gtest/gtest.h>

#include "api/routes/file_routes.h"
#include "model/json.h"

namespace zelkon::api {
namespace {

// Pins down the text rules for paths, queries and content types, plus the rewriting of remote
// paths in JSON, by calling the functions directly on literal inputs. Nothing here needs a
// configuration, a server or a file on disk, and the tests share no state, so they can run in any
// order. Most are tables of accepted and refused inputs or of expected results, with the input
// printed when a row fails. The rows sit at the edges of each rule, so a changed expectation means
// changed behaviour for the routes.
TEST(JoinRemotePath, KeepsOneSlashBetweenRootAndPath) {
  struct Case {
    std::string root, path, joined;
  };
  for (const auto& c : std::vector<Case>{{"/photos", "a/b.jpg", "/photos/a/b.jpg"},
                                         {"/photos/", "/a", "/photos/a"},
                                         {"/photos", "", "/photos/"},
                                         {"/photos", "///", "/photos/"},
                                         {"/", "", "/"},
                                         {"", "x", "/x"},
                                         {"/", "/x", "/x"},
                                         {"photos", "a", "photos/a"},
                                         {"/photos", "é/ü", "/photos/é/ü"},
                                         // libcurl folds "/." away: the pieces are dropped
                                         // here, so a request path can only grow the root.
                                         {"/photos", "/.", "/photos/"},
                                         {"/photos", "././/.", "/photos/"},
                                         {"/photos", "a/./b/.", "/photos/a/b"},
                                         {"/photos", "a//b", "/photos/a/b"},
                                         {"/photos", ".hidden/..x", "/photos/.hidden/..x"}}) {
    EXPECT_EQ(join_remote_path(c.root, c.path), c.joined) << c.root << " + " << c.path;
  }
}

TEST(RefuseRoot, RefusesAPathThatNamesTheRootItself) {
  // These paths have only empty and "." pieces, and "" counts as one empty piece. The kind is
  // checked rather than the text, so the wording may change.
  for (std::string_view path : {"", "/", "//", ".", "/.", "./", "././/."})
    EXPECT_EQ(refuse_root(path).error().kind(), ApiError::Kind::kBadRequest) << path;
  // A single real piece suffices, whatever surrounds it; "..." and ".a" are ordinary names, not
  // forms of ".".
  for (std::string_view path : {"a", "/a", "./a", "a/.", ".a", "...", "a/"})
    EXPECT_TRUE(refuse_root(path).has_value()) << path;
}

TEST(IsPlainSegment, RefusesWhatTheRemoteWouldFoldOrSplit) {
  for (std::string_view segment : {"", ".", "..", "a/b", "/", "../restore"})
    EXPECT_FALSE(is_plain_segment(segment)) << segment;
  // "%2F" is accepted because no decoding happens here: it holds no "/", and encode_path_segment
  // would turn its "%" into "%25".
  for (std::string_view segment : {"snap-1", "...", ".a", "a.", "%2F"})
    EXPECT_TRUE(is_plain_segment(segment)) << segment;
}

TEST(RefuseTraversal, RefusesADotDotPieceAnywhere) {
  for (std::string_view path : {"..", "/..", "a/../b", "a/..", "../", "x//..//y"})
    EXPECT_FALSE(refuse_traversal(path).has_value()) << path;
  // Dots count only when ".." is the entire piece, so "..a" and "a/.../b" must stay usable as file
  // names.
  for (std::string_view path : {"", "/", "a/b", "./a", "a//b", "...", "a..b", "..a", "a/.../b"})
    EXPECT_TRUE(refuse_traversal(path).has_value()) << path;
  // The error's text puts its kind in front of the message, hence the "forbidden: " that
  // kTraversalDenied does not contain.
  EXPECT_EQ(refuse_traversal("..").error().text(), "forbidden: path traversal denied");
  // The explicit lengths keep the NUL inside the view: "seed.txt", the NUL and ".html" make 8 + 1
  // + 5 = 14 bytes. Built from the literal alone, the view would end at "seed.txt" and be
  // accepted.
  for (std::string_view path : {std::string_view("seed.txt\0.html", 14), std::string_view("\0", 1)})
    EXPECT_EQ(refuse_traversal(path).error().text(), "bad request: path contains a NUL byte");
}

TEST(EncodePathSegment, EncodesEverySeparator) {
  // The dots stay because they are unreserved, but with both neighbours encoded the ".." is no
  // longer a piece of its own. The "%" becomes "%25", so the original text comes back after one
  // decoding.
  EXPECT_EQ(encode_path_segment("a/..?b#c%d e"), "a%2F..%3Fb%23c%25d%20e");
  EXPECT_EQ(encode_path_segment("snap-1_2.3~"), "snap-1_2.3~");
}

TEST(ContentTypeForServedFile, ByTheLastExtensionOfTheWholePath) {
  struct Case {
    std::string path, type;
  };
  // "archive.tar.gz" is typed by "gz" alone, and "name." has an empty extension, which matches no
  // entry.
  for (const auto& c : std::vector<Case>{{"Photo.JPG", "image/jpeg"},
                                         {"archive.tar.gz", "application/gzip"},
                                         {"README", "application/octet-stream"},
                                         {"name.", "application/octet-stream"},
                                         {"docs/md", "application/octet-stream"},
                                         {"md", "text/markdown"},
                                         {"a.HTM", "text/html"},
                                         {"x.wasm", "application/wasm"},
                                         {"x.svg", "image/svg+xml"}}) {
    EXPECT_EQ(content_type_for_served_file(c.path), c.type) << c.path;
  }
}

TEST(QueryParam, DecodesTheFirstValue) {
  // The second "path" is ignored, and both forms of escaping are undone in the first: "%2F" to "/"
  // and "+" to a space.
  EXPECT_EQ(query_param("a=1&path=%2Fmy+docs&path=x", "path"), "/my docs");
  // A member present without a value gives empty text, which callers can tell apart from the
  // absent member below.
  EXPECT_EQ(query_param("path=", "path"), "");
  // The name must match in full; "path" is not found as the beginning of "paths".
  EXPECT_EQ(query_param("paths=x", "path"), std::nullopt);
  EXPECT_EQ(query_param("", "path"), std::nullopt);
}

TEST(StripRemoteRoot, IsATextPrefixNotAPathComponent) {
  struct Case {
    std::string root, text, stripped;
  };
  // "/docs2/x.txt" loses just the five characters of "/docs", leaving "2/x.txt" without a leading
  // slash. The root "/" trims to nothing, so the text under it stays whole.
  for (const auto& c : std::vector<Case>{{"/docs", "/docs/a.txt", "/a.txt"},
                                         {"/docs/", "/docs", "/"},
                                         {"/docs", "/other/x.txt", "/other/x.txt"},
                                         {"/docs", "/docs2/x.txt", "2/x.txt"},
                                         {"/", "/docs/a", "/docs/a"},
                                         {"", "/docs/a", "/docs/a"}}) {
    EXPECT_EQ(strip_remote_root(c.root, c.text), c.stripped) << c.root << " " << c.text;
  }
}

TEST(RelativizeRemotePaths, RewritesPathAndPathsMembersAtAnyDepth) {
  // Covers where the search goes: a "path" holding an object is entered and its inner "/docs"
  // becomes "/". In a "paths" array only the texts change, so the 7 and the object with "/docs/c"
  // stay as they are. "other" keeps its value because the member's name decides, not its content.
  auto value = model::json_value_from_bytes(
      R"({"items":[{"path":"/docs/a","size":1},{"paths":["/docs/b",7,{"path":"/docs/c"}]}],)"
      R"("path":{"path":"/docs"},"other":"/docs/x","history":[{"path":"/elsewhere"}]})");
  ASSERT_TRUE(value.has_value());
  // The trailing slash on the root checks that it is trimmed here as well; otherwise the bare
  // "/docs" would not match.
  relativize_remote_paths(*value, "/docs/");
  auto expected = model::json_value_from_bytes(
      R"({"items":[{"path":"/a","size":1},{"paths":["/b",7,{"path":"/docs/c"}]}],)"
      R"("path":{"path":"/"},"other":"/docs/x","history":[{"path":"/elsewhere"}]})");
  EXPECT_EQ(*value, *expected);
}

}  // namespace
}  // namespace zelkon::api

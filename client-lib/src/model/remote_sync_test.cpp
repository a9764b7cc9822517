// Tests of reading the remote server's sync diff answer.
#include "model/remote_sync.h"

#include <gtest/gtest.h>

#include "model/record_testing.h"

namespace zelkon::model {
namespace {

using testing::json_failure;

// Pins how RemoteSyncDiffResponse is read from JSON and written back, down to the wording and
// column of each refusal. The helpers build a whole answer around a fragment: this constant holds
// the six empty lists without their enclosing braces, and the function after it puts one file
// entry into files_added. Refused texts go through json_failure and are compared with the full
// message, so a column counts from the start of the whole answer and not from the fragment. The
// tests share only constants and can run in any order.
constexpr std::string_view kEmptyLists =
    R"("files_added":[],"files_modified":[],"files_deleted":[],"symlinks_added":[],)"
    R"("symlinks_modified":[],"symlinks_deleted":[])";

// A whole answer whose files_added holds `entry`.
std::string with_file(std::string_view entry) {
  // The text before `entry` is 43 characters long, so the entry starts at column 44. The four
  // characters of `"/f"` therefore end at column 47, as its case below expects. Any change to this
  // prefix shifts the columns in FileEntryMembers.
  return R"({"root_hash":"r","changes":{"files_added":[)" + std::string(entry) +
         R"(],"files_modified":[],"files_deleted":[],"symlinks_added":[],)"
         R"("symlinks_modified":[],"symlinks_deleted":[]}})";
}

TEST(RemoteSyncDiff, ReadsEveryListInOrder) {
  // Both record forms are mixed on purpose. Object members are matched by name, so their order is
  // free and unknown ones (server_time, owner) are skipped with whatever they contain. Array
  // elements are matched by position.
  const auto read = from_json_bytes<RemoteSyncDiffResponse>(
      R"({"server_time":{"ignored":[1,2]},"root_hash":"root",
          "changes":{
            "files_added":[{"path":"/a/1","hash":"h1","size":5,"content_type":"text/plain",
                            "chunk_hashes":["c1","c2"],"owner":"x"},
                           ["/a/2","h2",0,null,[]]],
            "files_modified":[{"chunk_hashes":[],"size":18446744073709551615,"hash":"h3",
                               "path":"/a/3"}],
            "files_deleted":[{"path":"/a/4"},["/a/5"]],
            "symlinks_added":[{"path":"/a/l","hash":"lh","target":"../t"}],
            "symlinks_modified":[["/a/m","mh","/abs"]],
            "symlinks_deleted":[{"path":"/a/n"}]}}
      )");
  // Stops the test here on a refusal, because the comparison below dereferences the result.
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // A null content_type (/a/2) and an absent one (/a/3) both become nullopt. The size of /a/3 is
  // 2^64-1, the largest value still read as an integer.
  const RemoteSyncDiffResponse expected{
      .root_hash = "root",
      .changes = {
          .files_added = {{"/a/1", "h1", 5, "text/plain", {"c1", "c2"}},
                          {"/a/2", "h2", 0, std::nullopt, {}}},
          .files_modified = {{"/a/3", "h3", UINT64_MAX, std::nullopt, {}}},
          .files_deleted = {{"/a/4"}, {"/a/5"}},
          .symlinks_added = {{"/a/l", "lh", "../t"}},
          .symlinks_modified = {{"/a/m", "mh", "/abs"}},
          .symlinks_deleted = {{"/a/n"}},
      }};
  EXPECT_EQ(*read, expected);

  // The whole answer in the array form, and an empty diff with an empty root hash.
  const auto as_array = from_json_bytes<RemoteSyncDiffResponse>(R"(["", [[],[],[],[],[],[]]] )"
                                                                "\n");
  ASSERT_TRUE(as_array.has_value()) << as_array.error().message;
  // Whitespace and a newline after the value are accepted, and empty lists compare equal to the
  // default-constructed ones.
  EXPECT_EQ(*as_array, RemoteSyncDiffResponse{});
  EXPECT_EQ(from_json_bytes<RemoteSyncDiffResponse>(R"({"root_hash":"","changes":{)" +
                                                    std::string(kEmptyLists) + "}}"),
            RemoteSyncDiffResponse{});
}

TEST(RemoteSyncDiff, FileEntryMembers) {
  // The column tells where reading stopped: the last character of a value of the wrong type, the
  // closing brace for a missing field, the end of the second key for a duplicate, and the first
  // character of a surplus array element.
  const struct {
    std::string_view entry;
    std::string_view failure;
  } cases[] = {
      {R"({"path":"/f","hash":"h","size":1,"chunk_hashes":[]})", "ok"},
      {R"({"path":"/f","hash":"h","size":1,"content_type":null,"chunk_hashes":[]})", "ok"},
      {R"({"path":"/f","hash":"h","size":1,"content_type":7,"chunk_hashes":[]})",
       "invalid type: integer `7`, expected a string at line 1 column 92"},
      {R"({"path":"/f","hash":"h","size":1})", "missing field `chunk_hashes` at line 1 column 76"},
      {R"({"path":"/f","hash":"h","size":"1","chunk_hashes":[]})",
       "invalid type: string \"1\", expected u64 at line 1 column 77"},
      {R"({"path":"/f","hash":"h","size":-1,"chunk_hashes":[]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 76"},
      {R"({"path":"/f","hash":"h","size":1.0,"chunk_hashes":[]})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 77"},
      {R"({"path":"/f","hash":"h","size":1e3,"chunk_hashes":[]})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 77"},
      {R"({"Path":"/f","hash":"h","size":1,"chunk_hashes":[]})",
       "missing field `path` at line 1 column 94"},
      {R"({"path":"/f","path":"/g","hash":"h","size":1,"chunk_hashes":[]})",
       "duplicate field `path` at line 1 column 62"},
      {R"(["/f","h",1])",
       "invalid length 3, expected struct RemoteSyncFileEntry with 5 elements at line 1 column 55"},
      {R"(["/f","h",1,null,[],"x"])", "trailing characters at line 1 column 64"},
      {R"("/f")",
       "invalid type: string \"/f\", expected struct RemoteSyncFileEntry at line 1 column 47"},
  };
  for (const auto& c : cases) {
    // Names the entry in a failure message, since all cases share one assertion.
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(json_failure<RemoteSyncDiffResponse>(with_file(c.entry)), c.failure);
  }
  // Above 2^64-1 the number is a float, whatever its digits.
  EXPECT_TRUE(
      json_failure<RemoteSyncDiffResponse>(
          with_file(R"({"path":"/f","hash":"h","size":18446744073709551616,"chunk_hashes":[]})"))
          .starts_with("invalid type: floating point `"));
}

TEST(RemoteSyncDiff, AnswerFailures) {
  // `text` owns its characters because two cases are joined at run time; a view of those
  // temporaries would dangle once the table is built. In them 28 characters of prefix, 120 of
  // lists and two braces end at column 150, so `{` directly after is at 151 and `x` after a space
  // at 152.
  const struct {
    std::string text;
    std::string_view failure;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `root_hash` at line 1 column 2"},
      {R"({"root_hash":"r","changes":{"files_added":[],"files_modified":[],"files_deleted":[],)"
       R"("symlinks_added":[],"symlinks_modified":[]}})",
       "missing field `symlinks_deleted` at line 1 column 127"},
      {R"({"root_hash":"r","changes":{"files_added":null}})",
       "invalid type: null, expected a sequence at line 1 column 46"},
      {R"({"root_hash":"r","changes":{"files_deleted":[["/a","/b"]]}})",
       "trailing characters at line 1 column 52"},
      {R"({"root_hash":"r","changes":{)" + std::string(kEmptyLists) + "}} x",
       "trailing characters at line 1 column 152"},
      {R"({"root_hash":"r","changes":{)" + std::string(kEmptyLists) + "}}{}",
       "trailing characters at line 1 column 151"},
      {R"({"root_hash":null})", "invalid type: null, expected a string at line 1 column 17"},
      {R"(["r"])",
       "invalid length 1, expected struct RemoteSyncDiffResponse with 2 elements at line 1 column "
       "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Reading ends at the first failure: a null root_hash is reported although `changes` is
    // missing too.
    EXPECT_EQ(json_failure<RemoteSyncDiffResponse>(c.text), c.failure);
  }
}

TEST(RemoteSyncDiff, RoundTripsThroughTheWriter) {
  // Every list has one entry with a path of its own, so entries that changed lists on the way
  // would show up as a difference.
  testing::expect_json_round_trip(
      RemoteSyncDiffResponse{.root_hash = "root",
                             .changes = {.files_added = {{"/a", "h", 1, "text/plain", {"c1"}}},
                                         .files_modified = {{"/b", "h2", 0, std::nullopt, {}}},
                                         .files_deleted = {{"/c"}},
                                         .symlinks_added = {{"/l", "lh", "t"}},
                                         .symlinks_modified = {{"/m", "mh", "/abs"}},
                                         .symlinks_deleted = {{"/n"}}}});
}

}  // namespace
}  // namespace zelkon::model

/*
 * Compares the stream reader with the whole-document reader on the same text. Both sides turn an
 * entry into a line made of its list name and compact JSON, so list, content and order are checked
 * by comparing strings. One helper builds the reference lines and another feeds the stream in
 * pieces cut at chosen offsets, stopping at the first error. A table of answers covers what is
 * accepted and which message each refusal gives, and the last test ends a reading from the
 * visitor.
 */
#include "sync/diff_stream.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/json.h"

namespace zelkon::sync {
namespace {

using ::testing::HasSubstr;

// Every kind of entry, escapes and "]" or "}" inside strings, an entry in the array form,
// unknown members of every kind, and whitespace between all tokens.
constexpr std::string_view kAnswer = R"( {
  "changes": {
    "files_added": [
      {"path": "/a/x \"quoted\" ]}.txt", "hash": "h1", "size": 12,
       "content_type": "text/plain", "chunk_hashes": ["c1", "c2"], "extra": {"n": [1, {}]}},
      ["/a/y.bin", "h2", 0, null, []]
    ],
    "files_modified" : [ {"path":"/a/\u00e9\\z","hash":"h3","size":7,"chunk_hashes":[]} ],
    "files_deleted": [{"path": "/a/gone"}],
    "later": null,
    "symlinks_added": [{"path": "/a/l", "hash": "h4", "target": "../x"}],
    "symlinks_modified": [],
    "symlinks_deleted": [{"path": "/a/old-link", "note": -1.5e3}]
  },
  "server": true,
  "root_hash": "root-\n-hash"
}
)";

// The entries of an answer as the whole-document reader sees them, in list order.
std::vector<std::string> expected_entries(std::string_view text) {
  auto whole = model::from_json_bytes<model::RemoteSyncDiffResponse>(text);
  std::vector<std::string> out;
  if (!whole) {
    // Not an ASSERT, which can't be used in a function that returns a value. The empty result lets
    // the caller go on to its own comparison.
    ADD_FAILURE() << "the whole reader refuses the answer: " << whole.error().message;
    return out;
  }
  // Generic because the lists hold different record types.
  auto add = [&](DiffList list, const auto& entries) {
    for (const auto& e : entries)
      out.push_back(fmt::format("{} {}", diff_list_name(list), model::to_json_compact(e)));
  };
  const auto& c = whole->changes;
  // The lists are added in enum order, while the stream reports them in the order of the text. The
  // two agree only if a test answer with entries has its lists in this order, as kAnswer does.
  add(DiffList::kFilesAdded, c.files_added);
  add(DiffList::kFilesModified, c.files_modified);
  add(DiffList::kFilesDeleted, c.files_deleted);
  add(DiffList::kSymlinksAdded, c.symlinks_added);
  add(DiffList::kSymlinksModified, c.symlinks_modified);
  add(DiffList::kSymlinksDeleted, c.symlinks_deleted);
  return out;
}

// `entries` may be filled even when `error` is set: it keeps what the visitor was given before the
// failure.
struct Read {
  std::vector<std::string> entries;
  std::string root_hash;
  std::string error;  // empty when the answer was read
};

// Feeds `text` in pieces cut at `cuts` (offsets, ascending).
Read read_in_pieces(std::string_view text, const std::vector<std::size_t>& cuts,
                    unsigned wanted = DiffStream::kAllLists, std::size_t max_entry_bytes = 1024) {
  Read out;
  DiffStream stream(
      [&](DiffList list, DiffEntry&& entry) {
        // The visitor receives a variant; the generic lambda prints whichever record it holds.
        std::visit(
            [&](const auto& e) {
              out.entries.push_back(
                  fmt::format("{} {}", diff_list_name(list), model::to_json_compact(e)));
            },
            entry);
        return true;
      },
      wanted, max_entry_bytes);
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  // The end of the text is the last cut, so no cuts at all means a single feed, and a cut at 0 or
  // at the very end adds an empty one.
  ends.push_back(text.size());
  for (std::size_t end : ends) {
    // Returning here keeps the message of feed(); finish() is only asked when all pieces were
    // taken.
    if (auto fed = stream.feed(text.substr(from, end - from)); !fed) {
      out.error = fed.error().message;
      return out;
    }
    from = end;
  }
  auto root = stream.finish();
  if (!root) {
    out.error = root.error().message;
  } else {
    out.root_hash = *root;
  }
  return out;
}

TEST(DiffStreamTest, ReadsWhatTheWholeReaderReadsWhereverTheChunksEnd) {
  const auto expected = expected_entries(kAnswer);
  // Two files added, one modified, one deleted, one link added and one deleted. The check also
  // stops the test if the reference itself could not be read.
  ASSERT_EQ(expected.size(), 6u);
  // Every cut into two pieces, and one byte at a time.
  for (std::size_t cut = 0; cut <= kAnswer.size(); ++cut) {
    Read read = read_in_pieces(kAnswer, {cut});
    // ASSERT rather than EXPECT, so that a broken reader is reported for the first bad cut and not
    // for every one.
    ASSERT_EQ(read.error, "") << "cut at " << cut;
    EXPECT_EQ(read.entries, expected) << "cut at " << cut;
    EXPECT_EQ(read.root_hash, "root-\n-hash");
  }
  std::vector<std::size_t> every;
  // Cuts at 1 up to size - 1, with the end added by read_in_pieces(), make every piece one byte
  // long.
  for (std::size_t at = 1; at < kAnswer.size(); ++at) every.push_back(at);
  Read bytewise = read_in_pieces(kAnswer, every);
  EXPECT_EQ(bytewise.error, "");
  EXPECT_EQ(bytewise.entries, expected);
}

TEST(DiffStreamTest, HandsOnlyTheWantedListsButChecksTheFrameOfAll) {
  Read read = read_in_pieces(kAnswer, {}, 1u << static_cast<unsigned>(DiffList::kFilesDeleted));
  EXPECT_EQ(read.error, "");
  EXPECT_THAT(read.entries, ::testing::ElementsAre(R"(files_deleted {"path":"/a/gone"})"));
  // Neither entry has the members a file needs, but `files_added` is not wanted, so they are not
  // read. The missing comma between them belongs to the frame and is still refused.
  Read broken = read_in_pieces(R"({"changes": {"files_added": [{"a": 1} {"b": 2}]}})", {},
                               1u << static_cast<unsigned>(DiffList::kFilesDeleted));
  EXPECT_THAT(broken.error, HasSubstr("expected ',' or ']', found '{'"));
}

// Five of the six lists. `symlinks_deleted` is left out so that each case can add it, spoil it or
// omit it.
constexpr std::string_view kEmptyLists =
    R"("files_added": [], "files_modified": [], "files_deleted": [], "symlinks_added": [], )"
    R"("symlinks_modified": [])";

// `name` becomes part of the test's name, so it must be unique in the table and made of letters,
// digits or underscores.
struct FailureCase {
  std::string name;
  std::string text;
  std::string error;  // a part of the message; empty when the answer is read
};

// The case's name, not its bytes, names the test.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class DiffStreamAnswerTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DiffStreamAnswerTest, ReadsOrRefusesTheAnswer) {
  const auto& c = GetParam();
  // Whole, and cut in the middle: the outcome is the same.
  for (const std::vector<std::size_t>& cuts :
       {std::vector<std::size_t>{}, std::vector<std::size_t>{c.text.size() / 2}}) {
    // For the empty text the middle is offset 0, so the stream gets two empty feeds and must still
    // report an early end.
    Read read = read_in_pieces(c.text, cuts);
    if (c.error.empty()) {
      EXPECT_EQ(read.error, "");
      // An accepted answer must also give the same entries as the whole-document reader, not
      // merely no error.
      EXPECT_EQ(read.entries, expected_entries(c.text));
    } else {
      EXPECT_THAT(read.error, HasSubstr(c.error));
    }
  }
}

// Texts passed through fmt::format double their literal braces, so `{{{}` gives "{" followed by
// the inserted lists. The positions in messages are those of an entry's last byte: in
// MalformedEntry the list's "[" is column 34, the first entry ends at 49, and the "}" of `{"path":
// 3}` is column 62. Its index is 1 as entries count from 0. EmptyText reports column 0 because no
// byte was counted.
INSTANTIATE_TEST_SUITE_P(
    Answers, DiffStreamAnswerTest,
    ::testing::Values(
        FailureCase{
            "NoEntries",
            fmt::format(R"({{"root_hash": "r", "changes": {{{}, "symlinks_deleted": []}}}})",
                        kEmptyLists),
            ""},
        FailureCase{"ScalarBeforeTheClosingBrace",
                    fmt::format(R"({{"changes": {{{}, "symlinks_deleted": [], "n": 12}}, )"
                                R"("root_hash": "r", "m": false}})",
                                kEmptyLists),
                    ""},
        FailureCase{"EmptyText", "", "the answer ends early at line 1 column 0"},
        FailureCase{"CutInsideAnEntry", R"({"changes": {"files_added": [{"path": "/a", "ha)",
                    "the answer ends early"},
        FailureCase{"MalformedEntry",
                    fmt::format(R"({{"changes": {{"symlinks_deleted": [{{"path": "/ok"}}, )"
                                R"({{"path": 3}}], {}}}, "root_hash": "r"}})",
                                kEmptyLists),
                    "symlinks_deleted[1] (ending at line 1 column 62): invalid type: integer `3`, "
                    "expected a string"},
        FailureCase{"EntryMissingAMember",
                    R"({"changes": {"files_added": [{"path": "/a", "hash": "h", "size": 1}]}})",
                    "files_added[0] (ending at line 1 column 67): missing field `chunk_hashes`"},
        FailureCase{"MissingList",
                    fmt::format(R"({{"root_hash": "r", "changes": {{{}}}}})", kEmptyLists),
                    "changes: missing field `symlinks_deleted`"},
        FailureCase{"MissingRootHash",
                    fmt::format(R"({{"changes": {{{}, "symlinks_deleted": []}}}})", kEmptyLists),
                    "missing field `root_hash`"},
        FailureCase{"NullList", R"({"changes": {"files_added": null}})",
                    "expected the list `files_added`, found 'n'"},
        FailureCase{"DuplicateList", R"({"changes": {"files_added": [], "files_added": []}})",
                    "duplicate field `files_added`"},
        FailureCase{"TrailingComma", R"({"changes": {"files_deleted": [{"path": "/a"},]}})",
                    "expected a value, found ']'"},
        FailureCase{
            "TextAfterTheAnswer",
            fmt::format(R"({{"root_hash": "r", "changes": {{{}, "symlinks_deleted": []}}}} x)",
                        kEmptyLists),
            "trailing characters after the answer ('x')"},
        FailureCase{"NotAnObject", "[]", "expected '{', found '['"},
        FailureCase{"RootHashNotAString", R"({"root_hash": 5})",
                    "root_hash: invalid type: integer `5`, expected a string"},
        FailureCase{"BadUnknownMember", R"({"other": tru})", "member `other`: "},
        FailureCase{"EntryTooLong",
                    fmt::format(R"({{"changes": {{"files_deleted": [{{"path": "/{}"}}]}}}})",
                                std::string(2000, 'a')),
                    "a value longer than 1024 bytes"}),
    [](const auto& info) { return info.param.name; });

TEST(DiffStreamTest, AVisitorThatStopsEndsTheReadingWithAnError) {
  int seen = 0;
  // The first entry gives 1 < 2 and goes on; the second gives 2 < 2, which is false and stops the
  // reading.
  DiffStream stream([&](DiffList, DiffEntry&&) { return ++seen < 2; });
  auto fed = stream.feed(R"({"changes": {"files_deleted": [{"path": "/a"}, {"path": "/b"}, )"
                         R"({"path": "/c"}]}})");
  ASSERT_FALSE(fed.has_value());
  EXPECT_THAT(fed.error().message, HasSubstr("the reading was stopped"));
  // The third entry was in the same chunk but must not reach the visitor.
  EXPECT_EQ(seen, 2);
  // An empty feed steps over no byte, so only the remembered failure can make it fail.
  EXPECT_FALSE(stream.feed("").has_value()) << "a failed stream stays failed";
  EXPECT_FALSE(stream.finish().has_value());
}

}  // namespace
}  // namespace zelkon::sync

// Conflict records: listing in walk order, the record reader, dismissing, resolving to a
// version, and paths from outside that must stay inside the conflicts folder.
#include "engine/sync_api.h"

#include <gtest/gtest.h>

#include "engine/digest.h"
#include "engine/directory_test_util.h"
#include "engine/path_utils.h"
#include "engine/read_file.h"
#include "engine/store_file.h"

namespace zelkon::engine {
namespace {

using testing::bytes_of;
using testing::CapturedLog;
using testing::TreeTest;
using Json = nlohmann::json;

// With no second argument `content_type` is present and null, not missing. A test that needs the
// key to be absent erases it afterwards.
Json version(std::string hash, Json content_type = nullptr) {
  Json v = {{"hash", std::move(hash)}, {"virtual_time", 3}, {"node_id", 4}, {"size", 5}};
  if (!content_type.is_discarded()) v["content_type"] = std::move(content_type);
  return v;
}

// The defaults make a record the reader accepts, so a test replaces only the part it wants to
// break.
Json record(std::string path, Json winner = version("aa"), Json loser = version("bb")) {
  return {{"path", std::move(path)},     {"conflict_type", "both_modified"},
          {"auto_winner", "remote"},     {"created_at", 1700},
          {"winner", std::move(winner)}, {"loser", std::move(loser)}};
}

class ConflictTest : public TreeTest {
 protected:
  // A failed store marks the test as failed but does not stop it; the caller then goes on with an
  // empty record.
  FileRecord store(std::string_view path, std::string_view text,
                   std::optional<std::string> type = std::nullopt) {
    auto r = store_file(engine(), RequestContext::system(), path, bytes_of(text), type);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : FileRecord{};
  }
  // `conflict_path` must start with a slash, as it is appended directly to the folder name:
  // "/docs/a.txt" gives "/.zelkon-conflicts/docs/a.txt/.meta". The text is stored unchecked, which
  // lets tests plant broken JSON.
  void put_record(std::string_view conflict_path, const std::string& text) {
    store(fmt::format("/.zelkon-conflicts{}/.meta", conflict_path), text);
  }
  // Any read error counts as no record, not only a missing file.
  bool has_record(std::string_view conflict_path) {
    return read_file(engine(), fmt::format("/.zelkon-conflicts{}/.meta", conflict_path))
        .has_value();
  }
  std::vector<std::string> listed_paths() {
    auto r = sync_api::list_conflicts(engine());
    EXPECT_TRUE(r) << r.error().display();
    std::vector<std::string> out;
    if (r) {
      for (const auto& c : *r) out.push_back(c.path);
    }
    return out;
  }
  // The key under which a stored version's record is indexed by its content.
  std::string version_hash(const FileRecord& rec) {
    // The hash covers the encoded record, not the file's text, so hashing "old content" alone
    // would not give a hash that resolving can find.
    return to_hex(*file_content_hash(1, *rec.encode(32)));
  }
};

TEST_F(ConflictTest, NoConflictsFolderListsNothing) { EXPECT_TRUE(listed_paths().empty()); }

TEST_F(ConflictTest, ListsRecordsInWalkOrderAndSkipsBadOnes) {
  put_record("/z/late.txt", record("/z/late.txt").dump());
  put_record("/docs/a.txt", record("/docs/a.txt").dump());
  // The content is a valid record, so only the file name keeps it out of the list: `x.meta` merely
  // ends like `.meta`.
  store("/.zelkon-conflicts/docs/x.meta", record("/not-a-record").dump());
  put_record("/docs/broken", "{not json");
  Json no_loser = record("/docs/no-loser");
  no_loser.erase("loser");
  put_record("/docs/no-loser", no_loser.dump());
  put_record("/docs/negative", record("/docs/negative", version("aa"),
                                      [] {
                                        Json v = version("bb");
                                        // JSON can hold -1, but the size is read as an unsigned
                                        // number, so the whole record is refused and not just this
                                        // field.
                                        v["size"] = -1;
                                        return v;
                                      }())
                                   .dump());
  // Declared after the stores, so that the line count below is about the listing alone.
  CapturedLog logs;
  // The expected order is not by name: /z comes before /docs. Sorting the result would break this.
  EXPECT_EQ(listed_paths(), (std::vector<std::string>{"/z/late.txt", "/docs/a.txt"}));
  EXPECT_TRUE(logs.contains("WARN Skipping malformed conflict record: missing field `loser`"));
  EXPECT_TRUE(logs.contains(
      "WARN Skipping malformed conflict record: invalid value: integer `-1`, expected u64"));
  EXPECT_EQ(logs.lines.size(), 2u);  // the invalid JSON is skipped without a message
}

TEST(ConflictRecordReader, FormsAndErrors) {
  auto r = conflict_record_from_json(record("/p", version("aa", "text/plain")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->winner.content_type, "text/plain");
  EXPECT_FALSE(r->loser.content_type);  // null
  Json absent = version("cc");
  // `version` writes a null here, so the key has to be erased to test the second way of having no
  // type.
  absent.erase("content_type");
  EXPECT_FALSE(conflict_record_from_json(record("/p", absent))->winner.content_type);

  // A record may also be an array, with fields taken by position: the fourth is `created_at`,
  // which may be negative, and the last two are the versions. The winner has four elements and the
  // loser five, because the trailing content type may be left out.
  Json as_array = Json::array(
      {"/p", "t", "w", -4, Json::array({"aa", 1, 2, 3}), Json::array({"bb", 1, 2, 3, "x/y"})});
  auto a = conflict_record_from_json(as_array);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->created_at, -4);
  EXPECT_EQ(a->loser.content_type, "x/y");

  Json extra = record("/p");
  // Unknown keys are ignored in the object form, whereas a surplus array element is an error, as
  // the seven-element case below shows.
  extra["unknown"] = true;
  EXPECT_TRUE(conflict_record_from_json(extra));

  struct Case {
    Json value;
    std::string error;
  } cases[] = {
      {Json::array({"/p", "t"}),
       "invalid length 2, expected struct ConflictRecord with 6 elements"},
      {Json::array({"/p", "t", "w", 1, version("a"), version("b"), 7}),
       "invalid length 7, expected fewer elements in array"},
      {"text", "invalid type: string \"text\", expected struct ConflictRecord"},
      {record("/p", Json::array({"aa"})),
       "invalid length 1, expected struct ConflictVersionInfo with 5 elements"},
      {record("/p", 5), "invalid type: integer `5`, expected struct ConflictVersionInfo"},
      {[] {
         Json j = record("/p");
         // The array form above showed that -4 is accepted; a number with a fraction is refused,
         // not rounded.
         j["created_at"] = 1.5;
         return j;
       }(),
       "invalid type: floating point `1.5`, expected i64"},
      {[] {
         Json j = record("/p");
         // Null stands for "none" only where a field is optional, as with `content_type`; a path
         // must be a string.
         j["path"] = nullptr;
         return j;
       }(),
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto bad = conflict_record_from_json(c.value);
    ASSERT_FALSE(bad) << c.value.dump();
    EXPECT_EQ(bad.error(), c.error);
  }
}

TEST(ConflictRecordPath, OnlyNormalAbsolutePathsFromOutside) {
  EXPECT_EQ(*conflict_record_path("/docs/a.txt"), "/.zelkon-conflicts/docs/a.txt/.meta");
  // Simply appended to the folder, "/docs/../../x" would climb out of it and address "/x". The
  // other entries are relative, empty, the bare root, or have empty or dot segments. The last one
  // gives its length explicitly: without it the view would end at the NUL and be the valid path
  // "/a".
  const std::vector<std::string_view> bad_paths = {
      "docs/a.txt",    "",         "/",
      "/docs/../../x", "/../x",    "/docs//a",
      "/docs/./a",     "/docs/a/", std::string_view("/a\0b", 4)};
  for (std::string_view bad : bad_paths) {
    auto r = conflict_record_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), EngineErrorKind::InvalidInput) << bad;
  }
}

TEST_F(ConflictTest, DismissDeletesOrReportsNoConflict) {
  // Dismissing must work without parsing the record, or a broken one could never be removed this
  // way.
  put_record("/docs/a.txt", "not json at all");
  ASSERT_TRUE(sync_api::dismiss_conflict(engine(), RequestContext::system(), "/docs/a.txt"));
  EXPECT_FALSE(has_record("/docs/a.txt"));

  // The second call finds the record already gone. Its message names the path the caller gave,
  // while resolving a missing record names the `.meta` file.
  auto missing = sync_api::dismiss_conflict(engine(), RequestContext::system(), "/docs/a.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not found: No conflict found for path: /docs/a.txt");

  // A path from outside that is not normal addresses nothing, not even inside the folder.
  put_record("/docs/b.txt", record("/docs/b.txt").dump());
  // Normalising this path would give "/docs/b.txt", whose record exists and would be deleted. It
  // has to be refused instead.
  auto escaped = sync_api::dismiss_conflict(engine(), RequestContext::system(), "/x/../docs/b.txt");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().kind(), EngineErrorKind::InvalidInput);
  EXPECT_TRUE(has_record("/docs/b.txt"));
}

// The checks run in a fixed order: the record exists, it parses as JSON, the pick is a known word,
// the picked side has a string hash, the hash is valid hex, and the version is found. Each case
// passes the checks before the one it names.
TEST_F(ConflictTest, ResolveRefusesBadInputInOrder) {
  // The loser has no hash, and the strict reader would refuse this record. Resolving still gets as
  // far as looking up the winner, so a defect in the side not picked does not stop it.
  put_record("/docs/a.txt", record("/docs/a.txt", version("AbCd"), Json{{"size", 1}}).dump());
  // A hash that is a number is reported just like a missing one.
  put_record("/docs/n.txt", record("/docs/n.txt", version("aa"), Json{{"hash", 12}}).dump());
  // Two ways to be bad hex: "abc" has an odd number of digits, and "zz" has none that are hex.
  put_record("/docs/odd.txt", record("/docs/odd.txt", version("abc"), version("zz")).dump());
  put_record("/docs/bad.txt", "[1,");
  struct Case {
    const char* path;
    const char* pick;
    std::string error;
  } cases[] = {
      {"/docs/none.txt", "Winner",
       "Not found: /.zelkon-conflicts/docs/none.txt/.meta"},  // missing record first
      {"/docs/bad.txt", "winner", "JSON parse error: "},
      {"/docs/a.txt", "Winner",
       "Invalid input: Invalid pick 'Winner': must be 'winner' or 'loser'"},
      {"/docs/a.txt", "loser", "Invalid input: Invalid pick 'loser': no hash found"},
      {"/docs/n.txt", "loser", "Invalid input: Invalid pick 'loser': no hash found"},
      {"/docs/odd.txt", "winner", "Invalid input: Invalid hash hex"},
      {"/docs/odd.txt", "loser", "Invalid input: Invalid hash hex"},
      // Upper-case hex is read; the version it names is not in the database.
      {"/docs/a.txt", "winner", "Not found: Conflict version not found: abcd"},
  };
  for (const auto& c : cases) {
    auto r = sync_api::resolve_conflict(engine(), RequestContext::system(), c.path, c.pick);
    ASSERT_FALSE(r) << c.path << " " << c.pick;
    // Only the beginning is compared, because the JSON case lists just the fixed prefix and leaves
    // out the parser's own text.
    EXPECT_EQ(r.error().display().substr(0, c.error.size()), c.error) << c.path << " " << c.pick;
  }
  // Nothing was restored and no record was lost.
  for (const char* p : {"/docs/a.txt", "/docs/n.txt", "/docs/odd.txt", "/docs/bad.txt"}) {
    EXPECT_TRUE(has_record(p)) << p;
    // No file was ever stored at these paths, so a successful read would mean that a refused
    // resolve had written one.
    EXPECT_FALSE(read_file(engine(), p)) << p;
  }
}

TEST_F(ConflictTest, ResolveRestoresThePickedVersion) {
  const FileRecord old_version = store("/docs/a.txt", "old content", "text/markdown");
  // Storing to the same path again makes "old content" a past version, so picking the loser below
  // has to find it by hash and not by path.
  const FileRecord new_version = store("/docs/a.txt", "new content");
  put_record("/docs/a.txt", record("/docs/a.txt", version(version_hash(new_version)),
                                   version(version_hash(old_version)))
                                .dump());
  ASSERT_TRUE(
      sync_api::resolve_conflict(engine(), RequestContext::system(), "/docs/a.txt", "loser"));
  EXPECT_EQ(*read_file(engine(), "/docs/a.txt"), bytes_of("old content"));
  // A successful resolve also removes the record, so the conflict cannot be resolved twice.
  EXPECT_FALSE(has_record("/docs/a.txt"));
  EXPECT_TRUE(listed_paths().empty());

  // The file key of the current version is accepted as well.
  put_record("/docs/a.txt",
             record("/docs/a.txt", version(to_hex(*file_key(1, "/docs/a.txt")))).dump());
  ASSERT_TRUE(
      sync_api::resolve_conflict(engine(), RequestContext::system(), "/docs/a.txt", "winner"));
  EXPECT_EQ(*read_file(engine(), "/docs/a.txt"), bytes_of("old content"));
  EXPECT_FALSE(has_record("/docs/a.txt"));
}

}  // namespace
}  // namespace zelkon::engine

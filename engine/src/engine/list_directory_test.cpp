// Listing directories with stale-link repair, path existence and the root directory.
#include "engine/list_directory.h"

#include <gtest/gtest.h>

#include "engine/digest.h"
#include "engine/directory_index.h"
#include "engine/directory_test_util.h"
#include "engine/path_utils.h"
#include "engine/read_file.h"
#include "engine/store_file.h"

namespace zelkon::engine {
namespace {

using testing::bytes_of;
using testing::CapturedLog;
using testing::names_of;
using testing::TempDir;
using testing::TreeTest;

// Runs listing, repair and existence checks on an engine and compares log lines as well as
// results, since served content alone cannot show whether a link was rewritten. Damage is made by
// storing raw entries under directory keys, past the normal store path. Log lines are captured
// around the call under test, so lines from the setup do not count. The root creation test opens
// its own engine in order to begin without a root.
class ListDirectoryTest : public TreeTest {
 protected:
  // Each file's content is its own path, so different files have different content. A failed
  // ASSERT here leaves only this helper, not the calling test.
  void store(std::string_view path) {
    auto r = store_file(engine(), RequestContext::system(), path, bytes_of(path), std::nullopt);
    ASSERT_TRUE(r) << r.error().display();
  }
  // Reads the raw value under the directory key without resolving it. The entry is dereferenced
  // unchecked, so `dir` must exist.
  Bytes link_of(std::string_view dir) { return (*engine().get_entry(*dir_key(1, dir)))->value; }
  // Listing the root writes debug lines even when all is well, so tests that expect silence filter
  // them out by prefix.
  std::vector<std::string> warnings_and_above(const CapturedLog& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines) {
      if (l.rfind("DEBUG", 0) != 0) out.push_back(l);
    }
    return out;
  }
};

// An entry that exists with an empty value is an empty directory, not a missing one.
TEST_F(ListDirectoryTest, FreshRootIsEmptyAndQuiet) {
  CapturedLog log;
  auto listed = list_directory(engine(), "/");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(warnings_and_above(log).empty());
  EXPECT_TRUE(
      log.contains("DEBUG list_directory: root entry (value_len=0, is_btree=false, "
                   "first_bytes=empty)"));
}

// "/d/file" exists as a file but has no directory key, so listing it fails. The error shows the
// normalized path, not the "d//file" that was passed.
TEST_F(ListDirectoryTest, MissingDirectoriesAndFilesAreNotFound) {
  store("/d/file");
  for (auto [path, shown] : {std::pair{"/never", "/never"}, {"d//file", "/d/file"}}) {
    auto r = list_directory(engine(), path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().display(), std::string("Not found: ") + shown);
  }
  EXPECT_EQ(names_of(*list_directory(engine(), "/d/")), names_of(*list_directory(engine(), "/d")));
}

// Storing f2 moves HEAD and both links on; putting the old links back leaves HEAD alone naming the
// tree with f2.
TEST_F(ListDirectoryTest, StaleLinkIsServedFromHeadAndRepairedOnce) {
  store("/a/b/f1");
  const Bytes stale_b = link_of("/a/b");
  const Bytes stale_a = link_of("/a");
  store("/a/b/f2");
  const Bytes current_b = link_of("/a/b");
  const Bytes current_a = link_of("/a");
  // Put the old links back, as a failed ancestor update of a delete leaves them.
  ASSERT_TRUE(engine().store_entry(3, *dir_key(1, "/a/b"), stale_b, 0, 0));
  ASSERT_TRUE(engine().store_entry(3, *dir_key(1, "/a"), stale_a, 0, 0));
  {
    CapturedLog log;
    auto listed = list_directory(engine(), "/a/b");
    ASSERT_TRUE(listed);
    EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"f1", "f2"}));
    auto lines = warnings_and_above(log);
    // One warning comes from heal_dir_key, then one line per rewritten link from the root down:
    // "/a" before "/a/b". The link of "/" was not put back, so it has no line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              fmt::format("WARN Directory path-key diverged from HEAD; serving canonical content "
                          "and repairing the stale dir_key. "
                          "(path=/a/b, stale_target={}, canonical_target={})",
                          to_hex(stale_b), to_hex(current_b)));
    EXPECT_EQ(lines[1], fmt::format("INFO Auto-repaired stale dir_key during list_directory "
                                    "(path=/a, stale_target={}, canonical_target={})",
                                    to_hex(stale_a), to_hex(current_a)));
    EXPECT_EQ(lines[2], fmt::format("INFO Auto-repaired stale dir_key during list_directory "
                                    "(path=/a/b, stale_target={}, canonical_target={})",
                                    to_hex(stale_b), to_hex(current_b)));
  }
  EXPECT_EQ(link_of("/a/b"), current_b);
  EXPECT_EQ(link_of("/a"), current_a);
  // A second listing without warnings shows that the repair was stored and not just served.
  CapturedLog quiet;
  EXPECT_EQ(names_of(*list_directory(engine(), "/a/b")), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_TRUE(warnings_and_above(quiet).empty());
  // A store after the repair builds on the repaired links and loses nothing.
  store("/a/b/f3");
  EXPECT_EQ(names_of(*list_directory(engine(), "/a/b")),
            (std::vector<std::string>{"f1", "f2", "f3"}));
}

TEST_F(ListDirectoryTest, CorruptIndexesListAsEmptyWithAWarning) {
  store("/ok/f");
  // The flat case is a valid one-child index with its last byte cut off. In the other, the leading
  // 1 selects the B-tree decoder, which runs out of data at offset 5, the end of the five bytes.
  Bytes good = *encode_child_entries({testing::file_child("x")}, 32);
  struct Case {
    const char* dir;
    Bytes value;
    std::string warning;
  } cases[] = {
      {"/cut", Bytes(good.begin(), good.end() - 1),
       "WARN Corrupt directory index at '/cut': Unexpected end of file. Returning empty listing."},
      {"/tree", Bytes{1, 1, 0, 1, 0},
       "WARN Corrupt B-tree directory index at '/tree': Corrupt entry at offset 5: Internal node "
       "data too short for key. Returning empty listing."},
  };
  for (const auto& c : cases) {
    // The directories are not added to any parent index, so the walk from HEAD stops short and the
    // listing follows the link to the damaged content.
    const Bytes content = *dir_content_hash(1, c.value);
    ASSERT_TRUE(engine().store_entry(3, content, c.value, 0, 0));
    ASSERT_TRUE(engine().store_entry(3, *dir_key(1, c.dir), content, 0, 0));
    CapturedLog log;
    auto listed = list_directory(engine(), c.dir);
    ASSERT_TRUE(listed) << c.dir;
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(warnings_and_above(log), std::vector<std::string>{c.warning});
  }
}

TEST_F(ListDirectoryTest, PathExistsTable) {
  store("/d/f");
  // Removing a child that was never stored has to succeed too.
  ASSERT_TRUE(remove_from_parent_index(engine(), "/gone"));
  ASSERT_TRUE(store_file(engine(), RequestContext::system(), "/gone", bytes_of("x"), std::nullopt));
  // Marking the file key deleted is enough for path_exists to answer false, because it asks the
  // keys themselves.
  ASSERT_TRUE(engine().mark_deleted(*file_key(1, "/gone")));
  struct Case {
    const char* path;
    bool exists;
  } cases[] = {{"/d/f", true},   {"/d", true},      {"/", true},    {"d//f/", true},
               {"/gone", false}, {"/never", false}, {"/d/g", false}};
  for (const auto& c : cases) {
    auto r = path_exists(engine(), c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(*r, c.exists) << c.path;
  }
}

TEST(EnsureRootDirectory, WritesTwoEntriesOnceThenOnlyWarns) {
  TempDir dir;
  auto engine = *StorageEngine::create(dir.file("db.zelkon"));
  auto dir_entries = [&] { return engine->entries_by_type(entry_type_code(3))->size(); };
  const auto entries_before = dir_entries();
  ASSERT_TRUE(ensure_root_directory(*engine));
  // One entry is under the key of "/", the other under the content hash that HEAD takes.
  EXPECT_EQ(dir_entries() - entries_before, 2u);
  // Empty content leaves only the "dirc:" prefix to hash, so a new root has a fixed HEAD.
  Digest dirc = blake3(std::string_view("dirc:"));
  EXPECT_EQ(*engine->head_hash(), Bytes(dirc.begin(), dirc.end()));
  {
    CapturedLog log;
    ASSERT_TRUE(ensure_root_directory(*engine));
    EXPECT_EQ(dir_entries() - entries_before, 2u);
    EXPECT_TRUE(
        log.contains("WARN Root directory exists but appears empty. If files are missing, "
                     "restore the database file from a backup."));
  }
  // With one file in the root the listing is no longer empty, so the warning must stop.
  ASSERT_TRUE(store_file(*engine, RequestContext::system(), "/x", bytes_of("x"), std::nullopt));
  CapturedLog log;
  ASSERT_TRUE(ensure_root_directory(*engine));
  EXPECT_FALSE(log.contains("WARN"));
}

}  // namespace
}  // namespace zelkon::engine

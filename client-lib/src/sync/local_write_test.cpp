// Link-safe writes: entry directories, temporary files renamed into place, links, removals.
#include "sync/local_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelkon::sync {
namespace {

namespace fs = std::filesystem;

// Checks the entry functions against real folders on disk. Each fixture test starts with an empty
// sync root and a sibling folder outside it, opens an EntryDir for a relative path, acts through
// it and then compares the result with what std::filesystem sees. The outside folder holds what a
// link could lead to, so a write or removal that followed a link would show there. Leftover
// temporaries are found by the form of their names.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary that is closed at the end of the statement, so the bytes can be read
// back by the next call.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Names in the directory that belong to downloads in progress.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> found;
  // Not recursive: a temporary is created in the entry's own directory, so a test passes the
  // folder that holds the entry.
  for (const auto& entry : fs::directory_iterator(dir))
    if (is_download_temp_name(entry.path().filename().string()))
      found.push_back(entry.path().filename().string());
  return found;
}

class LocalWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps simultaneous runs of the binary apart; tests within one run reuse the
    // path one after another, so a leftover is removed first.
    base = fs::temp_directory_path() / fmt::format("zelkon-s2-write-{}", ::getpid());
    fs::remove_all(base);
    root = base / "root";
    outside = base / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
  }
  void TearDown() override { fs::remove_all(base); }

  fs::path base, root, outside;
};

TEST_F(LocalWriteTest, CreatesMissingDirectoriesOnlyWhenAsked) {
  auto absent = open_entry_dir(root, "a/b/c.txt", false);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), std::errc::no_such_file_or_directory);
  // A refused open must not leave even the first missing component behind.
  EXPECT_FALSE(fs::exists(root / "a"));

  auto made = open_entry_dir(root, "a/b/c.txt", true);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // The last segment is only remembered as the name: a and b are created, c.txt is not.
  EXPECT_EQ(made->name(), "c.txt");
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
}

// Each new folder is a new name in its parent; the caller is told which parents to sync, and
// only those: a folder that was already there changed nothing.
TEST_F(LocalWriteTest, NamesTheFoldersInWhichItCreatedFolders) {
  fs::create_directories(root / "old");
  std::vector<ino_t> told;
  auto note = [&](int parent) {
    // The callback gets a bare descriptor without a path, so folders are compared by inode number.
    struct stat st {};
    EXPECT_EQ(::fstat(parent, &st), 0);
    told.push_back(st.st_ino);
    return std::error_code();
  };
  auto ino_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  ASSERT_TRUE(open_entry_dir(root, "old/new/newer/f.txt", true, note).has_value());
  // old exists already, so the root is not reported; new is created in old, then newer in old/new,
  // which gives these two parents, outermost first.
  EXPECT_EQ(told, (std::vector<ino_t>{ino_of(root / "old"), ino_of(root / "old" / "new")}));

  told.clear();
  ASSERT_TRUE(open_entry_dir(root, "old/new/newer/g.txt", true, note).has_value());
  EXPECT_TRUE(told.empty());

  // Its error fails the open, as any failure to make the new folder durable must.
  auto refused = open_entry_dir(root, "other/f.txt", true,
                                [](int) { return std::make_error_code(std::errc::io_error); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::errc::io_error);
}

TEST_F(LocalWriteTest, NeverWalksThroughALinkBelowTheRoot) {
  fs::create_symlink(outside, root / "escape");
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "inner");  // a link, even one inside
  write_file(root / "file", "x");
  struct Case {
    std::string relative;
    std::errc expected;
  };
  // A link opened as a directory without following reports "not a directory".
  for (const Case& c :
       {Case{"escape/x.txt", std::errc::not_a_directory},
        Case{"escape/new/x.txt", std::errc::not_a_directory},
        Case{"inner/x.txt", std::errc::not_a_directory},
        Case{"file/x.txt", std::errc::not_a_directory},
        Case{"../outside/x.txt", std::errc::invalid_argument},
        Case{"a//x.txt", std::errc::invalid_argument}, Case{"", std::errc::invalid_argument}}) {
    SCOPED_TRACE(c.relative);
    // Creation is asked for on purpose: if the link were followed, escape/new/x.txt would make a
    // folder new in outside, which the check after the loop would find.
    auto dir = open_entry_dir(root, c.relative, true);
    ASSERT_FALSE(dir.has_value());
    // A parent segment, an empty segment and an empty path are refused for their form with EINVAL,
    // whatever is on disk.
    EXPECT_EQ(dir.error(), c.expected);
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(LocalWriteTest, TheRootItselfMayBeALinkButMustExist) {
  fs::create_directory_symlink(outside, base / "linked-root");
  auto through = open_entry_dir(base / "linked-root", "x.txt", true);
  ASSERT_TRUE(through.has_value()) << through.error().message();

  auto missing = open_entry_dir(base / "nowhere", "x.txt", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // The create flag covers folders below the root, not the root itself.
  EXPECT_FALSE(fs::exists(base / "nowhere"));
}

TEST_F(LocalWriteTest, DroppedDownloadLeavesTheOldFileAndNoTemporaryFile) {
  write_file(root / "a.txt", "old content");
  auto dir = open_entry_dir(root, "a.txt", true);
  ASSERT_TRUE(dir.has_value());
  {
    // The inner scope ends the pending file's life without a commit, so its destructor has to
    // remove the temporary.
    auto pending = PendingFile::create(*dir);
    ASSERT_TRUE(pending.has_value()) << pending.error().message();
    ASSERT_TRUE(pending->write("half of the new").has_value());
    EXPECT_EQ(temp_files(root).size(), 1u);
  }
  EXPECT_EQ(read_file(root / "a.txt"), "old content");
  EXPECT_TRUE(temp_files(root).empty());
}

TEST_F(LocalWriteTest, CommitReplacesFileOrLinkInOneStep) {
  write_file(root / "file.txt", "old");
  write_file(outside / "target.txt", "must stay");
  fs::create_symlink(outside / "target.txt", root / "link.txt");
  // One entry that is a file, one that is a link and one where nothing exists yet.
  for (std::string name : {"file.txt", "link.txt", "new.txt"}) {
    SCOPED_TRACE(name);
    auto dir = open_entry_dir(root, name, true);
    ASSERT_TRUE(dir.has_value());
    // The pending file borrows the descriptor of dir, so dir is declared first and destroyed last.
    auto pending = PendingFile::create(*dir);
    ASSERT_TRUE(pending.has_value());
    ASSERT_TRUE(pending->write("new bytes").has_value());
    ASSERT_TRUE(pending->finish().has_value());
    EXPECT_GT(pending->mtime_seconds(), 0);
    ASSERT_TRUE(pending->commit().has_value());
    EXPECT_FALSE(fs::is_symlink(root / name));
    EXPECT_EQ(read_file(root / name), "new bytes");
  }
  // Writing through link.txt instead of replacing the link would have changed this file.
  EXPECT_EQ(read_file(outside / "target.txt"), "must stay");
  EXPECT_TRUE(temp_files(root).empty());
}

TEST_F(LocalWriteTest, CommitOverADirectoryFailsAndCleansUp) {
  fs::create_directories(root / "taken" / "child");
  // Opening succeeds although the entry is a directory, because only its parent is opened; the
  // clash shows at commit.
  auto dir = open_entry_dir(root, "taken", true);
  ASSERT_TRUE(dir.has_value());
  auto pending = PendingFile::create(*dir);
  ASSERT_TRUE(pending.has_value());
  ASSERT_TRUE(pending->finish().has_value());
  auto placed = pending->commit();
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error(), std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_directory(root / "taken" / "child"));
  // The pending object is still alive here, so the failed commit itself must have removed the
  // temporary, not the destructor.
  EXPECT_TRUE(temp_files(root).empty());
}

TEST_F(LocalWriteTest, SymlinkReplacesFileAndLinkButNotDirectory) {
  write_file(root / "f", "data");
  // The target does not exist, so this also covers replacing a dangling link.
  fs::create_symlink("old-target", root / "l");
  fs::create_directories(root / "d");
  for (std::string name : {"f", "l", "new"}) {
    SCOPED_TRACE(name);
    auto dir = open_entry_dir(root, name, true);
    ASSERT_TRUE(dir.has_value());
    ASSERT_TRUE(replace_with_symlink(*dir, "../some where").has_value());
    // The target is stored as plain text: the space and the leading parent segment come back
    // unchanged.
    EXPECT_EQ(fs::read_symlink(root / name), "../some where");
  }
  auto dir = open_entry_dir(root, "d", true);
  ASSERT_TRUE(dir.has_value());
  auto made = replace_with_symlink(*dir, "x");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_directory(root / "d"));
  EXPECT_TRUE(temp_files(root).empty());
}

TEST_F(LocalWriteTest, RemoveTellsWhatWasThereAndKeepsLinkTargets) {
  write_file(outside / "target.txt", "kept");
  fs::create_symlink(outside / "target.txt", root / "link");
  write_file(root / "file", "x");
  fs::create_directories(root / "dir");
  struct Case {
    std::string name;
    std::optional<bool> removed;  // none: an error
  };
  for (const Case& c :
       {Case{"link", true}, Case{"file", true}, Case{"absent", false}, Case{"dir", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    // The parent of each name is the root, so even absent opens without creation; remove_entry is
    // what reports that nothing was there.
    auto dir = open_entry_dir(root, c.name, false);
    ASSERT_TRUE(dir.has_value());
    auto removed = remove_entry(*dir);
    // Tests whether a result is expected at all, not its value: absent holds false and still takes
    // this branch.
    if (c.removed) {
      ASSERT_TRUE(removed.has_value()) << removed.error().message();
      EXPECT_EQ(*removed, *c.removed);
    } else {
      ASSERT_FALSE(removed.has_value());
      EXPECT_EQ(removed.error(), std::errc::is_a_directory);
    }
  }
  EXPECT_EQ(read_file(outside / "target.txt"), "kept");
  EXPECT_FALSE(fs::exists(root / "file"));
  EXPECT_TRUE(fs::is_directory(root / "dir"));
}

TEST_F(LocalWriteTest, StatAndHashSeeTheEntryNotWhatALinkPointsTo) {
  write_file(root / "file", "abc");
  // The link leads to a readable file beside it, so following it would give a valid hash; an error
  // proves that it was not followed.
  fs::create_symlink("file", root / "link");
  auto file_dir = open_entry_dir(root, "file", false);
  auto link_dir = open_entry_dir(root, "link", false);
  ASSERT_TRUE(file_dir && link_dir);
  EXPECT_EQ(stat_entry(*file_dir)->kind, EntryStat::Kind::kFile);
  EXPECT_EQ(stat_entry(*file_dir)->size, 3u);
  EXPECT_EQ(stat_entry(*link_dir)->kind, EntryStat::Kind::kSymlink);
  // b3sum of "abc".
  EXPECT_EQ(hash_entry(*file_dir).value(),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  auto through_link = hash_entry(*link_dir);
  ASSERT_FALSE(through_link.has_value());
  // A link as the entry itself gives ELOOP, whereas a link among the directories above it gives
  // ENOTDIR.
  EXPECT_EQ(through_link.error(), std::errc::too_many_symbolic_link_levels);
}

}  // namespace
}  // namespace zelkon::sync

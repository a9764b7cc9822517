// Folder syncs of a pull: once per folder, however many entries, and held open only so far.
#include "sync/folder_syncs.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelkon::sync {
namespace {

namespace fs = std::filesystem;

class FolderSyncsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / fmt::format("zelkon-folder-syncs-{}", ::getpid());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  EntryDir dir_of(const std::string& relative) {
    auto dir = open_entry_dir(root, relative, true);
    EXPECT_TRUE(dir.has_value()) << relative;
    return std::move(*dir);
  }

  fs::path root;
};

TEST_F(FolderSyncsTest, EachFolderIsSyncedOncePerRound) {
  FolderSyncs folders;
  for (const char* entry : {"a/one", "a/two", "b/one", "a/three", "top"}) {
    ASSERT_TRUE(folders.add(dir_of(entry)).has_value()) << entry;
  }
  EXPECT_EQ(folders.pending(), 3u);  // a, b and the root
  ASSERT_TRUE(folders.sync_all().has_value());
  EXPECT_EQ(folders.pending(), 0u);
  EXPECT_EQ(folders.synced(), 3u);
  ASSERT_TRUE(folders.sync_all().has_value());  // nothing new: nothing synced
  EXPECT_EQ(folders.synced(), 3u);
  ASSERT_TRUE(folders.add(dir_of("a/four")).has_value());
  ASSERT_TRUE(folders.sync_all().has_value());
  EXPECT_EQ(folders.synced(), 4u);
}

TEST_F(FolderSyncsTest, TooManyOpenFoldersAreSyncedEarly) {
  FolderSyncs folders;
  const std::size_t count = FolderSyncs::kMaxOpenFolders + 3;
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(folders.add(dir_of(fmt::format("d{}/f", i))).has_value()) << i;
  }
  EXPECT_EQ(folders.synced(), FolderSyncs::kMaxOpenFolders);
  EXPECT_EQ(folders.pending(), 3u);
  ASSERT_TRUE(folders.sync_all().has_value());
  EXPECT_EQ(folders.synced(), count);
}

// A commit on another thread syncs the folders handed to it; those remembered from then on
// stay here, and a failure of its sync fails every later call here.
TEST_F(FolderSyncsTest, HandedOverFoldersAreSyncedThereAndAFailureThereFailsLaterCalls) {
  FolderSyncs folders;
  ASSERT_TRUE(folders.add(dir_of("a/one")).has_value());
  ASSERT_TRUE(folders.add(dir_of("b/one")).has_value());
  FolderSyncs handed;
  folders.hand_over(handed);
  EXPECT_EQ(folders.pending(), 0u);
  EXPECT_EQ(handed.pending(), 2u);
  ASSERT_TRUE(folders.add(dir_of("a/two")).has_value());  // remembered again here
  EXPECT_EQ(folders.pending(), 1u);
  ASSERT_TRUE(handed.sync_all().has_value());
  EXPECT_EQ(handed.synced(), 2u);
  EXPECT_EQ(folders.synced(), 0u);

  folders.note_failure(std::make_error_code(std::errc::io_error));
  EXPECT_EQ(folders.add(dir_of("c/one")).error(), std::errc::io_error);
  EXPECT_EQ(folders.sync_all().error(), std::errc::io_error);
  FolderSyncs after;
  folders.hand_over(after);  // the failure goes with what is handed over
  EXPECT_EQ(after.sync_all().error(), std::errc::io_error);
}

}  // namespace
}  // namespace zelkon::sync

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

}  // namespace
}  // namespace zelkon::sync

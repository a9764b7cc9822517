// The walk of a local folder.
#include "sync/local_walk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/unprivileged_child_test_util.h"
#include "sync/local_write.h"

namespace zelkon::sync {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

// The names of a folder in the order the operating system lists them.
std::vector<std::string> listing_order(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

class LocalWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("zelkon-s1-walk-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir / "outside/inner");
    std::ofstream(dir / "outside/inner/never") << "x";
    root = dir / "root";
    fs::create_directories(root / "d/e");
    std::ofstream(root / "d/x") << "x";
    std::ofstream(root / "d/e/z") << "z";
    std::ofstream(root / "y") << "y";
    std::ofstream(root / ".hidden") << "h";
    fs::create_symlink(dir / "outside", root / "dirlink");
    fs::create_symlink("missing-target", root / "dangling");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  }
  void TearDown() override {
    fs::permissions(root / "d", fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir);
  }
  fs::path dir, root;
};

TEST_F(LocalWalk, ListsFilesAndLinksDepthFirstWithoutFollowingLinksOrListingPipes) {
  auto walked = collect_local_files(root);
  ASSERT_TRUE(walked.has_value()) << walked.error().text();
  EXPECT_THAT(*walked, UnorderedElementsAre(root / "d/x", root / "d/e/z", root / "y",
                                            root / ".hidden", root / "dirlink", root / "dangling"));

  // Each folder's entries come right where the folder stands in its parent's listing.
  std::vector<fs::path> expected;
  std::function<void(const fs::path&)> expect_dir = [&](const fs::path& d) {
    for (const auto& name : listing_order(d)) {
      const fs::path p = d / name;
      if (fs::is_symlink(p) || fs::is_regular_file(p))
        expected.push_back(p);
      else if (fs::is_directory(p))
        expect_dir(p);
    }
  };
  expect_dir(root);
  EXPECT_EQ(*walked, expected);
}

// The push decides by the walk's metadata: it must be each entry's own, a link's never its
// target's, and the same as a later lstat of an entry that did not change.
TEST_F(LocalWalk, EntriesCarryTheirOwnMetadata) {
  auto walked = collect_local_entries(root);
  ASSERT_TRUE(walked.has_value()) << walked.error().text();
  auto paths = collect_local_files(root);
  ASSERT_TRUE(paths.has_value()) << paths.error().text();
  ASSERT_EQ(walked->size(), paths->size());
  for (std::size_t i = 0; i < walked->size(); ++i) {
    const LocalEntry& entry = (*walked)[i];
    SCOPED_TRACE(entry.path.string());
    EXPECT_EQ(entry.path, (*paths)[i]);
    ASSERT_TRUE(entry.info.has_value());
    struct stat own {};
    ASSERT_EQ(::lstat(entry.path.c_str(), &own), 0);
    EXPECT_EQ(entry.info->st_mode, own.st_mode);
    EXPECT_EQ(entry.info->st_ino, own.st_ino);
    EXPECT_EQ(entry.info->st_size, own.st_size);
    EXPECT_EQ(entry.info->st_mtim.tv_sec, own.st_mtim.tv_sec);
    EXPECT_EQ(entry.info->st_mtim.tv_nsec, own.st_mtim.tv_nsec);
    const bool is_link = entry.path.filename() == "dirlink" || entry.path.filename() == "dangling";
    EXPECT_EQ(S_ISLNK(entry.info->st_mode), is_link);
  }
}

// A download cut by a crash leaves its temporary file beside the target; it is the pull's
// half-written copy, never a user's file, so a push must not upload it.
// Only the exact generated form is one: a user's file that merely shares the prefix is synced.
TEST_F(LocalWalk, LeavesOutTheTemporaryFilesOfDownloads) {
  std::ofstream(root / "d" / new_download_temp_name()) << "half";
  std::ofstream(root / ".zelkon-pull-0123456789abcdef") << "a user's file";
  std::ofstream(root / ".zelkon-pull-") << "a user's file";
  std::ofstream(root / ".zelkon-pull-mine.txt") << "a user's file";
  std::ofstream(root / ".zelkon-pull-0123456789ABCDEF") << "a user's file";
  std::ofstream(root / "d" / "x.zelkon-pull-1") << "a user's file";
  auto walked = collect_local_files(root);
  ASSERT_TRUE(walked.has_value()) << walked.error().text();
  EXPECT_THAT(*walked,
              UnorderedElementsAre(root / "d/x", root / "d/e/z", root / "y", root / ".hidden",
                                   root / "dirlink", root / "dangling", root / "d/x.zelkon-pull-1",
                                   root / ".zelkon-pull-", root / ".zelkon-pull-mine.txt",
                                   root / ".zelkon-pull-0123456789ABCDEF",
                                   root / ".zelkon-pull-0123456789abcdef"));
}

// Old temporary files are a killed run's; new ones may be a download still running.
TEST_F(LocalWalk, RemovesOnlyStaleDownloadTemporariesAndNeverThroughLinks) {
  const auto now = fs::file_time_type::clock::now();
  const auto make = [](const fs::path& path, fs::file_time_type written) {
    std::ofstream(path) << "half";
    fs::last_write_time(path, written);
  };
  const std::string old_a = new_download_temp_name(), old_b = new_download_temp_name();
  const std::string fresh = new_download_temp_name(), outside = new_download_temp_name();
  make(root / old_a, now - std::chrono::hours(2));
  make(root / "d/e" / old_b, now - std::chrono::hours(2));
  make(root / "d" / fresh, now);
  make(root / "d/keep.zelkon-pull-1", now - std::chrono::hours(2));     // a user's name
  make(root / "d/.zelkon-pull-mine.txt", now - std::chrono::hours(2));  // a user's name too
  // A user's name of the old form without this client's mark.
  make(root / "d/.zelkon-pull-0123456789abcdef", now - std::chrono::hours(2));
  make(dir / "outside/inner" / outside, now - std::chrono::hours(2));

  EXPECT_EQ(
      remove_stale_download_temps(root, std::chrono::system_clock::now() - std::chrono::minutes(1)),
      2u);
  EXPECT_FALSE(fs::exists(root / old_a));
  EXPECT_FALSE(fs::exists(root / "d/e" / old_b));
  EXPECT_TRUE(fs::exists(root / "d" / fresh));
  EXPECT_TRUE(fs::exists(root / "d/keep.zelkon-pull-1"));
  EXPECT_TRUE(fs::exists(root / "d/.zelkon-pull-mine.txt"));
  EXPECT_TRUE(fs::exists(root / "d/.zelkon-pull-0123456789abcdef"));
  EXPECT_TRUE(fs::exists(dir / "outside/inner" / outside));
  EXPECT_TRUE(fs::exists(root / "d/x"));
  EXPECT_EQ(remove_stale_download_temps(root / "absent"), 0u);
}

TEST_F(LocalWalk, FailsAsAWholeOnARootThatIsNoFolderOrIsMissing) {
  for (const fs::path& bad : {root / "y", root / "absent"}) {
    SCOPED_TRACE(bad.string());
    auto walked = collect_local_files(bad);
    ASSERT_FALSE(walked.has_value());
    EXPECT_EQ(walked.error().kind(), ApiError::Kind::kIo);
    EXPECT_NE(walked.error().text().find(bad.string()), std::string::npos) << walked.error().text();
  }
}

TEST_F(LocalWalk, AnUnreadableSubfolderFailsTheWholeWalk) {
  fs::permissions(root / "d", fs::perms::none);
  auto check = [&]() -> std::string {
    auto walked = collect_local_files(root);
    if (walked) return fmt::format("walk succeeded with {} entries", walked->size());
    if (walked.error().kind() != ApiError::Kind::kIo) return "not an io error";
    if (walked.error().text().find("Permission denied") == std::string::npos)
      return walked.error().text();
    return "";
  };
  if (::geteuid() == 0) {
    auto result = testing_support::run_unprivileged(check);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "");
  } else {
    EXPECT_EQ(check(), "");
  }
}

TEST_F(LocalWalk, ASetCancelTokenEndsTheWalk) {
  remote::CancelToken cancel;
  cancel.cancel();
  auto walked = collect_local_files(root, &cancel);
  ASSERT_FALSE(walked.has_value());
}

}  // namespace
}  // namespace zelkon::sync

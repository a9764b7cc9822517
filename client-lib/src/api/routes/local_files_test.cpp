// Confined opens under a local folder: links out, FIFOs, folders, absent names.
#include "api/routes/local_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace zelkon::api {
namespace {

namespace fs = std::filesystem;

class LocalFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zelkon-local-files-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    folder_ = root_ / "folder";
    fs::create_directories(folder_ / "sub");
    std::ofstream(folder_ / "sub" / "a.txt") << "inside";
    std::ofstream(root_ / "outside.txt") << "secret";
    fs::create_symlink(root_ / "outside.txt", folder_ / "abs-out");
    fs::create_symlink("../outside.txt", folder_ / "rel-out");
    fs::create_symlink("sub/a.txt", folder_ / "rel-in");
    ::mkfifo((folder_ / "fifo").c_str(), 0600);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_, folder_;
};

TEST_F(LocalFilesTest, OpensRegularFilesBeneathTheFolderOnly) {
  using Kind = LocalOpenError::Kind;
  struct Case {
    std::string path;
    std::optional<Kind> failure;  // none: opened
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/sub/a.txt", std::nullopt, ""},
      {"sub//a.txt", std::nullopt, ""},
      {"./sub/a.txt", std::nullopt, ""},
      {"rel-in", std::nullopt, ""},
      {"abs-out", Kind::kOutside, "forbidden: path traversal denied"},
      {"rel-out", Kind::kOutside, "forbidden: path traversal denied"},
      {"sub/../../outside.txt", Kind::kOutside, "forbidden: path traversal denied"},
      {"missing.txt", Kind::kAbsent, ""},
      {"sub/a.txt/x", Kind::kAbsent, ""},
      {"fifo", Kind::kFailed, "server error: not a regular file"},
      {"sub", Kind::kFailed, "server error: Is a directory"},
      {"", Kind::kFailed, "server error: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = open_local_file(folder_, c.path);
    if (!c.failure) {
      ASSERT_TRUE(opened.has_value());
      EXPECT_GT(opened->size, 0u);
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, *c.failure);
    if (!c.message.empty()) {
      EXPECT_EQ(opened.error().error.text(), c.message);
    }
  }
  auto gone = open_local_file(root_ / "no-such-folder", "a.txt");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, LocalOpenError::Kind::kAbsent);
}

TEST_F(LocalFilesTest, EntryTestsNeverReachOutside) {
  auto folder = open_local_folder(folder_, "/");
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(local_entry_exists(*folder, "sub"));
  EXPECT_TRUE(local_entry_exists(*folder, "rel-in"));
  EXPECT_TRUE(local_entry_exists(*folder, "fifo"));
  for (std::string_view name :
       {"rel-out", "abs-out", "..", ".", "", "../outside.txt", "sub/a.txt", "missing"})
    EXPECT_FALSE(local_entry_exists(*folder, name)) << name;
  EXPECT_FALSE(open_local_folder(folder_, "rel-out").has_value());

  auto located = locate_local_entry(folder_, "/rel-in");
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(*located, fs::canonical(folder_ / "sub" / "a.txt"));
}

}  // namespace
}  // namespace zelkon::api

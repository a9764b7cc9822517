// Tests of whole-file replacement and reading.
#include "config/atomic_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zelkon::config {
namespace {

namespace fs = std::filesystem;

// Runs the file functions against a real directory created for each test and removed afterwards.
// Besides content and mode, the tests count directory entries, since a temporary file left behind
// would show up as one too many. The failure cases provoke genuine system errors instead of
// simulating them.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests running in parallel processes out of each
    // other's directory.
    dir_ = fs::temp_directory_path() /
           ("atomic-file-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  fs::path dir_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST_F(AtomicFileTest, ReplacesContentAndModeLeavingNoTemporaryFile) {
  const fs::path file = dir_ / "config.yaml";
  { std::ofstream(file) << "old content that is longer than the new one\n"; }
  ::chmod(file.c_str(), 0644);
  // The old text is longer, so writing in place without truncation would leave its tail and fail
  // the comparison.
  ASSERT_TRUE(write_file_atomically(file, "new\n").has_value());
  EXPECT_EQ(read_whole_file(file).value(), "new\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(entries(), 1u);

  const fs::path fresh = dir_ / "fresh.yaml";
  ASSERT_TRUE(write_file_atomically(fresh, "").has_value());
  EXPECT_EQ(read_whole_file(fresh).value(), "");
  EXPECT_EQ(mode_of(fresh), 0600u);
}

TEST_F(AtomicFileTest, SymbolicLinkKeepsPointingAtTheReplacedFile) {
  fs::create_directories(dir_ / "dotfiles");
  const fs::path real = dir_ / "dotfiles" / "config.yaml";
  { std::ofstream(real) << "old"; }
  const fs::path link = dir_ / "config.yaml";
  fs::create_symlink(real, link);
  ASSERT_TRUE(write_file_atomically(link, "new").has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_whole_file(real).value(), "new");
  // Counted in the link's target folder, because that is where the temporary file is created.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "dotfiles"), {}), 1);
}

TEST_F(AtomicFileTest, FailureLeavesTargetAndDirectoryAsTheyWere) {
  // Faults that hold for root: a directory where the file should be, a file where the
  // directory should be.
  const fs::path taken = dir_ / "taken";
  fs::create_directories(taken / "inner");
  // Here the temporary file is created and written, and only the rename onto a directory fails, so
  // the single remaining entry shows that the clean-up ran.
  auto result = write_file_atomically(taken, "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step, AtomicWriteError::Step::kWrite);
  EXPECT_FALSE(result.error().message.empty());
  EXPECT_TRUE(fs::is_directory(taken / "inner"));
  EXPECT_EQ(entries(), 1u);

  const fs::path blocker = dir_ / "blocker";
  { std::ofstream(blocker) << "keep"; }
  // This one fails earlier: no temporary file can be created beneath a regular file. The two
  // entries counted below are "taken" and "blocker".
  EXPECT_FALSE(write_file_atomically(blocker / "config.yaml", "x").has_value());
  EXPECT_EQ(read_whole_file(blocker).value(), "keep");
  EXPECT_EQ(entries(), 2u);
}

TEST_F(AtomicFileTest, ReadReportsMissingFile) {
  auto text = read_whole_file(dir_ / "missing");
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().find("No such file"), std::string::npos) << text.error();
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  // In order: an impossible lead byte, a cut-off pair, an overlong slash, the surrogate U+D800,
  // 0x110000 just past the last code point, a stray continuation byte and a cut-off triple.
  for (const char* bad :
       {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80", "\xe2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelkon::config

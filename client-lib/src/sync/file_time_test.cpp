// File modification times in epoch milliseconds.
#include "sync/file_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelkon::sync {
namespace {

namespace fs = std::filesystem;

class FileTime : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("zelkon-s1-mtime-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "f";
    std::ofstream(file) << "x";
  }
  void TearDown() override { fs::remove_all(dir); }
  void set_mtime(const fs::path& p, time_t sec, long nsec) {
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  fs::path dir, file;
};

TEST_F(FileTime, GivesWholeMillisecondsSinceTheEpoch) {
  struct Case {
    time_t sec;
    long nsec;
    std::int64_t ms;
  } cases[] = {
      {1, 500'000'000, 1500},
      {0, 0, 0},
      {0, 999'999, 0},  // sub-millisecond parts are cut, not rounded
      {1'700'000'000, 123'456'789, 1'700'000'000'123},
      // Before the epoch the count is negative and still rounds down: 1.5 s before is -1500,
      // 0.0005 s before is -1 (not 0, which would be the epoch itself).
      {-2, 500'000'000, -1500},
      {-1, 999'500'000, -1},
      {-315'619'200, 0, -315'619'200'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    set_mtime(file, c.sec, c.nsec);
    auto ms = file_mtime_ms(file);
    ASSERT_TRUE(ms.has_value()) << ms.error().text();
    EXPECT_EQ(*ms, c.ms);
  }
}

TEST_F(FileTime, FollowsSymbolicLinks) {
  set_mtime(file, 42, 0);
  fs::create_symlink(file, dir / "link");
  EXPECT_EQ(file_mtime_ms(dir / "link"), 42'000);
}

TEST_F(FileTime, MissingFilesAreIoErrors) {
  auto missing = file_mtime_ms(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "io error: No such file or directory");
}

}  // namespace
}  // namespace zelkon::sync

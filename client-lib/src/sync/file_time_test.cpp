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

TEST_F(FileTime, TimesBeforeTheEpochAndMissingFilesAreIoErrors) {
  set_mtime(file, -2, 500'000'000);  // 1.5 s before the epoch
  auto before = file_mtime_ms(file);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().kind(), ApiError::Kind::kIo);
  EXPECT_TRUE(before.error().text().starts_with("io error: system time error: "))
      << before.error().text();
  EXPECT_NE(before.error().text().find("1.500000000"), std::string::npos) << before.error().text();

  auto missing = file_mtime_ms(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "io error: No such file or directory");
}

}  // namespace
}  // namespace zelkon::sync

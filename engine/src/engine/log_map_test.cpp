// Tests of LogMap: copies of what the file holds, and failures instead of SIGBUS.
#include "engine/log_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "engine/engine_test_util.h"
#include "engine/file_io.h"

namespace zelkon::engine {
namespace {

using testing::TempDir;

class LogMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fd = open_fd(dir_.file("db").c_str(), O_RDWR | O_CREAT);
    ASSERT_TRUE(fd);
    file_ = UniqueFd(*fd);
    for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(pwrite_all(file_.get(), bytes_.data(), bytes_.size(), 0));
    map_ = LogMap::open(file_.get());
    ASSERT_NE(map_, nullptr);
  }

  TempDir dir_;
  UniqueFd file_;
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(3 * 4096 + 100);
  std::shared_ptr<const LogMap> map_;
};

TEST_F(LogMapTest, CopiesWhatTheFileHoldsAlsoAfterItGrew) {
  std::vector<std::uint8_t> out(5000);
  ASSERT_TRUE(map_->copy(out.data(), 4000, out.size()));
  EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes_.begin() + 4000));

  // Appended after the map was made: the same map reads it.
  const std::vector<std::uint8_t> more(8192, 0xAB);
  ASSERT_TRUE(pwrite_all(file_.get(), more.data(), more.size(), bytes_.size()));
  ASSERT_TRUE(map_->copy(out.data(), bytes_.size() + 100, out.size()));
  EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0xAB));
}

// Pages the file does not hold (never written, or cut away) fail the copy; the process lives.
TEST_F(LogMapTest, PagesPastTheEndFailInsteadOfEndingTheProcess) {
  std::vector<std::uint8_t> out(100);
  // Asking ahead for any range, even one no file could hold, never faults.
  for (const std::uint64_t at : {std::uint64_t{8 * 4096}, LogMap::kSpan - 10, LogMap::kSpan,
                                 ~std::uint64_t{0} - 10}) {
    map_->prefetch(at, out.size());
  }
  EXPECT_FALSE(map_->copy(out.data(), 8 * 4096, out.size()));
  ASSERT_EQ(::ftruncate(file_.get(), 4096), 0);
  EXPECT_FALSE(map_->copy(out.data(), 2 * 4096 + 10, out.size()));
  EXPECT_TRUE(map_->copy(out.data(), 10, out.size()));
  EXPECT_FALSE(map_->copy(out.data(), LogMap::kSpan - 10, out.size()));
  EXPECT_FALSE(map_->copy(out.data(), ~std::uint64_t{0} - 10, out.size()));
}

}  // namespace
}  // namespace zelkon::engine

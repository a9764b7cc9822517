// Tests of the token asked of callers from other machines: its form, where and how it is kept.
#include "app/network_token.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace zelkon::app {
namespace {
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(NetworkToken, IsSixtyFourHexDigitsAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string token = make_network_token();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 8u);
}

// Kept beside the state file, readable by the user alone, and replaced by the next start's.
TEST(NetworkToken, IsKeptForTheUserAloneBesideTheStateFile) {
  const fs::path dir = fs::path(::testing::TempDir()) / "network-token-test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path path = network_token_path(dir / "state.zelkon");
  EXPECT_EQ(path, dir / "state.zelkon.api-token");
  {
    std::ofstream old(path);
    old << "an earlier start's token\n";
  }
  fs::permissions(path, fs::perms::all);
  ASSERT_TRUE(keep_network_token(path, "abc123"));
  EXPECT_EQ(read_text(path), "abc123\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_FALSE(keep_network_token(dir / "no-such-dir" / "x.api-token", "abc123"));
  EXPECT_EQ(address_with_token("0.0.0.0:9400", "abc123"), "http://0.0.0.0:9400/?token=abc123");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelkon::app

// Confinement of outside paths to the relationship's remote path and local folder.
#include "sync/path_confinement.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelkon::sync {
namespace {

namespace fs = std::filesystem;

TEST(RemoteRelativePath, KeepsOnlyPlainPathsBelowTheRemoteRoot) {
  struct Case {
    const char* path;
    const char* root;
    std::optional<std::string> relative;  // none: refused
  } cases[] = {
      {"/docs/a/b.txt", "/docs/", "a/b.txt"},
      {"/docs/a/b.txt", "/docs", "a/b.txt"},
      {"/x.txt", "/", "x.txt"},
      {"/x.txt", "", "x.txt"},
      {"/docs//a.txt", "/docs/", "a.txt"},     // slashes after the root are dropped
      {"/docs/a//b", "/docs/", std::nullopt},  // an empty segment inside
      {"/docs", "/docs/", std::nullopt},       // the root itself
      {"/docs/", "/docs/", std::nullopt},
      {"/docsx/a.txt", "/docs", std::nullopt},  // a sibling that shares the prefix
      {"/other/a.txt", "/docs/", std::nullopt},
      {"/docs/../etc/passwd", "/docs/", std::nullopt},
      {"/docs/a/../../x", "/docs/", std::nullopt},
      {"/docs/./a", "/docs/", std::nullopt},
      {"/docs/a/..", "/docs/", std::nullopt},
      {"/..", "/", std::nullopt},
      {"/docs/..x/y", "/docs/", "..x/y"},  // a name that only starts with dots is fine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = remote_relative_path(c.path, c.root);
    if (c.relative) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.relative);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().kind(), ApiError::Kind::kServer);
      EXPECT_NE(got.error().message().find(c.path), std::string::npos) << got.error().text();
    }
  }
}

TEST(RemoteRelativePath, RefusesANulByteInsideThePath) {
  const std::string path("/docs/a\0b", 9);
  EXPECT_FALSE(remote_relative_path(path, "/docs/").has_value());
}

class ConfinedLocalPath : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("zelkon-s1-confine-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir / "root/real");
    fs::create_directories(dir / "outside");
    fs::create_symlink(dir / "outside", dir / "root/escape");
    fs::create_symlink("real", dir / "root/inner_link");
    std::ofstream(dir / "root/file") << "x";
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(ConfinedLocalPath, RefusesLinksAndFilesOnTheWayButAllowsMissingFoldersAndAFinalLink) {
  const fs::path root = dir / "root";
  struct Case {
    const char* relative;
    bool allowed;
  } cases[] = {
      {"a.txt", true},
      {"real/a.txt", true},
      {"new/deeper/a.txt", true},   // created later as plain folders
      {"escape", true},             // the link itself is replaced or removed, not followed
      {"escape/a.txt", false},      // through a link to outside
      {"inner_link/a.txt", false},  // even a link that stays inside: it could be swapped
      {"file/a.txt", false},        // a file where a folder is needed
      {"../outside/a.txt", false},
      {"real/../../outside/a", false},
      {"/etc/passwd", false},
      {"", false},
      {"real//a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto got = confined_local_path(root, c.relative);
    EXPECT_EQ(got.has_value(), c.allowed) << (got ? got->string() : got.error().text());
    if (got) {
      EXPECT_EQ(*got, root / c.relative);
    }
  }
}

}  // namespace
}  // namespace zelkon::sync

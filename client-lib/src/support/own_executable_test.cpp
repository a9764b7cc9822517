/*
 * Checks executable_from_link against link texts with and without the mark, two of them built on a
 * real file in a temporary folder that is made before the test and removed after it.
 */
#include "support/own_executable.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace zelkon::support {
namespace {
namespace fs = std::filesystem;

// A folder of its own holding a file whose real name ends with the kernel's mark.
class ExecutableLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's final name over the six X's, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "zelkon-exe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "named (deleted)") << "x";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ExecutableLinkTest, DropsTheDeletionMarkOnlyWhenTheMarkedNameIsNoFile) {
  struct Case {
    std::string link;
    std::string expected;
  };
  const std::string d = dir_.string();
  // In the last case the doubled name is no file, so one mark goes.
  const Case cases[] = {
      {"/usr/bin/zelkon-client (deleted)", "/usr/bin/zelkon-client"},
      {"/opt/Zelkon Client/zelkon-client (deleted)", "/opt/Zelkon Client/zelkon-client"},
      {"/usr/bin/zelkon-client", "/usr/bin/zelkon-client"},
      {d + "/named (deleted)", d + "/named (deleted)"},
      {d + "/named (deleted) (deleted)", d + "/named (deleted)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(executable_from_link(c.link), fs::path(c.expected)) << c.link;
  }
}

}  // namespace
}  // namespace zelkon::support

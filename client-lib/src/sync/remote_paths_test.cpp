// Remote paths of local entries.
#include "sync/remote_paths.h"

#include <gtest/gtest.h>

namespace zelkon::sync {
namespace {

// The remotes "/", "" and "///" all strip down to nothing, so the single slash added before the
// relative path gives "/a.txt" for each.
TEST(RemotePathFor, JoinsTheRemotePathWithoutItsTrailingSlashesAndTheRelativePath) {
  struct Case {
    // Converted to a path at the call; the lone byte FF in one row must come out as the three
    // bytes EF BF BD.
    const char* relative;
    const char* remote;
    const char* expected;
  } cases[] = {
      {"a.txt", "/", "/a.txt"},
      {"a.txt", "", "/a.txt"},
      {"a.txt", "///", "/a.txt"},
      {"sub/a.txt", "/docs/", "/docs/sub/a.txt"},
      {"a.txt", "/docs", "/docs/a.txt"},
      {"a.txt", "/docs//", "/docs/a.txt"},
      {"bad\xff.txt", "/docs/", "/docs/bad\xEF\xBF\xBD.txt"},
      {"sp ace/q?#%.txt", "/d/", "/d/sp ace/q?#%.txt"},  // encoding is the URL's business
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    // EXPECT rather than ASSERT, so a failing row does not keep the later ones from running.
    EXPECT_EQ(remote_path_for(c.relative, c.remote), c.expected);
  }
}

}  // namespace
}  // namespace zelkon::sync

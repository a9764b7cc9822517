// The changes the server announced: a path counts as changed after a mark when it, or a folder
// above it, was announced after that mark.
#include "sync/remote_change_log.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelkon::sync {
namespace {

TEST(RemoteChangeLogTest, APathChangedWhenItOrAFolderAboveItWasAnnouncedAfterTheMark) {
  struct Case {
    const char* announced;
    const char* asked;
    bool changed;
  };
  const Case cases[] = {
      {"/docs/sub/a.txt", "/docs/sub/a.txt", true},
      {"/docs/sub", "/docs/sub/a.txt", true},
      {"/docs/sub/", "/docs/sub/a.txt", true},
      {"/", "/docs/sub/a.txt", true},
      {"/docs/sub/b.txt", "/docs/sub/a.txt", false},
      {"/docs/su", "/docs/sub/a.txt", false},
      {"/docs/sub/a.txt/x", "/docs/sub/a.txt", false},
  };
  for (const Case& c : cases) {
    RemoteChangeLog log;
    log.note(c.asked);  // before the mark: never counts
    const auto mark = log.mark();
    EXPECT_FALSE(log.changed_since(c.asked, mark)) << c.announced;
    log.note(c.announced);
    EXPECT_EQ(log.changed_since(c.asked, mark), c.changed) << c.announced << " " << c.asked;
    EXPECT_FALSE(log.changed_since(c.asked, log.mark())) << c.announced;
  }
}

TEST(RemoteChangeLogTest, PastItsMemoryEveryPathCountsAsChangedSinceAnOlderMark) {
  RemoteChangeLog log;
  const auto old_mark = log.mark();
  for (std::size_t i = 0; i <= RemoteChangeLog::kRemembered; ++i)
    log.note(fmt::format("/docs/f{}.txt", i));
  const auto recent_mark = log.mark();
  EXPECT_TRUE(log.changed_since("/elsewhere/never.txt", old_mark));
  EXPECT_FALSE(log.changed_since("/elsewhere/never.txt", recent_mark));
  log.note("/elsewhere/never.txt");
  EXPECT_TRUE(log.changed_since("/elsewhere/never.txt", recent_mark));
}

}  // namespace
}  // namespace zelkon::sync

// Tests of the debouncer's folding and flush rule, on a clock the test moves by hand.
#include "sync/debouncer.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelkon::sync {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;
using Kind = FsChangeKind;

class DebouncerTest : public ::testing::Test {
 protected:
  // Times relative to the test's start, in milliseconds.
  Debouncer::Clock::time_point at(int ms) const { return start_ + std::chrono::milliseconds(ms); }
  void add(const std::string& path, Kind kind, int ms) { debouncer_.add({path, kind}, at(ms)); }

  Debouncer debouncer_{DebounceTimes{100ms, 500ms}};
  Debouncer::Clock::time_point start_ = Debouncer::Clock::now();
};

TEST_F(DebouncerTest, LatestEventOfAPathWins) {
  struct Case {
    const char* name;
    std::vector<Kind> events;
    Kind expected;
  };
  const Case cases[] = {
      {"created then written", {Kind::kCreated, Kind::kModified}, Kind::kModified},
      {"created then removed", {Kind::kCreated, Kind::kRemoved}, Kind::kRemoved},
      {"removed then created again", {Kind::kRemoved, Kind::kCreated}, Kind::kCreated},
      {"written many times", {Kind::kModified, Kind::kModified, Kind::kModified}, Kind::kModified},
  };
  for (const auto& c : cases) {
    Debouncer debouncer(DebounceTimes{100ms, 500ms});
    int ms = 0;
    for (auto kind : c.events) debouncer.add({"/f/a.txt", kind}, at(ms += 10));
    auto due = debouncer.take_due(at(ms + 100));
    ASSERT_EQ(due.size(), 1u) << c.name;
    EXPECT_EQ(due[0], (LocalChange{"/f/a.txt", c.expected})) << c.name;
    EXPECT_TRUE(debouncer.empty()) << c.name;
  }
}

TEST_F(DebouncerTest, AnIsolatedChangeIsDueOneQuietPeriodAfterItsEvent) {
  add("/f/a.txt", Kind::kModified, 0);
  EXPECT_TRUE(debouncer_.take_due(at(99)).empty());
  EXPECT_FALSE(debouncer_.empty());
  EXPECT_THAT(debouncer_.take_due(at(100)),
              UnorderedElementsAre(LocalChange{"/f/a.txt", Kind::kModified}));
}

TEST_F(DebouncerTest, APathRewrittenEvery50MsIsHeldUntilItIsQuiet) {
  // The longest wait counts from the entry's latest event, so a path that keeps changing is
  // never handed over while it changes.
  for (int ms = 0; ms <= 1000; ms += 50) {
    add("/f/busy.log", Kind::kModified, ms);
    EXPECT_TRUE(debouncer_.take_due(at(ms)).empty()) << ms;
  }
  EXPECT_TRUE(debouncer_.take_due(at(1099)).empty());
  EXPECT_EQ(debouncer_.take_due(at(1100)).size(), 1u);
}

TEST_F(DebouncerTest, AQuietPathIsHandedOverWithinTheLongestWaitWhileOthersKeepChanging) {
  add("/f/once.txt", Kind::kCreated, 0);
  for (int ms = 40; ms < 500; ms += 40) {
    add("/f/busy.log", Kind::kModified, ms);
    ASSERT_TRUE(debouncer_.take_due(at(ms)).empty()) << ms;
  }
  add("/f/busy.log", Kind::kModified, 500);
  // Everything pending goes together, the busy path too.
  EXPECT_THAT(debouncer_.take_due(at(500)),
              UnorderedElementsAre(LocalChange{"/f/once.txt", Kind::kCreated},
                                   LocalChange{"/f/busy.log", Kind::kModified}));
}

TEST_F(DebouncerTest, TwoFilesChangedCloseTogetherArriveInOneFlush) {
  add("/f/a", Kind::kModified, 0);
  add("/f/b", Kind::kCreated, 10);
  EXPECT_TRUE(debouncer_.take_due(at(100)).empty());  // b is only 90 ms quiet
  EXPECT_THAT(debouncer_.take_due(at(110)),
              UnorderedElementsAre(LocalChange{"/f/a", Kind::kModified},
                                   LocalChange{"/f/b", Kind::kCreated}));
}

// With nothing pending the reader waits for an event alone: an idle folder never wakes it.
TEST_F(DebouncerTest, TheWaitIsTheQuietPeriodOnlyWhileSomethingIsPending) {
  EXPECT_EQ(debouncer_.next_wait(), std::nullopt);
  add("/f/a", Kind::kModified, 0);
  EXPECT_EQ(debouncer_.next_wait(), 100ms);
  ASSERT_EQ(debouncer_.take_due(at(100)).size(), 1u);
  EXPECT_EQ(debouncer_.next_wait(), std::nullopt);
  EXPECT_TRUE(debouncer_.take_due(at(100'000)).empty());
}

TEST_F(DebouncerTest, AClockThatSeemsToRunBackwardsFlushesNothingEarly) {
  add("/f/a", Kind::kModified, 1000);
  EXPECT_TRUE(debouncer_.take_due(at(0)).empty());
  EXPECT_EQ(debouncer_.take_due(at(1100)).size(), 1u);
}

TEST_F(DebouncerTest, ARescanKeepsItsMark) {
  debouncer_.add({"/f", Kind::kModified, true}, at(0));
  auto due = debouncer_.take_due(at(100));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_TRUE(due[0].rescan);
}

}  // namespace
}  // namespace zelkon::sync

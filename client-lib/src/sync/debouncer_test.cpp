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

  Debouncer debouncer_{DebounceTimes{100ms, 500ms}, "/f"};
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
    Debouncer debouncer(DebounceTimes{100ms, 500ms}, "/f");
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

TEST_F(DebouncerTest, MorePathsThanTheLimitFoldIntoOneRescanOfTheFolder) {
  const LocalChange rescan{"/f", Kind::kModified, true};
  struct Case {
    const char* name;
    int events;
    int distinct_paths;  // event i names path i % distinct_paths
    std::size_t expected_changes;
  };
  const Case cases[] = {
      {"as many paths as the limit", 4, 4, 4},
      {"events of a few paths beyond the limit", 40, 3, 3},
      {"one path beyond the limit", 5, 5, 1},
      {"a burst of many paths", 100'000, 100'000, 1},
  };
  for (const auto& c : cases) {
    Debouncer debouncer(DebounceTimes{100ms, 500ms}, "/f", 4);
    for (int i = 0; i < c.events; ++i)
      debouncer.add({"/f/" + std::to_string(i % c.distinct_paths), Kind::kCreated}, at(0));
    const auto due = debouncer.take_due(at(100));
    ASSERT_EQ(due.size(), c.expected_changes) << c.name;
    if (c.expected_changes == 1) {
      EXPECT_EQ(due[0], rescan) << c.name;
    }
    for (const auto& change : due) EXPECT_EQ(change.rescan, c.expected_changes == 1) << c.name;
    EXPECT_TRUE(debouncer.empty()) << c.name;
    EXPECT_EQ(debouncer.next_wait(), std::nullopt) << c.name;
  }
}

// The default limit keeps what a burst holds small, whatever its size.
TEST_F(DebouncerTest, ABurstOfAHundredThousandFilesIsOneChange) {
  for (int i = 0; i < 100'000; ++i)
    add("/f/d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".txt", Kind::kCreated, 0);
  EXPECT_THAT(debouncer_.take_due(at(100)),
              UnorderedElementsAre(LocalChange{"/f", Kind::kModified, true}));
}

TEST_F(DebouncerTest, AFoldedRescanKeepsTheFlushRuleOfTheEventsItStandsFor) {
  Debouncer debouncer(DebounceTimes{100ms, 500ms}, "/f", 2);
  debouncer.add({"/f/a", Kind::kCreated}, at(0));
  debouncer.add({"/f/b", Kind::kCreated}, at(200));
  debouncer.add({"/f/c", Kind::kCreated}, at(250));  // folds
  EXPECT_EQ(debouncer.next_wait(), 100ms);
  // Events go on every 50 ms: held while they come, but no longer than the longest wait from
  // the oldest event it stands for.
  for (int ms = 300; ms < 500; ms += 50) {
    debouncer.add({"/f/n" + std::to_string(ms), Kind::kModified}, at(ms));
    ASSERT_TRUE(debouncer.take_due(at(ms)).empty()) << ms;
  }
  EXPECT_THAT(debouncer.take_due(at(500)),
              UnorderedElementsAre(LocalChange{"/f", Kind::kModified, true}));
  // Taken, it starts over path by path.
  debouncer.add({"/f/a", Kind::kRemoved}, at(600));
  EXPECT_TRUE(debouncer.take_due(at(650)).empty());
  EXPECT_THAT(debouncer.take_due(at(700)),
              UnorderedElementsAre(LocalChange{"/f/a", Kind::kRemoved}));

  // A folded burst that stops is due one quiet period after its last event.
  debouncer.add({"/f/a", Kind::kCreated}, at(1000));
  debouncer.add({"/f/b", Kind::kCreated}, at(1000));
  debouncer.add({"/f/c", Kind::kCreated}, at(1000));
  debouncer.add({"/f/d", Kind::kCreated}, at(1080));
  EXPECT_TRUE(debouncer.take_due(at(1179)).empty());
  EXPECT_THAT(debouncer.take_due(at(1180)),
              UnorderedElementsAre(LocalChange{"/f", Kind::kModified, true}));
}

}  // namespace
}  // namespace zelkon::sync

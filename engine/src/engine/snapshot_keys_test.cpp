// Listing snapshots through the keys kept in memory: the listing and the reuse of a snapshot
// of an unchanged HEAD stay right through stores, snapshot deletes, reopens, kills and
// reclamation, with the snapshot entries spread over the index's pages.
#include "engine/snapshot_keys.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "engine/directory_test_util.h"
#include "engine/engine_test_util.h"
#include "engine/store_file.h"
#include "engine/version_manager.h"

namespace zelkon::engine {
namespace {

using testing::bytes_of;
using Names = std::vector<std::string>;

class SnapshotListingTest : public testing::TreeTest {
 protected:
  static void store(StorageEngine& engine, std::string_view path) {
    auto r = store_file(engine, RequestContext::system(), path, bytes_of(path), std::nullopt);
    ASSERT_TRUE(r) << r.error().display();
  }
  // Enough files that the index flushes pages, so snapshots lie in pages among other keys.
  static void store_many(StorageEngine& engine, std::string_view prefix) {
    for (int i = 0; i < 300; ++i) store(engine, fmt::format("/{}/f{}.txt", prefix, i));
  }
  static Result<SnapshotInfo> snap(StorageEngine& engine, const std::string& name) {
    return version_manager::create_snapshot(engine, RequestContext::system(), name, {});
  }
  Names names() {
    auto listed = list_snapshots(engine());
    EXPECT_TRUE(listed) << listed.error().display();
    Names out;
    if (listed) {
      for (const auto& s : *listed) out.push_back(s.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A snapshot asked for under a new name while HEAD is unchanged is the existing one.
  std::string reused_for_head(const std::string& new_name) {
    auto s = snap(engine(), new_name);
    EXPECT_TRUE(s) << s.error().display();
    return s ? s->name : std::string();
  }
};

TEST_F(SnapshotListingTest, ListingAndReuseHoldThroughDeletesReopensAndReclamation) {
  store_many(engine(), "a");
  ASSERT_TRUE(snap(engine(), "s1"));
  store_many(engine(), "b");
  ASSERT_TRUE(snap(engine(), "s2"));
  store(engine(), "/c.txt");
  EXPECT_EQ(names(), (Names{"s1", "s2"}));

  ASSERT_TRUE(version_manager::delete_snapshot(engine(), "s1"));
  EXPECT_EQ(names(), (Names{"s2"}));
  EXPECT_EQ(engine().counters()->snapshots.load(), 1u);
  auto again = version_manager::delete_snapshot(engine(), "s1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Not found: Snapshot not found: s1");

  ASSERT_TRUE(snap(engine(), "s3"));
  EXPECT_EQ(reused_for_head("unused"), "s3");

  reopen();
  EXPECT_EQ(names(), (Names{"s2", "s3"}));
  EXPECT_EQ(engine().counters()->snapshots.load(), 2u);
  EXPECT_EQ(reused_for_head("unused"), "s3");

  // A deleted name is free again.
  store(engine(), "/d.txt");
  ASSERT_TRUE(snap(engine(), "s1"));
  EXPECT_EQ(names(), (Names{"s1", "s2", "s3"}));

  auto reclaimed = engine().reclaim_space();
  ASSERT_TRUE(reclaimed) << reclaimed.error().display();
  EXPECT_EQ(names(), (Names{"s1", "s2", "s3"}));
  EXPECT_EQ(reused_for_head("unused"), "s1");
  ASSERT_TRUE(version_manager::delete_snapshot(engine(), "s2"));
  EXPECT_EQ(names(), (Names{"s1", "s3"}));

  reopen();
  EXPECT_EQ(names(), (Names{"s1", "s3"}));
  EXPECT_EQ(reused_for_head("unused"), "s1");
}

// A writer killed after taking snapshots: the next open (which rebuilds the index from the log
// when the kill left it unsaved) lists them and reuses the last one.
TEST_F(SnapshotListingTest, KilledWriterLeavesTheListingRight) {
  engine_.reset();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto e = StorageEngine::open(path());
    if (!e) ::_exit(2);
    store_many(**e, "a");
    if (!snap(**e, "k1")) ::_exit(3);
    store_many(**e, "b");
    if (!snap(**e, "k2")) ::_exit(4);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);

  reopen();
  EXPECT_EQ(names(), (Names{"k1", "k2"}));
  EXPECT_EQ(engine().counters()->snapshots.load(), 2u);
  EXPECT_EQ(reused_for_head("k3"), "k2");
  store(engine(), "/c.txt");
  ASSERT_TRUE(snap(engine(), "k3"));
  EXPECT_EQ(names(), (Names{"k1", "k2", "k3"}));
}

}  // namespace
}  // namespace zelkon::engine

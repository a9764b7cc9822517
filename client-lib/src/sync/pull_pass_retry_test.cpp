// The pull's retry list: failed entries no longer hold the checkpoint, wait in the state store,
// are tried again after a growing pause until they pass or a newer change replaces them, and an
// old change is never applied over a newer state of its path.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/sync_records.h"
#include "sync/pull_pass.h"
#include "sync/pull_pass_test_util.h"
#include "sync/pull_retries.h"

namespace zelkon::sync {
namespace {

namespace fs = std::filesystem;
using fake_remote::BodyScript;
using fake_remote::RouteMatch;
using testing::read_file;
using testing::write_file;

class PullRetryTest : public testing::PullPassFixture {
 protected:
  model::PullRetryList retries() {
    auto list = state::get_pull_retries(*store, relationship.id);
    EXPECT_TRUE(list.has_value());
    return list.value_or(model::PullRetryList{});
  }
  std::vector<std::string> waiting_paths() {
    std::vector<std::string> out;
    for (const auto& entry : retries().entries) out.push_back(entry.path);
    return out;
  }
  std::size_t downloads_of(std::string_view path) {
    return server->requests_to("GET", path).size();
  }
  void store_retries(std::vector<model::PullRetry> entries) {
    auto key = state::pull_retries_key(relationship.id);
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(store->put_json(*key, model::PullRetryList{relationship.id, std::move(entries)})
                    .has_value());
  }
};

TEST(PullRetryPause, GrowsWithEachFailureUpToItsLimit) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {1, 0}, {2, 1}, {3, 3}, {4, 7}, {5, 15}, {6, 31}, {7, 63}, {40, 63}};
  for (const auto& [failures, skipped] : cases)
    EXPECT_EQ(passes_to_skip_after(failures), skipped) << failures << " failures";
}

// Each failure that may pass later: the rest of the diff is applied, the checkpoint moves, the
// entry waits in the list, and the next pass brings it.
TEST_F(PullRetryTest, AFailureThatMayPassLaterMovesTheCheckpointAndIsRetried) {
  struct Case {
    std::string name;
    std::function<void(fake_remote::FakeRemote&)> script;
  };
  const RouteMatch download{"GET", "/files/docs/a.txt"};
  const std::vector<Case> cases = {
      {"500", [&](auto& s) { s.queue_status(download, 500, "down"); }},
      {"503", [&](auto& s) { s.queue_status(download, 503, "busy"); }},
      {"429", [&](auto& s) { s.queue_status(download, 429, "slow down"); }},
      {"408", [&](auto& s) { s.queue_status(download, 408, "too slow"); }},
      {"cut body",
       [&](auto& s) {
         s.script_body(download, BodyScript{.after_bytes = 1000, .kind = BodyScript::Kind::kBreak});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_remote("docs/a.txt", "old");
    write_remote("docs/gone.txt", "to be deleted");
    pull_ok();
    ASSERT_EQ(read_file(local_root / "gone.txt"), "to be deleted");

    const std::string fresh(64 * 1024, 'f');
    write_remote("docs/a.txt", fresh);
    fs::remove(remote_root / "docs" / "gone.txt");
    c.script(*server);
    PullStats failed = pull_ok();
    EXPECT_EQ(failed.files_failed, 1u);
    EXPECT_EQ(read_file(local_root / "a.txt"), "old");
    EXPECT_FALSE(fs::exists(local_root / "gone.txt")) << "the rest of the diff is applied";
    EXPECT_EQ(checkpoint_hash(), server->current_root_hash()) << "the checkpoint moves";
    EXPECT_THAT(waiting_paths(), ::testing::ElementsAre("/docs/a.txt"));

    PullStats retried = pull_ok();
    EXPECT_EQ(retried.files_failed, 0u);
    EXPECT_EQ(retried.files_pulled, 1u);
    EXPECT_EQ(read_file(local_root / "a.txt"), fresh);
    EXPECT_TRUE(retries().entries.empty());
    server->clear_scripts();
  }
}

// The loss the held checkpoint caused: a deletion listed again after the user made a file of
// that name anew took the new file's name.
TEST_F(PullRetryTest, ADeletionIsNotAppliedAgainToAFileMadeAnewUnderItsName) {
  write_remote("docs/a.txt", "first a");
  write_remote("docs/b.txt", "first b");
  pull_ok();
  fs::remove(remote_root / "docs" / "a.txt");
  write_remote("docs/b.txt", "second b, which never comes down");
  for (int i = 0; i < 10; ++i)
    server->queue_status(RouteMatch{"GET", "/files/docs/b.txt"}, 500, "down");
  pull_ok();
  ASSERT_FALSE(fs::exists(local_root / "a.txt"));

  write_file(local_root / "a.txt", "made again by the user");
  for (int pass = 0; pass < 4; ++pass) pull_ok();
  EXPECT_EQ(read_file(local_root / "a.txt"), "made again by the user");
  EXPECT_TRUE(conflict_copies(local_root).empty());
  EXPECT_EQ(read_file(local_root / "b.txt"), "first b");
  EXPECT_THAT(waiting_paths(), ::testing::ElementsAre("/docs/b.txt"));
  // The first pull, the failing pass, then the passes after no pause and a pause of one pass.
  EXPECT_EQ(downloads_of("/files/docs/b.txt"), 4u);
}

TEST_F(PullRetryTest, ALaterChangeOfThePathReplacesTheWaitingOne) {
  write_remote("docs/a.txt", "one");
  pull_ok();
  write_remote("docs/a.txt", "two");
  server->queue_status(RouteMatch{"GET", "/files/docs/a.txt"}, 500, "down");
  pull_ok();
  ASSERT_THAT(waiting_paths(), ::testing::ElementsAre("/docs/a.txt"));
  write_remote("docs/a.txt", "three");
  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_pulled, 1u) << "once, for the newer change";
  EXPECT_EQ(read_file(local_root / "a.txt"), "three");
  EXPECT_TRUE(retries().entries.empty());
}

// A waiting change is applied only when no record stored after it was seen holds a newer
// state of its path.
TEST_F(PullRetryTest, AWaitingChangeOlderThanTheRecordsIsDropped) {
  struct Case {
    std::string name;
    model::PullRetryKind kind;
    bool older_than_record;
    bool recorded;
    bool file_left;
  };
  const std::vector<Case> cases = {
      {"deletion older than the record", model::PullRetryKind::kFileDeleted, true, true, true},
      {"deletion newer than the record", model::PullRetryKind::kFileDeleted, false, true, false},
      {"deletion of a name with no record", model::PullRetryKind::kFileDeleted, false, false, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) write_remote(fmt::format("docs/a{}.txt", i), "a");
  pull_ok();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("a{}.txt", i);
    const std::string path = "/docs/" + name;
    auto synced = record(path);
    ASSERT_TRUE(synced.has_value());
    if (!c.recorded) {
      ASSERT_TRUE(state::delete_file_sync_meta(*store, relationship.id, path).has_value());
    }
    const std::int64_t seen_at =
        c.older_than_record ? synced->last_synced_at - 1000 : synced->last_synced_at + 1000;
    store_retries({model::PullRetry{.path = path, .kind = c.kind, .seen_at = seen_at}});
    pull_ok();
    EXPECT_EQ(fs::exists(local_root / name), c.file_left);
    EXPECT_TRUE(conflict_copies(local_root).empty());
    EXPECT_TRUE(retries().entries.empty());
  }
}

TEST_F(PullRetryTest, AForcedResyncClearsTheList) {
  write_remote("docs/a.txt", "a");
  server->queue_status(RouteMatch{"GET", "/files/docs/a.txt"}, 500, "down");
  pull_ok();
  ASSERT_FALSE(retries().entries.empty());
  ASSERT_TRUE(state::clear_sync_state(*store, relationship.id).has_value());
  auto key = state::pull_retries_key(relationship.id);
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(store->exists(*key).value_or(true));
}

}  // namespace
}  // namespace zelkon::sync

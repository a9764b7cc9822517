// Tests of the folders' status counts: they answer what a read of every record answers, through
// stores, deletes and clears, and changes made while the counts are being built are kept.
#include "state/folder_status_index.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/digest.h"
#include "model/answers.h"
#include "state/state_store_fixture.h"
#include "state/sync_records.h"

namespace zelkon::state {
namespace {

namespace fs = std::filesystem;
using model::FileSyncMeta;
using model::FileSyncStatus;

// Checks that the folder index and a plain read of the records agree. The fixture test writes
// records through the state store and after each step compares worst_status_below with
// model::folder_sync_status over the full list. Its steps build on each other: the first
// comparison comes after the first stores, and the later ones see what each change left behind.
// The other test drives a bare FolderStatusIndex, whose loaders change the index from inside the
// build.
class FolderStatusTest : public StateStoreFixture {
 protected:
  FolderStatusTest() : StateStoreFixture("folder-status") {}

  // Every folder's answer against the browser's rule over a read of every record.
  void expect_as_listed(const std::string& step) {
    SCOPED_TRACE(step);
    auto records = list_file_sync_meta(store(), "rel");
    // A failed ASSERT returns from this helper only, so the calling test still goes on to its next
    // step.
    ASSERT_TRUE(records.has_value());
    // The folders include the root, a trailing slash, a name that begins with another's ("/docsx"
    // beside "/docs"), a record's own path, and folders with nothing below them.
    for (const char* folder : {"", "/docs", "/docs/", "/docs/a", "/docs/a/b", "/docsx", "/docs/",
                               "/other", "/docs/a/b/c.txt", "/missing"}) {
      SCOPED_TRACE(folder);
      auto worst = worst_status_below(store(), "rel", folder);
      ASSERT_TRUE(worst.has_value()) << worst.error().text();
      // No record below the folder comes back as an empty optional, which the browser's rule
      // spells as kNotSynced.
      const std::string_view got = *worst ? model::spelling(**worst) : model::kNotSynced;
      EXPECT_EQ(got, model::folder_sync_status(*records, folder, false));
    }
  }
};

// Only path and status matter to these tests. "hash" is not a hexadecimal digest, so
// SyncRecordCache::remember would keep no copy of such a record.
FileSyncMeta meta(std::string path, FileSyncStatus status) {
  return FileSyncMeta{std::move(path), "hash", 1, 10, status, 20};
}

TEST_F(FolderStatusTest, FoldersAnswerAsAReadOfEveryRecordThroughChanges) {
  ASSERT_TRUE(put_file_sync_metas(store(), "rel",
                                  {meta("/docs/a/b/c.txt", FileSyncStatus::kSynced),
                                   meta("/docs/a/d.txt", FileSyncStatus::kPendingPull),
                                   meta("/docs/a/e.txt", FileSyncStatus::kPendingPush),
                                   meta("/docsx/f.txt", FileSyncStatus::kError),
                                   meta("/docs//g.txt", FileSyncStatus::kSynced),
                                   meta("top.txt", FileSyncStatus::kError)})
                  .has_value());
  // Another relationship's records never count.
  ASSERT_TRUE(put_file_sync_meta(store(), "other", meta("/docs/x.txt", FileSyncStatus::kError))
                  .has_value());
  expect_as_listed("stored");

  // The error has to reach each folder above the file: "/docs/a/b" was synced, "/docs/a" and
  // "/docs" were pending_push.
  ASSERT_TRUE(put_file_sync_meta(store(), "rel", meta("/docs/a/b/c.txt", FileSyncStatus::kError))
                  .has_value());
  expect_as_listed("a status changed to error");
  ASSERT_TRUE(put_file_sync_meta(store(), "rel", meta("/docs/a/b/c.txt", FileSyncStatus::kSynced))
                  .has_value());
  // The worst status must also be able to fall: with the error and the pending push gone, d.txt
  // leaves "/docs/a" at pending_pull.
  ASSERT_TRUE(delete_file_sync_meta(store(), "rel", "/docs/a/e.txt").has_value());
  expect_as_listed("back to synced, a pending push deleted");
  ASSERT_TRUE(delete_file_sync_meta(store(), "rel", "/docs/a/b/c.txt").has_value());
  expect_as_listed("the only record below a folder deleted");
  ASSERT_TRUE(clear_sync_state(store(), "rel").has_value());
  expect_as_listed("cleared");
  // The comparison after the clear has already asked about the relationship, so this store meets
  // an index without records.
  ASSERT_TRUE(put_file_sync_meta(store(), "rel", meta("/docs/a/new.txt", FileSyncStatus::kError))
                  .has_value());
  expect_as_listed("stored after the clear");
}

TEST(FolderStatusIndex, ChangesMadeWhileBuildingAreKept) {
  const auto digest = [](std::string_view path) { return engine::blake3(path); };
  FolderStatusIndex index;
  const std::vector<FolderStatusIndex::Entry> stored = {
      {digest("/d/a"), "/d/a", FileSyncStatus::kSynced},
      {digest("/d/b"), "/d/b", FileSyncStatus::kError}};
  // A pass writes while the records are read: one record deleted, one stored.
  auto loaded = index.worst_below("rel", "/d", [&] {
    // Calling the index from its own loader works only because worst_below runs the loader without
    // holding its lock.
    index.removed("rel", digest("/d/b"));
    index.stored("rel", digest("/e/c"), "/e/c", FileSyncStatus::kPendingPush);
    // The list returned is the one from before both changes: it still has "/d/b" and lacks "/e/c".
    return std::expected<std::vector<FolderStatusIndex::Entry>, ApiError>(stored);
  });
  ASSERT_TRUE(loaded.has_value());
  // Had the removal been lost, the loaded "/d/b" would make this kError.
  EXPECT_EQ(*loaded, FileSyncStatus::kSynced);
  // Passed once the index exists; being called at all fails the test.
  const FolderStatusIndex::Loader never = [] {
    ADD_FAILURE() << "built twice";
    return std::expected<std::vector<FolderStatusIndex::Entry>, ApiError>();
  };
  EXPECT_EQ(index.worst_below("rel", "/e", never).value(), FileSyncStatus::kPendingPush);

  // A clear while the records are read: this answer stands on them, the next one reads anew.
  FolderStatusIndex cleared;
  auto first = cleared.worst_below("rel", "/d", [&] {
    cleared.forget("rel");
    return std::expected<std::vector<FolderStatusIndex::Entry>, ApiError>(stored);
  });
  EXPECT_EQ(first.value(), FileSyncStatus::kError);
  // This loader finds no records, so an empty answer proves that the first build was thrown away;
  // a kept one would answer kError again.
  auto second = cleared.worst_below(
      "rel", "/d", [] { return std::expected<std::vector<FolderStatusIndex::Entry>, ApiError>(); });
  EXPECT_EQ(second.value(), std::nullopt);
}

}  // namespace
}  // namespace zelkon::state

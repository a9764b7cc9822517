// Tests of the per-relationship sync records.
#include "state/sync_records.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/digest.h"

namespace zelkon::state {
namespace {

namespace fs = std::filesystem;
using logging::CaptureLines;
using logging::Level;
using model::FileSyncMeta;
using model::FileSyncStatus;

class SyncRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sync-records-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto opened = StateStore::open((dir_ / "state.zelkon").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    store_.emplace(std::move(*opened));
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  const StateStore& store() const { return *store_; }

  fs::path dir_;
  std::optional<StateStore> store_;
};

FileSyncMeta meta(std::string path, std::uint64_t size = 1) {
  return FileSyncMeta{std::move(path), "hash", size, 10, FileSyncStatus::kSynced, 20};
}

TEST_F(SyncRecordsTest, KeysHashTheExactPath) {
  EXPECT_EQ(file_sync_meta_key("rel", "/Docs/a.txt").value(),
            "/sync/files/rel/" + engine::to_hex(engine::blake3("/Docs/a.txt")) + ".json");
  EXPECT_NE(file_sync_meta_key("rel", "/docs/a.txt").value(),
            file_sync_meta_key("rel", "/Docs/a.txt").value());
  EXPECT_NE(file_sync_meta_key("rel", "//Docs/a.txt").value(),
            file_sync_meta_key("rel", "/Docs/a.txt").value());
  EXPECT_EQ(checkpoint_key("rel").value(), "/sync/meta/rel.json");
}

TEST_F(SyncRecordsTest, RelationshipIdsThatWouldLeaveTheirDirectoryAreRefused) {
  ASSERT_TRUE(put_sync_checkpoint(store(), {"victim", "h", 1}).has_value());
  ASSERT_TRUE(put_file_sync_meta(store(), "victim", meta("/a")).has_value());
  for (const char* id : {"", ".", "..", "../meta", "a/b", "/", "x/../../client"}) {
    SCOPED_TRACE(id);
    auto cleared = clear_sync_state(store(), id);
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error().kind(), ApiError::Kind::kBadRequest);
    EXPECT_FALSE(list_file_sync_meta(store(), id).has_value());
    EXPECT_FALSE(get_sync_checkpoint(store(), id).has_value());
    EXPECT_FALSE(put_file_sync_meta(store(), id, meta("/b")).has_value());
    EXPECT_FALSE(put_sync_checkpoint(store(), {id, "h", 1}).has_value());
  }
  EXPECT_TRUE(get_sync_checkpoint(store(), "victim").value().has_value());
  EXPECT_EQ(list_file_sync_meta(store(), "victim").value().size(), 1u);
  EXPECT_TRUE(store().exists("/client/.keep").value());
  // Ids made of other characters are fine, dots included.
  EXPECT_TRUE(put_sync_checkpoint(store(), {"...", "h", 1}).has_value());
  EXPECT_TRUE(put_sync_checkpoint(store(), {"a b.c", "h", 1}).has_value());
}

TEST_F(SyncRecordsTest, PutGetDeleteRoundTrip) {
  ASSERT_TRUE(put_file_sync_meta(store(), "r1", meta("/a.txt", 5)).has_value());
  ASSERT_TRUE(put_file_sync_meta(store(), "r1", meta("/A.txt", 6)).has_value());
  EXPECT_EQ(get_file_sync_meta(store(), "r1", "/a.txt").value(), meta("/a.txt", 5));
  EXPECT_EQ(get_file_sync_meta(store(), "r1", "/A.txt").value(), meta("/A.txt", 6));
  EXPECT_EQ(get_file_sync_meta(store(), "r2", "/a.txt").value(), std::nullopt);
  EXPECT_EQ(list_file_sync_meta(store(), "r1").value().size(), 2u);

  ASSERT_TRUE(delete_file_sync_meta(store(), "r1", "/a.txt").has_value());
  EXPECT_EQ(get_file_sync_meta(store(), "r1", "/a.txt").value(), std::nullopt);
  ASSERT_TRUE(delete_file_sync_meta(store(), "r1", "/never.txt").has_value());
  EXPECT_EQ(list_file_sync_meta(store(), "r1").value(),
            std::vector<FileSyncMeta>{meta("/A.txt", 6)});

  const model::SyncCheckpoint checkpoint{"r1", "root-hash", 123};
  ASSERT_TRUE(put_sync_checkpoint(store(), checkpoint).has_value());
  EXPECT_EQ(get_sync_checkpoint(store(), "r1").value(), checkpoint);
}

TEST_F(SyncRecordsTest, ListSkipsUnparsableRecordsWhichClearStillDeletes) {
  {
    CaptureLines capture;
    EXPECT_TRUE(list_file_sync_meta(store(), "fresh").value().empty());
    EXPECT_TRUE(capture.lines().empty());
  }
  ASSERT_TRUE(put_file_sync_meta(store(), "r1", meta("/good")).has_value());
  ASSERT_TRUE(store().put_json("/sync/files/r1/broken.json", model::ClientIdentity{"a", "b"}));
  ASSERT_TRUE(store().put_json("/sync/files/r1/.keep", model::ClientIdentity{"a", "b"}));
  ASSERT_TRUE(put_sync_checkpoint(store(), {"r1", "h", 1}).has_value());
  ASSERT_TRUE(put_file_sync_meta(store(), "r2", meta("/other")).has_value());
  {
    CaptureLines capture;
    EXPECT_EQ(list_file_sync_meta(store(), "r1").value(), std::vector<FileSyncMeta>{meta("/good")});
    EXPECT_TRUE(
        capture.contains(Level::kWarn, kLogTarget, "corrupt JSON at /sync/files/r1/broken.json: "));
  }
  ASSERT_TRUE(clear_sync_state(store(), "r1").has_value());
  EXPECT_EQ(store().list("/sync/files/r1/").value(), std::vector<std::string>{".keep"});
  EXPECT_EQ(get_sync_checkpoint(store(), "r1").value(), std::nullopt);
  EXPECT_EQ(list_file_sync_meta(store(), "r2").value().size(), 1u);
  // Nothing left to clear: still a success.
  EXPECT_TRUE(clear_sync_state(store(), "r1").has_value());
  EXPECT_TRUE(clear_sync_state(store(), "never").has_value());
}

}  // namespace
}  // namespace zelkon::state

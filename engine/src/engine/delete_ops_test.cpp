// Deleting files: what is written and changed, the automatic snapshot's window, system paths,
// events, and deletes that stay deleted after a crash.
#include "engine/delete_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "engine/commit_log.h"
#include "engine/deletion_record.h"
#include "engine/digest.h"
#include "engine/directory_test_util.h"
#include "engine/engine_events.h"
#include "engine/path_utils.h"
#include "engine/read_file.h"
#include "engine/store_file.h"
#include "engine/version_manager.h"

namespace zelkon::engine {
namespace {

using testing::bytes_of;
using testing::CapturedLog;
using testing::names_of;
using testing::TreeTest;

constexpr std::uint8_t kDeletionTypeCode = 3;  // KV type code of entry type 4

// 2026-01-02 03:04:05.006 UTC.
constexpr std::int64_t kJan2 = 1767323045006;

class DeleteTest : public TreeTest {
 protected:
  FileRecord store(std::string_view path, std::string_view text,
                   std::optional<std::string> type = std::nullopt) {
    auto r = store_file(engine(), RequestContext::system(), path, bytes_of(text), type);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : FileRecord{};
  }
  Result<void> remove(std::string_view path, const RequestContext& ctx = RequestContext::system()) {
    return directory_ops::delete_file(engine(), ctx, path);
  }
  std::vector<SnapshotInfo> snapshots() { return *list_snapshots(engine()); }
  std::vector<DeletionRecord> deletion_records() {
    std::vector<DeletionRecord> out;
    auto entries = engine().entries_by_type(kDeletionTypeCode);
    EXPECT_TRUE(entries);
    if (!entries) return out;
    for (const auto& [hash, value] : *entries) {
      out.push_back(*DeletionRecord::decode(value, 0));
    }
    return out;
  }
  std::vector<std::string> root_names() { return names_of(*list_directory(engine(), "/")); }
};

TEST_F(DeleteTest, RemovesFileWritesRecordAndLowersCounters) {
  store("/keep.txt", "keep");
  store("/d/gone.txt", "twelve bytes");
  auto& c = *engine().counters();
  const auto files = c.files.load();
  const auto logical = c.logical_data.load();

  ASSERT_TRUE(remove("//d/./gone.txt/"));
  auto read = read_file(engine(), "/d/gone.txt");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), EngineErrorKind::NotFound);
  EXPECT_TRUE(list_directory(engine(), "/d")->empty());
  EXPECT_EQ(*read_file(engine(), "/keep.txt"), bytes_of("keep"));
  EXPECT_EQ(c.files.load(), files - 1);
  EXPECT_EQ(c.logical_data.load(), logical - 12);
  EXPECT_FALSE(engine().has_entry(*file_key(1, "/d/gone.txt")));

  auto records = deletion_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, "/d/gone.txt");
  EXPECT_FALSE(records[0].extra);
  auto entry = engine().get_entry(*deletion_key(1, "/d/gone.txt", records[0].deleted_at));
  ASSERT_TRUE(entry && *entry);
  // Committed in the batch of the directory change: a half-written delete is dropped whole.
  EXPECT_EQ((*entry)->header.flags, kBatchEntryFlag);

  // Stored again, the path is live again; deleted again, a second record is written.
  store("/d/gone.txt", "back");
  EXPECT_EQ(*read_file(engine(), "/d/gone.txt"), bytes_of("back"));
  ASSERT_TRUE(remove("/d/gone.txt"));
  EXPECT_EQ(deletion_records().size(), 2u);
}

TEST_F(DeleteTest, NothingToDeleteIsNotFoundAndWritesNothing) {
  store("/dir/file", "x");
  for (const char* path : {"/missing", "/dir", "dir//nothing/", "/"}) {
    auto r = remove(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().display(), "Not found: " + normalize_path(path)) << path;
  }
  EXPECT_TRUE(snapshots().empty());
  EXPECT_TRUE(deletion_records().empty());
  EXPECT_EQ(last_auto_snapshot_ms(engine()), 0);
}

TEST_F(DeleteTest, AutoSnapshotKeepsTheTreeBeforeTheDelete) {
  store("/a", "a");
  store("/b", "b");
  const Bytes head_before = *engine().head_hash();
  ASSERT_TRUE(remove("/a"));
  auto snaps = snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].root_hash, head_before);
  EXPECT_EQ(snaps[0].metadata.at("type"), "auto");
  EXPECT_EQ(snaps[0].name.rfind("auto-pre-delete 20", 0), 0u) << snaps[0].name;
  EXPECT_EQ(root_names(), std::vector<std::string>{"b"});

  // Within the minute, the next delete takes none.
  ASSERT_TRUE(remove("/b"));
  EXPECT_EQ(snapshots().size(), 1u);
}

TEST_F(DeleteTest, SystemPathsTakeNoSnapshotAndFlagTheirRecord) {
  store("/.zelkon-system/state", "s");
  ASSERT_TRUE(remove("/.zelkon-system/state"));
  EXPECT_TRUE(snapshots().empty());
  auto records = deletion_records();
  ASSERT_EQ(records.size(), 1u);
  auto entry = engine().get_entry(*deletion_key(1, "/.zelkon-system/state", records[0].deleted_at));
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->header.flags, 1 | kBatchEntryFlag);
}

TEST_F(DeleteTest, AutoSnapshotWindowTable) {
  EXPECT_EQ(auto_snapshot_name("auto-pre-delete", kJan2),
            "auto-pre-delete 2026-01-02 03:04:05.006");
  struct Step {
    std::int64_t at;       // clock reading of the attempt
    bool changes_tree;     // store a file first, so HEAD differs
    std::size_t expected;  // snapshots afterwards
  };
  const Step steps[] = {
      {kJan2, true, 1},           {kJan2 + 30000, true, 1},  // 30 s later: inside the window
      {kJan2 + 61000, true, 2},                              // 61 s after the first: a new one
      {kJan2 - 5000, false, 2},                              // clock set back: nothing
      {kJan2 + 120999, false, 2},                            // 59.999 s after the last
      {kJan2 + 121000, false, 2},  // HEAD already has a snapshot: none written, window starts
      {kJan2 + 150000, true, 2},
  };
  int n = 0;
  for (const auto& s : steps) {
    if (s.changes_tree) store(fmt::format("/f{}", n++), "x");
    auto_snapshot_at(engine(), "auto-pre-delete", s.at);
    EXPECT_EQ(snapshots().size(), s.expected) << s.at - kJan2;
  }
  EXPECT_EQ(last_auto_snapshot_ms(engine()), kJan2 + 121000);
}

TEST_F(DeleteTest, FailedAutoSnapshotReopensTheWindow) {
  store("/a", "a");
  auto_snapshot_at(engine(), "auto-pre-delete", kJan2);
  // A snapshot already holds the name the next attempt will want.
  store("/b", "b");
  const std::string taken = auto_snapshot_name("auto-pre-delete", kJan2 + 70000);
  ASSERT_TRUE(version_manager::create_snapshot(engine(), RequestContext::system(), taken, {}));
  store("/c", "c");
  CapturedLog logs;
  auto_snapshot_at(engine(), "auto-pre-delete", kJan2 + 70000);
  EXPECT_TRUE(
      logs.contains("WARN Auto-snapshot (auto-pre-delete) failed: Already exists: "
                    "Snapshot already exists: " +
                    taken));
  EXPECT_EQ(last_auto_snapshot_ms(engine()), kJan2);
  auto_snapshot_at(engine(), "auto-pre-delete", kJan2 + 70001);
  EXPECT_TRUE(logs.contains("INFO Auto-snapshot (auto-pre-delete)"));
  EXPECT_EQ(snapshots().size(), 3u);
}

TEST_F(DeleteTest, ReopenedDatabaseStartsANewWindow) {
  store("/a", "a");
  store("/b", "b");
  ASSERT_TRUE(remove("/a"));
  EXPECT_GT(last_auto_snapshot_ms(engine()), 0);
  reopen();
  EXPECT_EQ(last_auto_snapshot_ms(engine()), 0);
  ASSERT_TRUE(remove("/b"));
  EXPECT_EQ(snapshots().size(), 2u);
}

TEST_F(DeleteTest, EventDescribesTheDeletedFile) {
  store("/empty", "", std::string("text/plain"));
  const FileRecord full = store("/full", "content");
  auto sink = std::make_shared<EngineEventBroadcaster>();
  std::vector<EngineEvent> events;
  sink->subscribe([&](const EngineEvent& e) { events.push_back(e); });
  RequestContext ctx{"someone", sink};
  ASSERT_TRUE(remove("/empty", ctx));
  ASSERT_TRUE(remove("/full", ctx));
  ASSERT_EQ(events.size(), 2u);  // the automatic snapshot sends none
  const auto& empty = events[0].payload["entries"][0];
  EXPECT_EQ(events[0].event_type, "entries_deleted");
  EXPECT_EQ(empty["path"], "/empty");
  EXPECT_EQ(empty["hash"], "");
  EXPECT_EQ(empty["size"], 0);
  EXPECT_EQ(empty["content_type"], "text/plain");
  EXPECT_FALSE(empty.contains("previous_hash"));
  const auto& f = events[1].payload["entries"][0];
  EXPECT_EQ(f["hash"], to_hex(full.chunk_hashes[0]));
  EXPECT_EQ(f["size"], 7);
  EXPECT_EQ(f["created_at"], static_cast<std::int64_t>(full.created_at));
}

TEST_F(DeleteTest, CountersStopAtZero) {
  store("/big", std::string(100, 'x'));
  EngineCounters::set(engine().counters()->files, 0);
  EngineCounters::set(engine().counters()->logical_data, 10);
  ASSERT_TRUE(remove("/big"));
  EXPECT_EQ(engine().counters()->files.load(), 0u);
  EXPECT_EQ(engine().counters()->logical_data.load(), 0u);
}

// Deletes and stores in one directory at the same time: each change is carried up the tree
// whole, so none loses the other's entry.
TEST_F(DeleteTest, ConcurrentStoresAndDeletesKeepEveryChange) {
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) store(fmt::format("/s/old{}", i), "o");
  std::thread deleter([&] {
    for (int i = 0; i < kFiles; ++i) {
      auto r = remove(fmt::format("/s/old{}", i));
      EXPECT_TRUE(r) << r.error().display();
    }
  });
  std::thread storer([&] {
    for (int i = 0; i < kFiles; ++i) {
      auto r = store_file(engine(), RequestContext::system(), fmt::format("/s/new{}", i),
                          bytes_of("n"), std::nullopt);
      EXPECT_TRUE(r) << r.error().display();
    }
  });
  deleter.join();
  storer.join();
  auto names = names_of(*list_directory(engine(), "/s"));
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kFiles; ++i) expected.push_back(fmt::format("new{}", i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

// The file as a kill at this moment would leave it: the index rebuild at the next open must
// replay the deletion records, so nothing deleted comes back, and a file stored again after
// its delete stays.
TEST_F(DeleteTest, DeletedFilesStayDeletedAfterACrash) {
  store("/a", "a");
  store("/b", "b");
  store("/d/c", "c");
  ASSERT_TRUE(remove("/a"));
  ASSERT_TRUE(remove("/d/c"));
  store("/b", "b2");
  ASSERT_TRUE(remove("/b"));
  store("/b", "b3");
  const std::string copy = dir_.file("crash.zelkon");
  std::filesystem::copy_file(path(), copy);
  // Without a readable hot tail or checkpoint entry the open rebuilds the index from the log.
  testing::flip_byte(copy, engine().header().hot_tail_offset + 1);
  testing::flip_byte(copy, engine().header().checkpoint_offset + 1);
  engine_.reset();

  CapturedLog logs;
  auto reopened = StorageEngine::open(copy);
  ASSERT_TRUE(reopened) << reopened.error().display();
  ASSERT_TRUE(logs.contains("Dirty startup")) << "the copy must exercise the index rebuild";
  StorageEngine& e = **reopened;
  for (const char* gone : {"/a", "/d/c"}) {
    auto r = read_file(e, gone);
    ASSERT_FALSE(r) << gone;
    EXPECT_EQ(r.error().kind(), EngineErrorKind::NotFound) << gone;
    EXPECT_FALSE(e.has_entry(*file_key(1, gone))) << gone;
  }
  EXPECT_EQ(*read_file(e, "/b"), bytes_of("b3"));
  // /b was taken out of the root index and added again: it now comes last.
  EXPECT_EQ(names_of(*list_directory(e, "/")), (std::vector<std::string>{"d", "b"}));
  EXPECT_TRUE(list_directory(e, "/d")->empty());
  EXPECT_EQ(e.counters()->files.load(), 1u);
}

}  // namespace
}  // namespace zelkon::engine

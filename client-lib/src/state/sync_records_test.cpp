// Tests of the per-relationship sync records.
#include "state/sync_records.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/digest.h"
#include "engine/storage_engine.h"
#include "state/record_cache.h"
#include "state/state_store_fixture.h"

namespace zelkon::state {
namespace {

namespace fs = std::filesystem;
using logging::CaptureLines;
using logging::Level;
using model::FileSyncMeta;
using model::FileSyncStatus;

// Checks the sync records against a real store from the fixture, and the record cache by itself.
// The store tests write through the public functions, or past them with put_json and remove on a
// key, and then read back what single reads, listings and clears make of it. Most use a second
// relationship or a bystander document to show that an operation stays within its own id. The two
// cache tests need no store and compare the cache with expectations kept beside it. The last test
// opens a stored database file and needs the source directory to find it.
class SyncRecordsTest : public StateStoreFixture {
 protected:
  SyncRecordsTest() : StateStoreFixture("sync-records") {}
};

// Records from here differ only in path and size, so the size tells which of two similar records
// came back.
FileSyncMeta meta(std::string path, std::uint64_t size = 1) {
  return FileSyncMeta{std::move(path), "hash", size, 10, FileSyncStatus::kSynced, 20};
}

TEST_F(SyncRecordsTest, KeysHashTheExactPath) {
  EXPECT_EQ(file_sync_meta_key("rel", "/Docs/a.txt").value(),
            "/sync/files/rel/" + engine::to_hex(engine::blake3("/Docs/a.txt")) + ".json");
  // Paths are hashed byte for byte: a change of case or a doubled slash names another record, with
  // no folding before the hash.
  EXPECT_NE(file_sync_meta_key("rel", "/docs/a.txt").value(),
            file_sync_meta_key("rel", "/Docs/a.txt").value());
  EXPECT_NE(file_sync_meta_key("rel", "//Docs/a.txt").value(),
            file_sync_meta_key("rel", "/Docs/a.txt").value());
  EXPECT_EQ(checkpoint_key("rel").value(), "/sync/meta/rel.json");
}

TEST_F(SyncRecordsTest, RelationshipIdsThatWouldLeaveTheirDirectoryAreRefused) {
  // Gives the refused ids something to damage. Unchecked, "../meta" would turn
  // "/sync/files/../meta/" into "/sync/meta/", and the clear would delete the checkpoint stored
  // here.
  ASSERT_TRUE(put_sync_checkpoint(store(), {"victim", "h", 1}).has_value());
  ASSERT_TRUE(put_file_sync_meta(store(), "victim", meta("/a")).has_value());
  for (const char* id : {"", ".", "..", "../meta", "a/b", "/", "x/../../client"}) {
    // Names the id in a failure message, which the loop alone would not show.
    SCOPED_TRACE(id);
    auto cleared = clear_sync_state(store(), id);
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error().kind(), ApiError::Kind::kBadRequest);
    EXPECT_FALSE(list_file_sync_meta(store(), id).has_value());
    EXPECT_FALSE(get_sync_checkpoint(store(), id).has_value());
    EXPECT_FALSE(put_file_sync_meta(store(), id, meta("/b")).has_value());
    EXPECT_FALSE(put_sync_checkpoint(store(), {id, "h", 1}).has_value());
  }
  // A returned error is not enough: these look at the documents themselves, to show that none was
  // reached before the refusal.
  EXPECT_TRUE(get_sync_checkpoint(store(), "victim").value().has_value());
  EXPECT_EQ(list_file_sync_meta(store(), "victim").value().size(), 1u);
  EXPECT_TRUE(store().exists("/client/.keep").value());
  // Ids made of other characters are fine, dots included.
  EXPECT_TRUE(put_sync_checkpoint(store(), {"...", "h", 1}).has_value());
  EXPECT_TRUE(put_sync_checkpoint(store(), {"a b.c", "h", 1}).has_value());
}

TEST_F(SyncRecordsTest, PutGetDeleteRoundTrip) {
  ASSERT_TRUE(put_file_sync_meta(store(), "r1", meta("/a.txt", 5)).has_value());
  // Differs from the first path in case only, so the two records must live side by side and each
  // come back with its own size.
  ASSERT_TRUE(put_file_sync_meta(store(), "r1", meta("/A.txt", 6)).has_value());
  EXPECT_EQ(get_file_sync_meta(store(), "r1", "/a.txt").value(), meta("/a.txt", 5));
  EXPECT_EQ(get_file_sync_meta(store(), "r1", "/A.txt").value(), meta("/A.txt", 6));
  EXPECT_EQ(get_file_sync_meta(store(), "r2", "/a.txt").value(), std::nullopt);
  EXPECT_EQ(list_file_sync_meta(store(), "r1").value().size(), 2u);

  ASSERT_TRUE(delete_file_sync_meta(store(), "r1", "/a.txt").has_value());
  EXPECT_EQ(get_file_sync_meta(store(), "r1", "/a.txt").value(), std::nullopt);
  // Deleting a path that was never stored succeeds and leaves the other record in place.
  ASSERT_TRUE(delete_file_sync_meta(store(), "r1", "/never.txt").has_value());
  EXPECT_EQ(list_file_sync_meta(store(), "r1").value(),
            std::vector<FileSyncMeta>{meta("/A.txt", 6)});

  const model::SyncCheckpoint checkpoint{"r1", "root-hash", 123};
  ASSERT_TRUE(put_sync_checkpoint(store(), checkpoint).has_value());
  EXPECT_EQ(get_sync_checkpoint(store(), "r1").value(), checkpoint);
}

// Records are served from memory once read or stored; every way a document can change must
// reach that copy, or a pass would decide on a record that is no longer there.
TEST_F(SyncRecordsTest, RecordsReadAgainAfterEveryChangeOfTheirDocument) {
  // Hashes of 64 hex digits, the length of a real digest. The record at the end of the test has a
  // hash of another form on purpose.
  const std::string hex_a(64, 'a'), hex_b(64, 'b');
  const FileSyncMeta first{"/d/f.txt", hex_a, 5, 10, FileSyncStatus::kSynced, 20};
  const FileSyncMeta second{"/d/f.txt", hex_b, 6, 11, FileSyncStatus::kError, 21};
  // Reads the record back straight after storing it, so that a copy is in memory before the step
  // that must outdate it.
  const auto put = [&](const FileSyncMeta& record) {
    ASSERT_TRUE(put_file_sync_meta(store(), "r1", record).has_value());
    ASSERT_EQ(get_file_sync_meta(store(), "r1", "/d/f.txt").value(), record);
  };
  const std::string key = file_sync_meta_key("r1", "/d/f.txt").value();

  put(first);
  put(second);
  // Memory holds `second` at this point and the document now says `first`, so a stale copy would
  // show as `second` in the next line.
  ASSERT_TRUE(store().put_json(key, first).has_value());  // written past the records' functions
  EXPECT_EQ(get_file_sync_meta(store(), "r1", "/d/f.txt").value(), first);
  ASSERT_TRUE(store().remove(key).has_value());
  EXPECT_EQ(get_file_sync_meta(store(), "r1", "/d/f.txt").value(), std::nullopt);

  // Stored anew so that the deletion has both a document and a remembered copy to get rid of.
  put(first);
  ASSERT_TRUE(delete_file_sync_meta(store(), "r1", "/d/f.txt").has_value());
  EXPECT_EQ(get_file_sync_meta(store(), "r1", "/d/f.txt").value(), std::nullopt);

  put(first);
  // The same path under another relationship has the same digest, so only the id tells the two
  // copies apart. Clearing r1 must drop one and keep the other.
  ASSERT_TRUE(put_file_sync_meta(store(), "r2", second).has_value());
  ASSERT_TRUE(clear_sync_state(store(), "r1").has_value());
  EXPECT_EQ(get_file_sync_meta(store(), "r1", "/d/f.txt").value(), std::nullopt);
  EXPECT_EQ(get_file_sync_meta(store(), "r2", "/d/f.txt").value(), second);

  // A copy of the store shares the memory; a hash that is not hex comes back as it was.
  const StateStore copy = store();
  const FileSyncMeta link{"/d/l", "server-hash-v1", 0, 30, FileSyncStatus::kSynced, 30};
  ASSERT_TRUE(put_file_sync_meta(copy, "r1", link).has_value());
  EXPECT_EQ(get_file_sync_meta(store(), "r1", "/d/l").value(), link);
}

// Each case forgets one key in a fresh cache of three records and states which of them must
// survive. A document's key drops one copy, the directory of r1 drops both copies of r1, and a
// folder above drops everything. A key in a sub-folder of r1 is no record's key and drops all of
// r1. "/sync/filesX/" begins with the same letters but is a different folder, so it drops nothing.
TEST(SyncRecordCache, ForgettingADocumentDropsExactlyTheCopiesItCouldConcern) {
  const auto digest_a = engine::blake3("/a"), digest_b = engine::blake3("/b");
  const std::string name_a = engine::to_hex(digest_a) + ".json";
  const FileSyncMeta record{"/a", std::string(64, 'c'), 1, 2, FileSyncStatus::kSynced, 3};
  struct Case {
    std::string forgotten;
    bool keeps_r1_a, keeps_r1_b, keeps_r2_a;
  };
  for (const Case& c : {
           Case{"/sync/meta/r1.json", true, true, true},
           Case{"/sync/filesX/r1/" + name_a, true, true, true},
           Case{"/sync/files/r1/" + name_a, false, true, true},
           Case{"/sync/files/r1/", false, false, true},
           Case{"/sync/files/r1/sub/" + name_a, false, false, true},
           Case{"/sync/files", false, false, false},
           Case{"/sync/", false, false, false},
           Case{"/", false, false, false},
       }) {
    SCOPED_TRACE(c.forgotten);
    SyncRecordCache cache;
    cache.remember("r1", digest_a, record);
    // The same record, path included, goes in under a second digest. The look-ups below therefore
    // ask for "/a" with digest_b too, and only the digest and the id decide what is found.
    cache.remember("r1", digest_b, record);
    cache.remember("r2", digest_a, record);
    cache.forget(c.forgotten);
    EXPECT_EQ(cache.find("r1", digest_a, "/a").has_value(), c.keeps_r1_a);
    EXPECT_EQ(cache.find("r1", digest_b, "/a").has_value(), c.keeps_r1_b);
    EXPECT_EQ(cache.find("r2", digest_a, "/a").has_value(), c.keeps_r2_a);
  }
}

TEST(SyncRecordCache, ManyRecordsStayFoundThroughReplacementsAndForgets) {
  // Enough records for long probe runs in the table and several blocks of entries: every
  // forget moves the last entry into the hole and closes the gap in its probe run.
  constexpr int kRecords = 5000;
  auto path = [](int i) { return "/d/f" + std::to_string(i); };
  // The size marks the round in which a record was stored: 1 at first, 2 for a replacement, 3 for
  // the last round. A leftover from an earlier round then fails the comparison.
  auto record = [&](int i, std::uint64_t size) {
    const std::string hex = engine::to_hex(engine::blake3(path(i)));
    return FileSyncMeta{path(i), hex, size, i, FileSyncStatus::kSynced, 2 * i};
  };
  // Forgets by the document's full key, the form in which the cache is told of a changed document.
  auto forget = [](SyncRecordCache& cache, int i) {
    cache.forget("/sync/files/r/" + engine::to_hex(engine::blake3("/d/f" + std::to_string(i))) +
                 ".json");
  };
  SyncRecordCache cache;
  // A plain map put through the same steps as the cache; after each step the two must agree.
  std::map<int, FileSyncMeta> expected;
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    // Goes 100 past the stored range, so paths that are absent are looked up as well and must not
    // be found. A lost record and one that should be gone both fail here.
    for (int i = 0; i < kRecords + 100; ++i) {
      const auto found = cache.find("r", engine::blake3(path(i)), path(i));
      const auto want = expected.find(i);
      ASSERT_EQ(found.has_value(), want != expected.end()) << path(i);
      if (found) {
        ASSERT_EQ(*found, want->second) << path(i);
      }
    }
  };
  for (int i = 0; i < kRecords; ++i) {
    cache.remember("r", engine::blake3(path(i)), record(i, 1));
    expected.insert_or_assign(i, record(i, 1));
  }
  check("stored");
  // Replaces each seventh record, 0, 7, 14 up to 4998, which must change the entry in place and
  // not add a second one.
  for (int i = 0; i < kRecords; i += 7) {
    cache.remember("r", engine::blake3(path(i)), record(i, 2));
    expected.insert_or_assign(i, record(i, 2));
  }
  check("replaced");
  for (int i = 0; i < kRecords; ++i) {
    // Drops scattered records and one long stretch, 3000 in all: the 1667 multiples of 3, and the
    // numbers 1001 to 2999 that are not among them. The 2000 others must still be found after all
    // that moving.
    if (i % 3 == 0 || (i > 1000 && i < 3000)) {
      forget(cache, i);
      expected.erase(i);
    }
  }
  forget(cache, kRecords + 1);  // never stored
  check("forgotten");
  // The even numbers from 1500 to 5098 mix three situations: 1500 was forgotten and returns, 3002
  // survived and is replaced, and 5000 is new.
  for (int i = 1500; i < kRecords + 100; i += 2) {
    cache.remember("r", engine::blake3(path(i)), record(i, 3));
    expected.insert_or_assign(i, record(i, 3));
  }
  check("stored again");
  // Includes numbers that are not stored at this point, whose forgetting must change nothing. The
  // map ends up empty, so the last check expects each look-up to miss.
  for (int i = 0; i < kRecords + 100; ++i) {
    forget(cache, i);
    expected.erase(i);
  }
  check("all forgotten");
}

TEST_F(SyncRecordsTest, ListSkipsUnparsableRecordsWhichClearStillDeletes) {
  {
    CaptureLines capture;
    // A relationship without a directory lists as empty and must do so silently, since this is the
    // normal state before a first sync.
    EXPECT_TRUE(list_file_sync_meta(store(), "fresh").value().empty());
    EXPECT_TRUE(capture.lines().empty());
  }
  ASSERT_TRUE(put_file_sync_meta(store(), "r1", meta("/good")).has_value());
  // Valid JSON of another type, so it is the parsing as a record that fails, not the reading of
  // the document.
  ASSERT_TRUE(store().put_json("/sync/files/r1/broken.json", model::ClientIdentity{"a", "b"}));
  // Puts a document under the marker's name, to show that the listing passes over it and the clear
  // leaves it alone.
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
  // The broken document is gone although it could not be parsed, because the clear goes by names.
  // Only the marker is left.
  EXPECT_EQ(store().list("/sync/files/r1/").value(), std::vector<std::string>{".keep"});
  EXPECT_EQ(get_sync_checkpoint(store(), "r1").value(), std::nullopt);
  EXPECT_EQ(list_file_sync_meta(store(), "r2").value().size(), 1u);
  // Nothing left to clear: still a success.
  EXPECT_TRUE(clear_sync_state(store(), "r1").has_value());
  EXPECT_TRUE(clear_sync_state(store(), "never").has_value());
}

// A deleted relationship leaves nothing of its own in any family of "/sync/", one that a later
// version adds included, and nothing of another relationship's goes with it.
TEST_F(SyncRecordsTest, RemovingARelationshipsStateReachesEveryFamilyAndNoOtherRelationship) {
  // What the documents contain does not matter here, as the removal goes by their keys alone.
  const model::ClientIdentity any{"a", "b"};
  // One key for each shape a family may use: a document in the relationship's folder, a single
  // "{id}.json", and a document two folders down in a family that the code does not name.
  const std::vector<std::string> gone_keys{"/sync/activity/r1/1-abc.json", "/sync/retry/r1.json",
                                           "/sync/later/r1/deep/x.json"};
  // The second id starts with the first, so a comparison by prefix would take its documents along.
  for (const std::string id : {"r1", "r1-other"}) {
    ASSERT_TRUE(put_file_sync_meta(store(), id, meta("/a")).has_value());
    ASSERT_TRUE(put_sync_checkpoint(store(), {id, "h", 1}).has_value());
    ASSERT_TRUE(put_sync_root(store(), {id, "/l", "/r/", "c", 1, 2, 3}).has_value());
    for (std::string key : gone_keys) {
      // Swaps the id inside the key: "/sync/retry/r1.json" becomes "/sync/retry/r1-other.json".
      // `key` is a copy, so gone_keys keeps the r1 forms for the checks after the removal.
      key.replace(key.find("r1"), 2, id);
      ASSERT_TRUE(store().put_json(key, any).has_value()) << key;
    }
  }
  // Does not end in ".json", so it must neither add an id to the list below nor be removed with
  // r1.
  ASSERT_TRUE(store().put_json("/sync/retry/r1.json.bak", any).has_value());
  EXPECT_EQ(relationships_with_state(store()).value(),
            (std::vector<std::string>{"r1", "r1-other"}));

  ASSERT_TRUE(remove_relationship_state(store(), "r1").has_value());
  EXPECT_TRUE(list_file_sync_meta(store(), "r1").value().empty());
  EXPECT_EQ(get_sync_checkpoint(store(), "r1").value(), std::nullopt);
  EXPECT_EQ(get_sync_root(store(), "r1").value(), std::nullopt);
  for (const auto& key : gone_keys) EXPECT_FALSE(store().exists(key).value()) << key;
  EXPECT_TRUE(store().exists("/sync/retry/r1.json.bak").value()) << "not a document of r1";
  // Folders that r1 leaves behind without documents must not keep its id in the list.
  EXPECT_EQ(relationships_with_state(store()).value(), (std::vector<std::string>{"r1-other"}));
  // The other relationship keeps everything.
  EXPECT_EQ(list_file_sync_meta(store(), "r1-other").value().size(), 1u);
  EXPECT_TRUE(get_sync_root(store(), "r1-other").value().has_value());
  EXPECT_TRUE(store().exists("/sync/later/r1-other/deep/x.json").value());
  // Again, and for an id that never had anything: still a success; a bad id is refused.
  EXPECT_TRUE(remove_relationship_state(store(), "r1").has_value());
  EXPECT_TRUE(remove_relationship_state(store(), "never").has_value());
  EXPECT_FALSE(remove_relationship_state(store(), "..").has_value());
}

// A database written before records held their documents inline (every record's document in
// a chunk of its own), as that build wrote it: three records of a batch and one stored alone.
TEST_F(SyncRecordsTest, RecordsOfADatabaseWithChunkedDocumentsReadAndChangeAcrossCompaction) {
  // The store is closed before its directory is deleted and replaced, so that it does not hold the
  // old file open meanwhile.
  store_.reset();
  const char* source = std::getenv("ZELKON_SOURCE_DIR");
  const fs::path fixture = fs::path(source != nullptr ? source : ".") / "tests" / "data" /
                           "state-store" / "records-chunked.zelkon";
  ASSERT_TRUE(fs::exists(fixture)) << fixture << " (set ZELKON_SOURCE_DIR)";
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  fs::copy_file(fixture, dir_ / "state.zelkon");
  open();

  std::map<std::string, FileSyncMeta> expected;
  for (int i = 0; i < 3; ++i) {
    const std::string path = fmt::format("/docs/file-{}.txt", i);
    // Rebuilds the values that the stored file holds; for i = 2 that is a hash of 63 zeros and a
    // 3, and a size of 102. These numbers have to stay in step with the file.
    expected[path] = FileSyncMeta{path,
                                  fmt::format("{:064x}", i + 1),
                                  100u + i,
                                  1700000000000 + i,
                                  FileSyncStatus::kSynced,
                                  1700000001000 + i};
  }
  expected["/docs/solo.md"] = FileSyncMeta{"/docs/solo.md", std::string(64, 'a'),    7,
                                           1700000002000,   FileSyncStatus::kSynced, 1700000002000};
  // Reads each record by its path and then counts the listing. The listing goes to the documents
  // and not to the record cache, so the count also shows a record that is missing or doubled in
  // the store.
  auto check = [&](std::string_view step) {
    SCOPED_TRACE(step);
    for (const auto& [path, want] : expected) {
      auto got = get_file_sync_meta(store(), "rel", path);
      ASSERT_TRUE(got && *got) << path;
      EXPECT_EQ(**got, want);
    }
    auto listed = list_file_sync_meta(store(), "rel");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), expected.size());
  };
  check("as written");
  // A changed record is written in the new form beside the old ones.
  expected["/docs/file-1.txt"].size = 555;
  // Written through the batch function, with `expected` changed first so that both hold the same
  // value. From here on the file mixes one new record with three old ones.
  ASSERT_TRUE(put_file_sync_metas(store(), "rel", {expected["/docs/file-1.txt"]}));
  check("one record changed");
  // The mix of both forms has to hold after the store is opened again, not just in the one that
  // wrote it.
  open();
  check("reopened");
  // Runs while both forms are present, so the compaction has to carry over the old chunked
  // documents as well as the new record. The last check then reads them from a newly opened store.
  ASSERT_TRUE(store().engine()->reclaim_space());
  open();
  check("compacted and reopened");
}

}  // namespace
}  // namespace zelkon::state

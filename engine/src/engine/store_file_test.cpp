// Storing files: chunks and deduplication, the record copies, content types, counters, flags,
// undecodable old records, concurrent stores and compression.
#include "engine/store_file.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/commit_log.h"
#include "engine/digest.h"
#include "engine/directory_test_util.h"
#include "engine/engine_events.h"
#include "engine/engine_metrics.h"
#include "engine/file_header.h"
#include "engine/path_utils.h"
#include "engine/read_file.h"

namespace zelkon::engine {
namespace {

using testing::bytes_of;
using testing::CapturedLog;
using testing::names_of;
using testing::TreeTest;

// The store tests drive store_file against a real engine and then look at the result from several
// sides: read_file for the content, get_entry for the raw log entries, list_directory for the
// parents, and the engine counters. Tests that compare counters with absolute numbers need them to
// start at zero, so extra stores added to such a test shift its later expectations.
class StoreFileTest : public TreeTest {
 protected:
  // Without a type, detect_content_type works it out from the bytes. Chunks stay uncompressed on
  // this route; the compression test calls store_file_inner itself.
  Result<FileRecord> store(std::string_view path, const Bytes& data,
                           std::optional<std::string> type = std::nullopt) {
    return store_file(engine(), RequestContext::system(), path, data, std::move(type));
  }
  EngineCounters& counters() { return *engine().counters(); }
};

TEST_F(StoreFileTest, RootPathIsRefused) {
  // All three spellings normalise to "/", and the refusal compares the normalised path, not the
  // text the caller gave.
  for (const char* p : {"/", "", " //. "}) {
    auto r = store(p, bytes_of("x"));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().display(), "Invalid input: Cannot store at root path");
  }
}

TEST_F(StoreFileTest, ChunkingAndDeduplicationTable) {
  // The rows share one engine and build on each other, so their order matters. In "/zeros" the
  // first chunk is still in the commit batch, not in the log, when the second is checked: 524288
  // bytes is within the four-chunk batching limit. That hit therefore comes from the sink's own
  // set of hashes, while both hits of "/zeros-again" come from the log.
  struct Case {
    const char* path;
    Bytes data;
    std::size_t chunks_in_record;
    std::uint64_t chunks_written;
    std::uint64_t dedup_hits;
  } cases[] = {
      {"/empty", {}, 0, 0, 0},
      {"/exact", Bytes(262144, 'a'), 1, 1, 0},
      {"/plus-one", Bytes(262145, 'a'), 2, 1, 1},  // first chunk equals /exact's
      {"/zeros", Bytes(524288, 0), 2, 1, 1},       // two equal chunks, written once
      {"/zeros-again", Bytes(524288, 0), 2, 0, 2},
  };
  for (const auto& c : cases) {
    // The counters run on across the rows, so each row is judged by its difference.
    const auto chunks_before = counters().chunks.load();
    const auto dedup_before = counters().dedup_hits.load();
    auto r = store(c.path, c.data);
    ASSERT_TRUE(r) << c.path << ": " << r.error().display();
    EXPECT_EQ(r->chunk_hashes.size(), c.chunks_in_record) << c.path;
    EXPECT_EQ(r->total_size, c.data.size());
    EXPECT_EQ(counters().chunks.load() - chunks_before, c.chunks_written) << c.path;
    EXPECT_EQ(counters().dedup_hits.load() - dedup_before, c.dedup_hits) << c.path;
    auto back = read_file(engine(), c.path);
    ASSERT_TRUE(back) << c.path;
    EXPECT_EQ(*back, c.data) << c.path;
  }
  auto zeros = read_file_meta(engine(), "/zeros");
  ASSERT_TRUE(zeros);
  auto empty = store("/empty2", {});
  EXPECT_EQ(empty->content_type, "application/octet-stream");
  // Five table rows and "/empty2", all new paths. An empty file counts as a file though it has no
  // chunk.
  EXPECT_EQ(counters().files.load(), 6u);
}

TEST_F(StoreFileTest, RecordIsWrittenUnderThreeKeys) {
  auto r = store("/d/x.json", bytes_of("{\"a\":1}"), "application/json");
  ASSERT_TRUE(r);
  // The returned record is the one that was encoded, so encoding it again must give the stored
  // bytes. A field changed between encoding and returning would alter the content hash and make
  // the first look-up miss. The 32 and the 1 below stand where store_file passes the engine's
  // digest length and hash algorithm, and must agree with them.
  Bytes encoded = *r->encode(32);
  for (const Bytes& key : {*file_content_hash(1, encoded),
                           *file_identity_hash(1, "/d/x.json", r->content_type, r->chunk_hashes),
                           *file_key(1, "/d/x.json")}) {
    auto e = engine().get_entry(key);
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->header.entry_type, 2);
    EXPECT_EQ((*e)->value, encoded);
    // No system path; written in the commit's batch, so a rebuild after a cut before the
    // commit drops it with the directory change.
    EXPECT_EQ((*e)->header.flags, kBatchEntryFlag);
  }
  // Nothing created "/d" beforehand: the commit's ancestor update makes it.
  auto listed = list_directory(engine(), "/d");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const ChildEntry& child = (*listed)[0];
  EXPECT_EQ(child.name, "x.json");
  EXPECT_EQ(child.entry_type, 2);
  // The directory names the file by its identity key, not by its path key or content hash.
  EXPECT_EQ(child.hash, *file_identity_hash(1, "/d/x.json", r->content_type, r->chunk_hashes));
  EXPECT_EQ(child.total_size, 7u);
  EXPECT_EQ(child.content_type, "application/json");
  EXPECT_EQ(child.created_at, r->created_at);
  // The index time is read after the record is made, so it may fall in the same millisecond or a
  // later one.
  EXPECT_GE(child.indexed_at, r->updated_at);
}

TEST_F(StoreFileTest, OverwriteKeepsCreatedAtAndMovesLogicalData) {
  auto first = store("/a", Bytes(100, 'x'));
  ASSERT_TRUE(first);
  // Times are in milliseconds: without the pause both stores could share one, and the strict
  // comparison of updated_at would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto second = store("/a", Bytes(40, 'y'));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_GT(second->updated_at, first->updated_at);
  // Shrinking from 100 to 40 bytes takes 60 off the logical size. The written totals only grow:
  // two files and 100 + 40 = 140 bytes.
  EXPECT_EQ(counters().logical_data.load(), 40u);
  EXPECT_EQ(counters().files.load(), 1u);
  EXPECT_EQ(counters().files_written.load(), 2u);
  EXPECT_EQ(counters().bytes_written.load(), 140u);
  // The growing branch: 90 - 40 = 50 is added to 40.
  ASSERT_TRUE(store("/a", Bytes(90, 'z')));
  EXPECT_EQ(counters().logical_data.load(), 90u);
}

TEST(DetectContentType, TableOfCases) {
  // The text check reads the first 8192 bytes only, so a control byte at index 8192 goes unseen
  // and the content still counts as text.
  Bytes letters_then_control(8192, 'a');
  letters_then_control.push_back(0x01);
  // The two-byte character starts at index 8191, so the checked part ends in its middle. That part
  // alone is not valid UTF-8, and the result is not text.
  Bytes cut_sequence(8191, 'a');
  cut_sequence.push_back(0xC3);
  cut_sequence.push_back(0xA9);
  // Tab, line feed and carriage return are the only bytes below 0x20 that text may hold; a form
  // feed rules it out.
  Bytes form_feed = bytes_of("page one\fpage two");
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
  struct Case {
    Bytes data;
    std::optional<std::string> given;
    std::string want;
  } cases[] = {
      {bytes_of("hello"), "Application/JSON", "Application/JSON"},
      {bytes_of("hello"), "not a media type", "not a media type"},
      {bytes_of("hello"), "application/octet-stream", "text/plain"},
      {bytes_of("hello"), "", "text/plain"},
      {bytes_of("hello\tworld\r\n"), std::nullopt, "text/plain"},
      {{}, std::nullopt, "application/octet-stream"},
      {png, "application/octet-stream", "image/png"},
      {bytes_of("%PDF-1.7"), std::nullopt, "application/pdf"},
      {letters_then_control, std::nullopt, "text/plain"},
      {cut_sequence, std::nullopt, "application/octet-stream"},
      {form_feed, std::nullopt, "application/octet-stream"},
      {Bytes{0xFF, 0xFE, 0x00}, std::nullopt, "application/octet-stream"},
  };
  // A given type is returned as it stands, without checking its form or changing its case.
  // Signatures come before the text check, which is why the PDF header, though printable, is not
  // "text/plain".
  for (const auto& c : cases) {
    EXPECT_EQ(detect_content_type(c.data, c.given), c.want) << c.want;
  }
}

TEST_F(StoreFileTest, SystemPathsAreFlaggedAndKeptOutOfTheRoot) {
  const Bytes head_before = *engine().head_hash();
  auto r = store("/.zelkon-system/config.json", bytes_of("{}"));
  ASSERT_TRUE(r);
  auto record = engine().get_entry(*file_key(1, "/.zelkon-system/config.json"));
  // The record and the chunk of this small file both go out in the commit's batch, which sets its
  // own flag on them; it is masked off to leave the system flag.
  EXPECT_EQ((*record)->header.flags & ~kBatchEntryFlag, 1);
  auto chunk = engine().get_entry(r->chunk_hashes[0]);
  EXPECT_EQ((*chunk)->header.flags & ~kBatchEntryFlag, 1);
  // Neither the head hash nor the root listing may show a system store, yet the system directory
  // can still be listed by its own path.
  EXPECT_EQ(*engine().head_hash(), head_before);
  EXPECT_TRUE(list_directory(engine(), "/")->empty());
  EXPECT_EQ(names_of(*list_directory(engine(), "/.zelkon-system")),
            std::vector<std::string>{"config.json"});
}

TEST_F(StoreFileTest, UndecodableOldRecordDoesNotBlockThePath) {
  // A damaged record under the path key, as an old or foreign writer might have left it.
  ASSERT_TRUE(engine().store_entry(2, *file_key(1, "/doc"), bytes_of("\x05"), 0, 0));
  CapturedLog log;
  auto r = store("/doc", bytes_of("fresh"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(log.contains("WARN Previous file record of '/doc' cannot be decoded"));
  EXPECT_EQ(*read_file(engine(), "/doc"), bytes_of("fresh"));
  // The unreadable record is treated as no record, so the store counts a new file. The next store
  // finds the good record that replaced it and does not count again.
  EXPECT_EQ(counters().files.load(), 1u);
  ASSERT_TRUE(store("/doc", bytes_of("again")));
  EXPECT_EQ(*read_file(engine(), "/doc"), bytes_of("again"));
}

// Each store rewrites the shared parents. The tree lock, held from reading the old record until
// the ancestors are committed, keeps two stores from starting at the same old directory and one
// dropping the other's entry.
TEST_F(StoreFileTest, ConcurrentStoresLoseNoDirectoryEntry) {
  constexpr int kThreads = 4;
  constexpr int kFiles = 40;
  std::vector<std::thread> threads;
  // Failures are counted and checked after the join, because a fatal assertion inside a thread
  // would only leave its lambda.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        // Shared parents at every level: the root, /shared and /shared/t<k>.
        std::string p =
            i % 2 == 0 ? fmt::format("/shared/t{}-{}", t, i) : fmt::format("/shared/t{}/f{}", t, i);
        // Each file holds its own path, so content that ended up under another name shows when it
        // is read back.
        if (!store(p, bytes_of(p))) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  auto top = list_directory(engine(), "/shared");
  ASSERT_TRUE(top);
  // Each thread puts its 20 even files straight into "/shared" and its 20 odd ones into one
  // subdirectory: 4 * (20 + 1) = 84 entries.
  EXPECT_EQ(top->size(), static_cast<std::size_t>(kThreads * (kFiles / 2 + 1)));
  for (int t = 0; t < kThreads; ++t) {
    auto sub = list_directory(engine(), fmt::format("/shared/t{}", t));
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->size(), static_cast<std::size_t>(kFiles / 2));
    for (int i = 0; i < kFiles; ++i) {
      std::string p =
          i % 2 == 0 ? fmt::format("/shared/t{}-{}", t, i) : fmt::format("/shared/t{}/f{}", t, i);
      EXPECT_EQ(*read_file(engine(), p), bytes_of(p));
    }
  }
  EXPECT_EQ(counters().files.load(), static_cast<std::uint64_t>(kThreads * kFiles));
}

TEST_F(StoreFileTest, CompressedChunksReadBackDecompressed) {
  Bytes data(300000, 'q');
  auto r = store_file_inner(engine(), RequestContext::system(), "/z", data, std::nullopt, true);
  ASSERT_TRUE(r);
  auto chunk = engine().get_entry(r->chunk_hashes[0]);
  EXPECT_EQ((*chunk)->header.compression, 1);
  EXPECT_LT((*chunk)->value.size(), 1000u);
  // The hash is taken over the uncompressed bytes, so a chunk has the same key whether or not it
  // is compressed, and deduplication works across both.
  EXPECT_EQ(r->chunk_hashes[0], *chunk_hash(1, ByteSpan(data).first(kChunkSize)));
  auto back = read_file(engine(), "/z");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->size(), data.size());
  EXPECT_TRUE(*back == data);
}

TEST_F(StoreFileTest, SuccessfulStoresAnnounceEntriesCreated) {
  RequestContext context{"alice", std::make_shared<EngineEventBroadcaster>()};
  std::vector<EngineEvent> events;
  // The events are checked right after the stores, so this relies on the sink calling its
  // subscribers before a store returns.
  context.event_sink->subscribe([&](const EngineEvent& e) { events.push_back(e); });
  auto empty = store_file(engine(), context, "e//mpty", {}, std::nullopt);
  auto full = store_file(engine(), context, "/full", bytes_of("text"), "text/x-note");
  ASSERT_TRUE(empty && full);
  // The refusal returns before the announcement, so the count below stays at two.
  EXPECT_FALSE(store_file(engine(), context, "/", bytes_of("x"), std::nullopt));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_type, "entries_created");
  EXPECT_EQ(events[0].user, "alice");
  const auto& first = events[0].payload["entries"][0];
  EXPECT_EQ(first["path"], "/e/mpty");
  EXPECT_EQ(first["hash"], "");
  EXPECT_EQ(first["size"], 0);
  EXPECT_EQ(first["content_type"], "application/octet-stream");
  EXPECT_FALSE(first.contains("previous_hash"));
  const auto& second = events[1].payload["entries"][0];
  // The announced hash is that of the first chunk, not of the whole file; an empty file has no
  // chunk and gets an empty string.
  EXPECT_EQ(second["hash"], to_hex(full->chunk_hashes[0]));
  EXPECT_EQ(second["content_type"], "text/x-note");
  EXPECT_EQ(second["created_at"], static_cast<std::int64_t>(full->created_at));
}

TEST_F(StoreFileTest, DurationsGoToTheHistograms) {
  std::vector<std::string> names;
  set_histogram_recorder([&](std::string_view name, double v) {
    EXPECT_GE(v, 0.0);
    names.emplace_back(name);
  });
  ASSERT_TRUE(store("/m", bytes_of("m")));
  EXPECT_FALSE(store("/", bytes_of("m")));
  ASSERT_TRUE(read_file(engine(), "/m"));
  EXPECT_FALSE(read_file(engine(), "/none"));
  // The recorder outlives the engine calls and holds a reference to the local list, so it must be
  // cleared before the list goes away.
  set_histogram_recorder({});
  // The refused store is timed too, since its bracket opens before the root check and records on
  // every way out. The read of a missing file adds no entry.
  EXPECT_EQ(names, (std::vector<std::string>{"zelkon_file_store_duration_seconds",
                                             "zelkon_file_store_duration_seconds",
                                             "zelkon_file_read_duration_seconds"}));
}

}  // namespace
}  // namespace zelkon::engine

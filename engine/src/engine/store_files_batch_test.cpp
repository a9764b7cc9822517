// Storing many files in one batch: read-back, listings, replacement, flags, large batches.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "engine/directory_test_util.h"
#include "engine/kv_expand.h"
#include "engine/list_directory.h"
#include "engine/path_utils.h"
#include "engine/read_file.h"
#include "engine/storage_engine.h"
#include "engine/store_file.h"
#include "engine/version_manager.h"

namespace zelkon::engine {
namespace {

using testing::bytes_of;
using testing::names_of;
using testing::TreeTest;

class StoreFilesBatchTest : public TreeTest {
 protected:
  Result<std::vector<FileRecord>> store(std::vector<FileToStore> files) {
    return store_files_batch(engine(), RequestContext::system(), std::move(files));
  }
  std::string content(std::string_view path) {
    auto data = read_file(engine(), path);
    EXPECT_TRUE(data) << path << ": " << data.error().display();
    return data ? std::string(data->begin(), data->end()) : std::string();
  }
  std::vector<std::string> listing(std::string_view dir) {
    auto children = list_directory(engine(), dir);
    EXPECT_TRUE(children) << dir;
    auto names = children ? names_of(*children) : std::vector<std::string>{};
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(StoreFilesBatchTest, FilesAcrossDirectoriesReadBackAfterReopen) {
  // A flat directory that turns into a B-tree within the batch, nested new directories, a
  // directory that already exists, and a path given twice (the last wins).
  ASSERT_TRUE(store_file(engine(), RequestContext::system(), "/docs/old.json", bytes_of("old"),
                         std::nullopt));
  std::vector<FileToStore> files;
  for (int i = 0; i < 300; ++i) {
    files.push_back({fmt::format("/sync/files/r/{:04}.json", i), bytes_of(fmt::format("{}", i)),
                     "application/json"});
  }
  files.push_back({"/docs/a/b/c.json", bytes_of("first"), std::nullopt});
  files.push_back({"/docs/new.json", bytes_of("new"), std::nullopt});
  files.push_back({"//docs/a/b/c.json", bytes_of("second"), std::nullopt});
  auto stored = store(files);
  ASSERT_TRUE(stored) << stored.error().display();
  ASSERT_EQ(stored->size(), files.size());
  EXPECT_EQ(stored->back().path, "/docs/a/b/c.json");
  EXPECT_EQ(stored->back().total_size, 6u);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "open" : "reopened");
    EXPECT_EQ(content("/docs/a/b/c.json"), "second");
    EXPECT_EQ(content("/docs/old.json"), "old");
    EXPECT_EQ(content("/docs/new.json"), "new");
    for (int i = 0; i < 300; i += 37) {
      EXPECT_EQ(content(fmt::format("/sync/files/r/{:04}.json", i)), fmt::format("{}", i));
    }
    EXPECT_EQ(listing("/sync/files/r").size(), 300u);
    EXPECT_EQ(listing("/docs"), (std::vector<std::string>{"a", "new.json", "old.json"}));
    EXPECT_EQ(listing("/"), (std::vector<std::string>{"docs", "sync"}));
    reopen();
  }
}

// The creation time and the counters come from the child a new one replaces (a store reads no
// old record): in a flat directory and in a B-tree, with and without identity copies, both in
// the file's record and in its child.
TEST_F(StoreFilesBatchTest, ReplacingRecordsKeepsCreationTimesAndCounts) {
  struct Case {
    std::string dir;
    int count;
    RecordCopies copies;
  } cases[] = {
      {"/flat", 50, RecordCopies::kWithIdentity},
      {"/tree", 600, RecordCopies::kWithIdentity},
      {"/sync/files/r", 600, RecordCopies::kPathOnly},
  };
  std::uint64_t files_before = 0;
  std::uint64_t bytes_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    std::vector<FileToStore> files;
    for (int i = 0; i < c.count; ++i) {
      files.push_back({fmt::format("{}/{:04}", c.dir, i), bytes_of("aa"), "application/json"});
    }
    auto first = store_files_batch(engine(), RequestContext::system(), files, c.copies);
    ASSERT_TRUE(first);
    EXPECT_EQ(engine().counters()->files.load(), files_before + c.count);
    // Later times than the first store's, so that a creation time taken anew shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto& f : files) f.data = bytes_of("bbbb");
    // One new file among the replaced ones.
    files.push_back({fmt::format("{}/new", c.dir), bytes_of("c"), "application/json"});
    auto second = store_files_batch(engine(), RequestContext::system(), files, c.copies);
    ASSERT_TRUE(second);
    EXPECT_EQ(engine().counters()->files.load(), files_before + c.count + 1);
    EXPECT_EQ(engine().counters()->logical_data.load(), bytes_before + 4 * c.count + 1);
    files_before += c.count + 1;
    bytes_before += 4 * c.count + 1;
    auto children = list_directory(engine(), c.dir);
    ASSERT_TRUE(children);
    ASSERT_EQ(children->size(), static_cast<std::size_t>(c.count + 1));
    for (int i : {0, 7, c.count - 1}) {
      const FileRecord& now = (*second)[static_cast<std::size_t>(i)];
      ASSERT_GT(now.updated_at, (*first)[static_cast<std::size_t>(i)].created_at);
      EXPECT_EQ(now.created_at, (*first)[static_cast<std::size_t>(i)].created_at);
      auto key = file_key(engine().hash_algorithm(), now.path);
      ASSERT_TRUE(key);
      auto entry = engine().get_entry(*key);
      ASSERT_TRUE(entry && *entry);
      auto stored = FileRecord::decode((*entry)->value, 32, 0);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->created_at, now.created_at);
      EXPECT_EQ(content(now.path), "bbbb");
      auto child = std::find_if(children->begin(), children->end(),
                                [&](const ChildEntry& e) { return e.name == fmt::format("{:04}", i); });
      ASSERT_NE(child, children->end());
      EXPECT_EQ(child->created_at, now.created_at);
      EXPECT_EQ(child->total_size, 4u);
    }
    EXPECT_EQ(second->back().created_at, second->back().updated_at);  // the new file's own
  }
}

TEST_F(StoreFilesBatchTest, SystemPathsStayOutOfTheRootAndRootPathIsRefused) {
  const Bytes head_before = *engine().head_hash();
  auto stored = store({{"/.zelkon-system/a.json", bytes_of("s"), {}}});
  ASSERT_TRUE(stored);
  EXPECT_EQ(*engine().head_hash(), head_before);
  EXPECT_EQ(content("/.zelkon-system/a.json"), "s");
  auto refused = store({{"/x", bytes_of("x"), {}}, {"/", bytes_of("y"), {}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Invalid input: Cannot store at root path");
  EXPECT_FALSE(*path_exists(engine(), "/x"));
}

TEST_F(StoreFilesBatchTest, RecordCopiesAsAskedAndOlderCopiesAreReclaimed) {
  // Databases written before batches left out copies hold all three for every record.
  Bytes old_content_copy;
  Bytes old_identity_copy;
  for (int i = 0; i < 20; ++i) {
    auto r = store_file(engine(), RequestContext::system(), fmt::format("/r/{}.json", i),
                        bytes_of(fmt::format("old {}", i)), "application/json");
    ASSERT_TRUE(r);
    if (i == 12) old_content_copy = *file_content_hash(1, *r->encode(32));
    if (i == 12)
      old_identity_copy = *file_identity_hash(1, r->path, r->content_type, r->chunk_hashes);
  }
  ASSERT_TRUE(engine().has_entry(old_content_copy));
  ASSERT_TRUE(engine().has_entry(old_identity_copy));

  // Even paths below 20 and every path from 20 on get new versions: 0-9 with identity copies,
  // 10-29 under their paths only.
  auto path_of = [](int i) { return fmt::format("/r/{}.json", i); };
  auto batched = [](int i) { return i % 2 == 0 || i >= 20; };
  for (RecordCopies copies : {RecordCopies::kWithIdentity, RecordCopies::kPathOnly}) {
    const bool identity = copies == RecordCopies::kWithIdentity;
    std::vector<FileToStore> files;
    for (int i = identity ? 0 : 10; i < (identity ? 10 : 30); ++i) {
      if (batched(i)) files.push_back({path_of(i), bytes_of(fmt::format("new {}", i)), {}});
    }
    auto stored = store_files_batch(engine(), RequestContext::system(), files, copies);
    ASSERT_TRUE(stored) << stored.error().display();
    for (const FileRecord& r : *stored) {
      SCOPED_TRACE(r.path);
      // A batch writes its records in the compact form; one kept under its path only leaves
      // the path out (the key is made of it).
      const Bytes encoded =
          *r.encode_compact(identity ? FileRecord::Path::kWritten : FileRecord::Path::kLeftOut);
      auto by_path = engine().get_entry(*file_key(1, r.path));
      ASSERT_TRUE(by_path && *by_path);
      EXPECT_EQ((*by_path)->value, encoded);
      EXPECT_EQ(FileRecord::path_left_out(encoded), !identity);
      FileRecord expected = r;
      if (!identity) expected.path.clear();
      EXPECT_EQ(*FileRecord::decode((*by_path)->value, 32, 0), expected);
      EXPECT_EQ(engine().has_entry(*file_identity_hash(1, r.path, r.content_type, r.chunk_hashes)),
                identity);
      EXPECT_FALSE(engine().has_entry(*file_content_hash(1, encoded)));
    }
  }

  ASSERT_TRUE(version_manager::create_snapshot(engine(), RequestContext::system(), "s", {}));
  ASSERT_TRUE(engine().reclaim_space());
  reopen();
  // Nothing names the old content copy; the old identity copy's version was replaced.
  EXPECT_FALSE(engine().has_entry(old_content_copy));
  EXPECT_FALSE(engine().has_entry(old_identity_copy));
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(content(path_of(i)), fmt::format("{} {}", batched(i) ? "new" : "old", i));
  }
  EXPECT_EQ(listing("/r").size(), 30u);
}

TEST_F(StoreFilesBatchTest, ChunksAreStoredAsZstdFramesWhenThatIsSmaller) {
  std::string document = "{\n";
  for (int i = 0; i < 12; ++i) document += fmt::format("  \"member_{}\": \"value\",\n", i);
  document += "}";
  std::string large;
  for (std::uint64_t i = 0; large.size() < 2 * kChunkSize + 1000; ++i)
    large += fmt::format("{:016x}", i * i);
  struct Case {
    std::string path;
    std::string data;
    std::uint8_t first_chunk_compression;
  };
  const std::vector<Case> cases = {
      {"/c/document.json", document, 1},
      {"/c/short.txt", "ab", 0},  // a frame would be longer than the two bytes
      {"/c/large.bin", large, 1},
  };
  std::vector<FileToStore> files;
  for (const Case& c : cases) files.push_back({c.path, bytes_of(c.data), std::nullopt});
  auto stored = store(files);
  ASSERT_TRUE(stored) << stored.error().display();
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].path);
      EXPECT_EQ(content(cases[i].path), cases[i].data);
      auto chunk = engine().get_entry((*stored)[i].chunk_hashes.at(0));
      ASSERT_TRUE(chunk && *chunk);
      EXPECT_EQ((*chunk)->header.compression, cases[i].first_chunk_compression);
      if (cases[i].first_chunk_compression == 1) {
        EXPECT_LT((*chunk)->value.size(), std::min<std::size_t>(cases[i].data.size(), kChunkSize));
      }
    }
    reopen();
  }
}

// Records as earlier builds wrote them (the plain form, inline content as a zstd frame made
// without the document dictionary, or as it is) still read, and a batch replaces them.
TEST_F(StoreFilesBatchTest, RecordsOfEarlierBuildsStillReadAndAreReplaced) {
  const std::string document = "{\n  \"path\": \"/a\",\n  \"size\": 12\n}";
  for (InlineEncoding encoding : {InlineEncoding::kZstd, InlineEncoding::kPlain}) {
    const std::string path = fmt::format("/sync/files/r/old-{}.json", static_cast<int>(encoding));
    FileRecord old = FileRecord::make(path, "application/json", document.size(), {});
    old.inline_encoding = encoding;
    old.inline_value = bytes_of(document);
    if (encoding == InlineEncoding::kZstd) {
      Bytes frame(ZSTD_compressBound(document.size()));
      frame.resize(ZSTD_compress(frame.data(), frame.size(), document.data(), document.size(), 1));
      old.inline_value = frame;
    }
    ASSERT_TRUE(engine().store_entry(static_cast<std::uint8_t>(EntryType::kFileRecord),
                                     *file_key(1, path), *old.encode(32), 0, 0));
    EXPECT_EQ(content(path), document);
    auto stored = store_files_batch(engine(), RequestContext::system(),
                                    {{path, bytes_of("{}"), "application/json"}},
                                    RecordCopies::kPathOnly);
    ASSERT_TRUE(stored);
    EXPECT_EQ(content(path), "{}");
  }
}

TEST_F(StoreFilesBatchTest, SmallDocumentsStoredPathOnlyAreHeldInTheirRecords) {
  std::string document = "{\n";
  for (int i = 0; i < 12; ++i) document += fmt::format("  \"member_{}\": \"value\",\n", i);
  document += "}";
  struct Case {
    std::string path;
    std::string data;
    RecordCopies copies;
    InlineEncoding held;
  };
  const std::vector<Case> cases = {
      {"/sync/files/r/document.json", document, RecordCopies::kPathOnly,
       InlineEncoding::kZstdDocument},
      {"/sync/files/r/short.json", "ab", RecordCopies::kPathOnly, InlineEncoding::kPlain},
      {"/sync/files/r/limit.json", std::string(kInlineLimit, 'x'), RecordCopies::kPathOnly,
       InlineEncoding::kZstdDocument},
      {"/sync/files/r/over.json", std::string(kInlineLimit + 1, 'y'), RecordCopies::kPathOnly,
       InlineEncoding::kNone},
      {"/sync/files/r/empty.json", "", RecordCopies::kPathOnly, InlineEncoding::kNone},
      {"/docs/versioned.json", document + " ", RecordCopies::kWithIdentity, InlineEncoding::kNone},
  };
  auto check = [&](std::string_view step) {
    SCOPED_TRACE(step);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      EXPECT_EQ(content(c.path), c.data);
      auto entry = engine().get_entry(*file_key(1, c.path));
      ASSERT_TRUE(entry && *entry);
      auto record = FileRecord::decode((*entry)->value, 32, 0);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->inline_encoding, c.held);
      // An inline document has no chunk entry; the others keep theirs.
      auto hash = chunk_hash(1, bytes_of(c.data));
      EXPECT_EQ(engine().has_entry(*hash), c.held == InlineEncoding::kNone && !c.data.empty());
      EXPECT_EQ(record->chunk_hashes.empty(), c.held != InlineEncoding::kNone || c.data.empty());
    }
    EXPECT_EQ(listing("/sync/files/r").size(), 5u);
  };
  for (const Case& c : cases) {
    auto stored = store_files_batch(engine(), RequestContext::system(),
                                    {{c.path, bytes_of(c.data), "application/json"}}, c.copies);
    ASSERT_TRUE(stored) << stored.error().display();
  }
  check("stored");
  reopen();
  check("reopened");
  ASSERT_TRUE(engine().reclaim_space());
  reopen();
  check("compacted");
}

TEST_F(StoreFilesBatchTest, LargeBatchGrowsTheIndexAheadAndStaysReadable) {
  // 3,000 files give 12,000 keys: far past the first stage's pages. The block is grown before
  // the batch, so the batch's entries land in pages instead of piling up in the write buffer.
  std::vector<FileToStore> files;
  for (int i = 0; i < 3000; ++i) {
    files.push_back({fmt::format("/big/{:05}", i), bytes_of(fmt::format("v{}", i)), {}});
  }
  ASSERT_TRUE(store(files));
  EXPECT_GE(engine().header().kv_block_stage, 2);
  EXPECT_LT(engine().snapshot()->write_buffer().run_entries(), DiskKVStore::kFlushThreshold);
  reopen();
  for (int i = 0; i < 3000; i += 211)
    EXPECT_EQ(content(fmt::format("/big/{:05}", i)), fmt::format("v{}", i));
  EXPECT_EQ(listing("/big").size(), 3000u);
}

// A growth of the index block copies the log and lays out the whole block: run under the tree
// lock, every other tree change (a single store of the local API) waited for all of it. Whether
// the block is grown ahead of a large batch or after small batches filled a page, the growth
// runs with the tree lock free, and the stores that asked for it read back.
TEST_F(StoreFilesBatchTest, GrowthRunsWithTheTreeLockFree) {
  struct Case {
    const char* name;
    int files_per_batch;
  };
  const Case cases[] = {
      {"grown ahead of a large batch", 1500},
      {"grown after small batches filled a page", 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a new database.
    engine_.reset();
    for (const auto& file : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove(file.path());
    }
    SetUp();
    const std::uint8_t stage = engine().header().kv_block_stage;
    std::atomic<int> growths{0};
    std::atomic<int> tree_lock_free{0};
    set_growth_step_hook_for_testing([&](int step) {
      if (step != 1) return;
      growths.fetch_add(1);
      // Another thread, as a store beside the batch would, tries the tree lock.
      auto other = std::async(std::launch::async, [&] {
        if (!engine().tree_mutex().try_lock()) return false;
        engine().tree_mutex().unlock();
        return true;
      });
      if (other.wait_for(std::chrono::seconds(20)) == std::future_status::ready && other.get()) {
        tree_lock_free.fetch_add(1);
      }
    });
    int stored = 0;
    for (int batch = 0; batch < 200 && growths.load() == 0; ++batch) {
      std::vector<FileToStore> files;
      for (int i = 0; i < c.files_per_batch; ++i, ++stored) {
        files.push_back(
            {fmt::format("/f/{:05}", stored), bytes_of(fmt::format("v{}", stored)), {}});
      }
      auto r = store(files);
      ASSERT_TRUE(r) << r.error().display();
    }
    set_growth_step_hook_for_testing({});
    ASSERT_GT(growths.load(), 0) << "no growth after " << stored << " files";
    EXPECT_EQ(tree_lock_free.load(), growths.load()) << "a growth ran under the tree lock";
    EXPECT_GT(engine().header().kv_block_stage, stage);
    reopen();
    for (int i = 0; i < stored; i += 97)
      EXPECT_EQ(content(fmt::format("/f/{:05}", i)), fmt::format("v{}", i));
    EXPECT_EQ(listing("/f").size(), static_cast<std::size_t>(stored));
  }
}

}  // namespace
}  // namespace zelkon::engine

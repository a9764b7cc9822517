// Free gaps across a clean shutdown: a chunk written into part of a gap leaves a void entry
// over the rest, and the next open knows the same gaps without rebuilding anything.
#include <gtest/gtest.h>

#include "engine/digest.h"
#include "engine/engine_test_util.h"
#include "engine/entry_scanner.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {
namespace {

Bytes key_of(const std::string& text) {
  Digest d = blake3(text);
  return Bytes(d.begin(), d.end());
}

TEST(VoidPersistence, GapsAndTheirRemaindersSurviveACleanShutdown) {
  testing::TempDir dir;
  const std::string path = dir.file("gaps.zelkon");
  {
    auto engine = StorageEngine::create(path);
    ASSERT_TRUE(engine);
    // A superseded copy of a record: a gap once the index is rebuilt from the log.
    ASSERT_TRUE((*engine)->store_entry(2, key_of("record"), Bytes(1000, 'a'), 0, 0));
    ASSERT_TRUE((*engine)->store_entry(2, key_of("record"), Bytes(1000, 'b'), 0, 0));
  }
  testing::drop_hot_tail(path);
  std::vector<Void> before;
  std::uint64_t chunk_at = 0;
  {
    testing::CapturedLog quiet;
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine);
    const std::vector<Void> recovered = (*engine)->voids();
    ASSERT_EQ(recovered.size(), 1u);
    auto stored = (*engine)->store_entry(1, key_of("chunk"), Bytes(300, 'c'), 0, 0);
    ASSERT_TRUE(stored);
    chunk_at = *stored;
    EXPECT_EQ(chunk_at, recovered[0].offset);
    before = (*engine)->voids();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].offset, chunk_at + 63 + 32 + 300);
  }
  testing::CapturedLog log;
  auto engine = StorageEngine::open(path);
  ASSERT_TRUE(engine);
  EXPECT_FALSE(log.contains("rebuilding")) << "a clean shutdown needs no rebuild";
  EXPECT_EQ((*engine)->voids(), before);
  auto chunk = (*engine)->get_entry(key_of("chunk"));
  ASSERT_TRUE(chunk && *chunk);
  // The log is a walk of whole entries: the remainder reads as a void entry.
  auto fd = open_fd(path.c_str(), O_RDONLY);
  ASSERT_TRUE(fd);
  EntryScanner scan = EntryScanner::over_range(UniqueFd(*fd), before[0].offset,
                                               before[0].offset + before[0].size, true);
  ScanItem item = scan.next();
  auto* entry = std::get_if<ScannedEntry>(&item);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->header.entry_type, static_cast<std::uint8_t>(EntryType::kVoid));
  EXPECT_EQ(entry->header.total_length, before[0].size);
}

}  // namespace
}  // namespace zelkon::engine

// Checkpoints: commits between them only append, and an open after a kill or a power cut
// replays the whole commits behind the last checkpoint on top of its pages and hot tail.
#include <gtest/gtest.h>

#include "engine/digest.h"
#include "engine/engine_test_util.h"
#include "engine/power_cut.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {
namespace {

using testing::PowerCut;

Bytes key_of(const std::string& name) {
  Digest d = blake3(name);
  return Bytes(d.begin(), d.end());
}
Bytes value_of(std::uint64_t i, std::size_t size = 60) {
  std::string s = fmt::format("value {} ", i);
  s.resize(size, static_cast<char>('a' + i % 26));
  return Bytes(s.begin(), s.end());
}
Bytes chunk_of(std::uint64_t i) { return Bytes(60 + (i * 53) % 700, static_cast<std::uint8_t>(i)); }
Bytes chunk_key(const Bytes& content) {
  Blake3Hasher h;
  h.update(std::string_view("chunk:"));
  h.update(content);
  Digest d = h.finalize();
  return Bytes(d.begin(), d.end());
}

// Steps as a sync pass makes them: a chunk stored alone, then a commit of a record.
void step(StorageEngine& engine, std::uint64_t i, std::uint64_t slots) {
  engine.begin_transaction();
  const Bytes chunk = chunk_of(i);
  if (!engine.has_entry(chunk_key(chunk))) {
    ASSERT_TRUE(engine.store_entry(1, chunk_key(chunk), chunk, 0, 0));
  }
  TypedEntryList batch;
  batch.push(2, key_of(fmt::format("slot {}", i % slots)), value_of(i));
  ASSERT_TRUE(engine.commit_batch(std::move(batch), key_of(fmt::format("head {}", i))));
  engine.flush_hot_buffer();
}

// Ends the engine as a SIGKILL would: whatever it wrote stays, nothing of its shutdown does.
void kill(std::shared_ptr<StorageEngine>& engine) {
  PowerCut power;
  power.keep_unsynced([](const PowerCut::Write&) { return true; });
  power.cut_at_sync(1);
  {
    testing::CapturedLog quiet;
    engine.reset();
  }
  power.lose_power();
}

void expect_steps(StorageEngine& engine, std::uint64_t last, std::uint64_t slots,
                  const std::string& where) {
  for (std::uint64_t slot = 0; slot < slots && slot <= last; ++slot) {
    const std::uint64_t newest = last - (last - slot) % slots;
    auto r = engine.get_entry(key_of(fmt::format("slot {}", slot)));
    ASSERT_TRUE(r && r->has_value()) << where << " slot " << slot;
    EXPECT_EQ((*r)->value, value_of(newest)) << where << " slot " << slot;
  }
  EXPECT_EQ(*engine.head_hash(), key_of(fmt::format("head {}", last))) << where;
}

TEST(Checkpoint, KillsBetweenCommitsReplayEveryCommit) {
  testing::TempDir dir;
  const std::string path = dir.file("db.zelkon");
  ASSERT_TRUE(StorageEngine::create(path));
  constexpr std::uint64_t kSlots = 40;
  std::uint64_t next = 0;
  for (int round = 0; round < 8; ++round) {
    testing::CapturedLog logs;
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine);
    const std::string where = fmt::format("round {}", round);
    if (next > 0) expect_steps(**engine, next - 1, kSlots, where + " after open");
    if (round % 2 == 1) {
      // A clean shutdown between the kills, as a reader would make.
      engine->reset();
      engine = StorageEngine::open(path);
      ASSERT_TRUE(engine);
    }
    for (int k = 0; k < 7 + round * 3; ++k) step(**engine, next++, kSlots);
    if (round % 3 == 2) {
      // Killed between a step's chunk and its commit: the next open rebuilds the index, and
      // later chunks go into the gaps it finds.
      const Bytes chunk = chunk_of(1000 + round);
      ASSERT_TRUE((*engine)->store_entry(1, chunk_key(chunk), chunk, 0, 0));
    }
    kill(*engine);
  }
  auto engine = StorageEngine::open(path);
  ASSERT_TRUE(engine);
  expect_steps(**engine, next - 1, kSlots, "last");
}

}  // namespace
}  // namespace zelkon::engine

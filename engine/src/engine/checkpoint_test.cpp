// Checkpoints: commits between them only append, and an open after a kill or a power cut
// replays the whole commits behind the last checkpoint on top of its pages and hot tail.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/ranges.h>

#include "engine/digest.h"
#include "engine/engine_test_util.h"
#include "engine/kv_stages.h"
#include "engine/path_utils.h"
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
Bytes chunk_key(const Bytes& content) { return *chunk_hash(kHashBlake3, content); }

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

// Batches of `per` records over `slots` keys; returns the last step committed.
struct Loader {
  std::uint64_t slots;
  std::uint64_t per;
  std::uint64_t next = 0;

  Bytes key(std::uint64_t i) const { return key_of(fmt::format("k {}", i % slots)); }
  void commit(StorageEngine& engine) {
    TypedEntryList batch;
    for (std::uint64_t k = 0; k < per; ++k, ++next) batch.push(2, key(next), value_of(next, 90));
    ASSERT_TRUE(engine.commit_batch(std::move(batch), key_of(fmt::format("head {}", next))));
  }
  // Every key reads the value of its newest write.
  void expect_all(StorageEngine& engine, const std::string& where) const {
    for (std::uint64_t i = next > slots ? next - slots : 0; i < next; ++i) {
      auto r = engine.get_entry(key(i));
      ASSERT_TRUE(r && r->has_value()) << where << " key of step " << i;
      ASSERT_EQ((*r)->value, value_of(i, 90)) << where << " key of step " << i;
    }
    EXPECT_EQ(*engine.head_hash(), key_of(fmt::format("head {}", next))) << where;
  }
};

// Many commits with a large buffer that no page holds yet: a kill loses none of them, and the
// open replays them instead of rebuilding the index.
TEST(Checkpoint, AKillWithALargeUnflushedBufferReplaysIt) {
  testing::TempDir dir;
  const std::string path = dir.file("db.zelkon");
  ASSERT_TRUE(StorageEngine::create(path));
  Loader load{20000, 250};
  auto engine = StorageEngine::open(path);
  ASSERT_TRUE(engine);
  // Past the first stages: the block grows with commits (and so buffers) behind it.
  for (int c = 0; c < 40; ++c) load.commit(**engine);
  ASSERT_GE((*engine)->header().kv_block_stage, 2);
  // Right behind a checkpoint, then as many commits as the buffer takes without another.
  const std::uint64_t last = (*engine)->header().checkpoint_offset;
  for (int c = 0; c < 100 && (*engine)->header().checkpoint_offset == last; ++c) {
    load.commit(**engine);
  }
  const std::uint64_t checkpoint = (*engine)->header().checkpoint_offset;
  int behind = 0;
  for (; behind < 12; ++behind) {
    load.commit(**engine);
    if ((*engine)->header().checkpoint_offset != checkpoint) break;
  }
  ASSERT_GE(behind, 8) << "the buffer's bound scales with the block";
  kill(*engine);

  testing::CapturedLog logs;
  auto reopened = StorageEngine::open(path);
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_TRUE(logs.contains("replaying"));
  EXPECT_FALSE(logs.contains("Dirty startup"));
  EXPECT_GE((*reopened)->snapshot()->write_buffer().run_entries(), behind * 250u);
  load.expect_all(**reopened, "after the kill");
  // The log goes on behind the replayed commits, and a clean shutdown leaves an instant open.
  for (int c = 0; c < 3; ++c) load.commit(**reopened);
  reopened->reset();
  testing::CapturedLog clean;
  auto again = StorageEngine::open(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(clean.contains("replaying"));
  EXPECT_FALSE(clean.contains("Dirty startup"));
  load.expect_all(**again, "after a clean shutdown");
}

// The power goes at every sync of a run of commits that crosses a checkpoint (the deferred
// page flush): the writes no sync covered are lost, all of them or all but the pages, and
// every acknowledged commit reads its value.
TEST(Checkpoint, APowerCutAtEverySyncOfACheckpointLosesNoCommit) {
  for (const bool keep_pages : {false, true}) {
    for (std::uint64_t cut = 1;; ++cut) {
      const std::string where = fmt::format("cut at sync {}, pages kept {}", cut, keep_pages);
      testing::TempDir dir;
      const std::string path = dir.file("db.zelkon");
      ASSERT_TRUE(StorageEngine::create(path));
      Loader load{700, 60};
      Loader acknowledged = load;
      std::uint64_t syncs = 0;
      {
        auto engine = StorageEngine::open(path);
        ASSERT_TRUE(engine);
        for (int c = 0; c < 3; ++c) load.commit(**engine);
        acknowledged = load;
        PowerCut power;
        if (keep_pages) {
          power.keep_unsynced([](const PowerCut::Write& w) {
            return w.size == kv_page_size(32) && w.offset < 512 + 65536;
          });
        }
        power.cut_at_sync(cut);
        {
          testing::CapturedLog quiet;
          // 14 commits take the buffer past its bound of 512: one of them is a checkpoint.
          for (int c = 0; c < 14; ++c) {
            Loader attempt = load;
            TypedEntryList batch;
            for (std::uint64_t k = 0; k < attempt.per; ++k, ++attempt.next) {
              batch.push(2, attempt.key(attempt.next), value_of(attempt.next, 90));
            }
            if (!(*engine)->commit_batch(std::move(batch),
                                         key_of(fmt::format("head {}", attempt.next)))) {
              break;
            }
            load = attempt;
            acknowledged = load;
          }
          syncs = power.syncs_seen();
          engine->reset();
        }
        power.lose_power();
      }
      testing::CapturedLog quiet;
      auto reopened = StorageEngine::open(path);
      ASSERT_TRUE(reopened) << where << ": " << reopened.error().display();
      // A commit whose sync failed may be there whole; the acknowledged ones must be.
      for (std::uint64_t i =
               acknowledged.next > acknowledged.slots ? acknowledged.next - acknowledged.slots : 0;
           i < acknowledged.next; ++i) {
        auto r = (*reopened)->get_entry(acknowledged.key(i));
        ASSERT_TRUE(r && r->has_value()) << where << " step " << i;
        auto n = std::stoull(std::string((*r)->value.begin() + 6, (*r)->value.begin() + 16));
        ASSERT_GE(n, i) << where;
      }
      if (syncs < cut) break;  // the run ended before this sync: every sync was cut once
    }
  }
}

// A commit that writes a checkpoint holds the writer lock through its syncs: the log before
// the first page, the pages, the header's first (the log and the hot tail before the header),
// the header's own, and the commit's. A sync of the hot tail alone, right before the header's
// first, would only repeat it. The commits around it sync once each.
TEST(Checkpoint, ACheckpointSyncsThePagesTheLogBeforeItsHeaderAndTheHeader) {
  testing::TempDir dir;
  const std::string path = dir.file("db.zelkon");
  ASSERT_TRUE(StorageEngine::create(path));
  auto engine = StorageEngine::open(path);
  ASSERT_TRUE(engine);
  Loader load{700, 60};
  for (int c = 0; c < 3; ++c) load.commit(**engine);
  std::vector<std::uint64_t> syncs;
  {
    PowerCut power;
    // 14 commits take the buffer past its bound of 512: one of them is a checkpoint.
    for (int c = 0; c < 14; ++c) {
      const std::uint64_t before = power.syncs_seen();
      load.commit(**engine);
      syncs.push_back(power.syncs_seen() - before);
    }
    engine->reset();
    power.lose_power();
  }
  const auto checkpoints = std::count_if(syncs.begin(), syncs.end(), [](auto n) { return n > 1; });
  EXPECT_EQ(checkpoints, 1) << fmt::format("syncs per commit: {}", fmt::join(syncs, " "));
  EXPECT_EQ(*std::max_element(syncs.begin(), syncs.end()), 5u)
      << fmt::format("syncs per commit: {}", fmt::join(syncs, " "));
  EXPECT_EQ(std::count(syncs.begin(), syncs.end(), 1u), 13);
  auto reopened = StorageEngine::open(path);
  ASSERT_TRUE(reopened) << reopened.error().display();
  load.expect_all(**reopened, "reopened");
}

// A growth and a reclamation with commits buffered behind the last checkpoint, then a kill.
TEST(Checkpoint, GrowthAndReclamationWithAnUnflushedBufferSurviveAKill) {
  testing::TempDir dir;
  const std::string path = dir.file("db.zelkon");
  ASSERT_TRUE(StorageEngine::create(path));
  Loader load{3000, 100};
  auto engine = StorageEngine::open(path);
  ASSERT_TRUE(engine);
  for (int c = 0; c < 6; ++c) load.commit(**engine);
  const std::uint8_t stage = (*engine)->header().kv_block_stage;
  // Past the first stage's capacity: the block grows while commits are buffered.
  for (int c = 0; c < 20; ++c) load.commit(**engine);
  EXPECT_GT((*engine)->header().kv_block_stage, stage);
  kill(*engine);
  {
    auto reopened = StorageEngine::open(path);
    ASSERT_TRUE(reopened);
    load.expect_all(**reopened, "after the growth");
    for (int c = 0; c < 4; ++c) load.commit(**reopened);
    testing::CapturedLog quiet;
    auto reclaimed = (*reopened)->reclaim_space();
    ASSERT_TRUE(reclaimed) << reclaimed.error().display();
    for (int c = 0; c < 4; ++c) load.commit(**reopened);
    kill(*reopened);
  }
  auto reopened = StorageEngine::open(path);
  ASSERT_TRUE(reopened);
  load.expect_all(**reopened, "after the reclamation");
}

}  // namespace
}  // namespace zelkon::engine

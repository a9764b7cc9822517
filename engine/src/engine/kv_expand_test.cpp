// Tests of the index block growth: gap relocation, the open-time rollback, the online growth
// end to end and a crash after each of its steps.
#include "engine/kv_expand.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "engine/deletion_record.h"
#include "engine/disk_kv_store_test_util.h"
#include "engine/file_header.h"
#include "engine/path_utils.h"
#include "engine/power_cut.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {
namespace {

using testing::hash_in;
using testing::spread_hash;

TEST(RelocateVoids, GapsFollowTheMovedZone) {
  // Block at 512 growing to stage 1: old end 66048, new end 524800; the entry straddling the
  // new end ends at 524900; the zone's copies go behind the log at 900000.
  KvGrowthPlan plan;
  plan.old_end = 66048;
  plan.new_end = 524800;
  plan.log_end = 900000;
  plan.zone_end = 524900;
  plan.destination = 900000;
  plan.shift = 900000 - 66048;
  struct Case {
    const char* name;
    std::vector<HotVoid> in;
    std::vector<HotVoid> out;
  };
  const HotVoid front{524800, 100};  // the straddling entry's remainder
  const Case cases[] = {
      {"no gaps", {}, {front}},
      {"inside the zone moves", {{70000, 100}}, {front, {70000 + plan.shift, 100}}},
      {"behind the zone stays", {{600000, 100}}, {front, {600000, 100}}},
      {"inside the old block is dropped", {{1000, 100}}, {front}},
      {"across the zone end is split",
       {{524850, 100}},
       {front, {524900, 50}, {524850 + plan.shift, 50}}},
  };
  for (const Case& c : cases) {
    auto got = relocate_voids(c.in, 512, plan);
    auto want = c.out;
    std::sort(want.begin(), want.end(),
              [](const HotVoid& a, const HotVoid& b) { return a.offset < b.offset; });
    EXPECT_EQ(got, want) << c.name;
  }

  // The zone ends exactly at the new end, with the log going on behind it: nothing in front of
  // the moved data is free (the entries behind the new end stay where they are).
  KvGrowthPlan flush_end = plan;
  flush_end.zone_end = plan.new_end;
  EXPECT_EQ(relocate_voids({}, 512, flush_end), std::vector<HotVoid>{});

  // A log that lies wholly inside the new block moves to right behind it; no gap is left.
  KvGrowthPlan small = plan;
  small.log_end = 100000;
  small.zone_end = 100000;
  small.destination = 524800;
  small.shift = 524800 - 66048;
  EXPECT_EQ(relocate_voids(std::vector<HotVoid>{{70000, 100}}, 512, small),
            (std::vector<HotVoid>{{70000 + small.shift, 100}}));
}

class KvExpandOffline : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("db");
    auto w = AppendWriter::create(path_);
    ASSERT_TRUE(w);
    writer_ = std::make_unique<AppendWriter>(std::move(*w));
    FileHeader h = writer_->header();
    h.kv_block_offset = 512;
    h.kv_block_length = 65536;
    h.hot_tail_offset = 66048;
    ASSERT_TRUE(writer_->update_header(h));
    writer_->set_append_offset(66048);
    ASSERT_TRUE(writer_->append_entry(2, spread_hash(1), Bytes(500, 7), 0, 0));
  }

  FileHeader header() {
    auto fd = open_fd(path_.c_str(), O_RDONLY);
    UniqueFd f(*fd);
    return read_header_pair(f.get())->header;
  }

  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<AppendWriter> writer_;
};

TEST_F(KvExpandOffline, BlockAlreadyLargeEnoughChangesNothing) {
  testing::KvLogLines logs;
  const auto before = testing::read_file(path_);
  auto r = kv_expand(path_, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->block_size, 65536u);
  EXPECT_EQ(r->stage, 0);
  EXPECT_EQ(r->shift, 0u);
  EXPECT_TRUE(logs.contains(LogLevel::kInfo, "KV block already large enough (65536 >= 65536)"));
  EXPECT_EQ(testing::read_file(path_), before);
}

// A journal as engines before growth_room_end wrote it (0 there): the room behind the log, here
// a copy's bytes, stays as it is.
TEST_F(KvExpandOffline, UnfinishedGrowthIsRolledBackWithTheLogUntouched) {
  FileHeader journal = writer_->header();
  journal.expansion_in_progress = true;
  journal.target_stage = 1;
  journal.hot_tail_offset = writer_->append_offset();
  ASSERT_TRUE(writer_->update_header_synced(journal));
  {
    UniqueFd fd(*open_fd(path_.c_str(), O_WRONLY));
    const Bytes copy(8192, 0x5A);
    ASSERT_TRUE(pwrite_all(fd.get(), copy.data(), copy.size(), journal.hot_tail_offset + 4096));
  }
  const auto before = testing::read_file(path_);
  auto r = kv_expand(path_, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stage, 0);
  EXPECT_EQ(r->block_size, 65536u);
  const FileHeader after = header();
  EXPECT_EQ(after.target_stage, 0);
  EXPECT_FALSE(after.expansion_in_progress);
  EXPECT_EQ(after.kv_block_stage, 0);
  EXPECT_EQ(after.kv_block_length, 65536u);
  EXPECT_EQ(after.hot_tail_offset, journal.hot_tail_offset);
  const auto now = testing::read_file(path_);
  ASSERT_EQ(now.size(), before.size());
  EXPECT_TRUE(std::equal(now.begin() + 512, now.end(), before.begin() + 512))
      << "only the header copies change";
}

// --- The online growth through the engine -------------------------------------------------

constexpr std::uint32_t kKeys = 512;

// The first 40 keys share bucket 0 of stage 0, so the flush at the 512th store overflows.
Bytes growth_key(std::uint32_t i) { return i < 40 ? hash_in(0x01, i) : spread_hash(i); }

Bytes growth_value(std::uint32_t i, std::size_t size) {
  Bytes v(size);
  for (std::size_t k = 0; k < size; ++k) v[k] = static_cast<std::uint8_t>(i * 31 + k);
  return v;
}

void store_keys(StorageEngine& engine, std::uint32_t from, std::uint32_t to, std::size_t size) {
  for (std::uint32_t i = from; i < to; ++i) {
    engine.begin_transaction();
    auto r = engine.store_entry(2, growth_key(i), growth_value(i, size), 0, 0);
    ASSERT_TRUE(r) << r.error().display();
    engine.flush_hot_buffer();
  }
}

void expect_keys(StorageEngine& engine, std::uint32_t count, std::size_t size) {
  for (std::uint32_t i = 0; i < count; ++i) {
    auto e = engine.get_entry_value(growth_key(i));
    auto at = engine.snapshot()->get(growth_key(i));
    ASSERT_TRUE(e) << "key " << i << " at " << (at ? at->offset : 0) << ": " << e.error().display();
    ASSERT_TRUE(*e) << "key " << i << " missing";
    ASSERT_EQ((*e)->value, growth_value(i, size)) << "key " << i;
  }
}

// Deletes a path as a delete does at the engine's level: its deletion record committed with
// the mark on its record.
void delete_path(StorageEngine& engine, const std::string& path, int head) {
  const DeletionRecord record = DeletionRecord::make(path, std::nullopt);
  TypedEntryList batch;
  batch.push(static_cast<std::uint8_t>(EntryType::kDeletionRecord),
             *deletion_key(1, path, record.deleted_at), record.encode());
  ASSERT_TRUE(engine.mark_deleted_for_commit(*file_key(1, path)));
  auto r = engine.commit_batch(std::move(batch), hash_in(0x7E, static_cast<std::uint32_t>(head)));
  ASSERT_TRUE(r) << r.error().display();
}

void store_path(StorageEngine& engine, const std::string& path, const Bytes& value, int head) {
  TypedEntryList batch;
  batch.push(2, *file_key(1, path), value);
  auto r = engine.commit_batch(std::move(batch), hash_in(0x7E, static_cast<std::uint32_t>(head)));
  ASSERT_TRUE(r) << r.error().display();
}

// Checks the grown database as it opens, and again once its index was rebuilt from the log.
void check_grown_and_rebuilt(const std::string& path,
                             const std::function<void(StorageEngine&, const char*)>& check) {
  {
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << engine.error().display();
    check(**engine, "grown index");
  }
  testing::spoil_hot_tail(path);
  testing::KvLogLines logs;
  auto rebuilt = StorageEngine::open(path);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  ASSERT_TRUE(logs.contains(LogLevel::kInfo, "Rebuilding")) << "the open rebuilt the index";
  check(**rebuilt, "rebuilt index");
}

// What the commits beside a growth's copy left: /a stored again as `newer`, /b deleted, /c
// stored as `c`.
void expect_commits_beside_copy(StorageEngine& db, const Bytes& newer, const Bytes& c,
                                const char* where) {
  auto stored_again = db.get_entry_value(*file_key(1, "/a"));
  ASSERT_TRUE(stored_again && *stored_again) << where;
  EXPECT_EQ((*stored_again)->value, newer) << where;
  auto gone = db.get_entry_value(*file_key(1, "/b"));
  ASSERT_TRUE(gone) << where;
  EXPECT_FALSE(*gone) << where << ": a file deleted during the copy came back";
  auto added = db.get_entry_value(*file_key(1, "/c"));
  ASSERT_TRUE(added && *added) << where;
  EXPECT_EQ((*added)->value, c) << where;
}

// Stores keys until a growth reaches step `hold` and holds it there while another thread
// stores /a again as `newer` (over an entry the copy moves), deletes /b (one too), stores /c as
// `a` and reads keys back; all of that must finish while the growth is held.
void run_beside_held_growth(const std::string& path, int hold, std::size_t size, const Bytes& a,
                            const Bytes& b, const Bytes& newer) {
  auto engine = StorageEngine::create(path);
  ASSERT_TRUE(engine) << engine.error().display();
  StorageEngine& db = **engine;
  store_path(db, "/a", a, 1);
  store_path(db, "/b", b, 2);
  std::promise<void> holding;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  std::atomic<bool> held{false};
  set_growth_step_hook_for_testing([&](int step) {
    if (step != hold || held.exchange(true)) return;
    holding.set_value();
    resumed.wait_for(std::chrono::seconds(30));
  });
  // The growth runs on the thread whose store asked for it.
  std::thread grower([&] { store_keys(db, 0, kKeys, size); });
  const bool reached =
      holding.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  auto beside = std::async(std::launch::async, [&] {
    store_path(db, "/a", newer, 3);
    delete_path(db, "/b", 4);
    store_path(db, "/c", a, 5);
    expect_keys(db, 100, size);
  });
  const bool went_on =
      reached && beside.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  resume.set_value();
  beside.wait();
  grower.join();
  set_growth_step_hook_for_testing({});
  ASSERT_TRUE(reached) << "no growth reached step " << hold;
  EXPECT_TRUE(went_on) << "stores and reads waited for the growth";
  EXPECT_EQ(db.header().kv_block_stage, 1);
  expect_commits_beside_copy(db, newer, a, "while open");
}

// Value sizes that put the end of the log inside the stage-1 block (the whole log moves) and
// well behind it (an entry straddles the new block end).
class KvOnlineGrowth : public ::testing::TestWithParam<std::size_t> {
 protected:
  testing::TempDir dir_;
};

TEST_P(KvOnlineGrowth, GrowsToTheNextStageAndKeepsEveryEntry) {
  const std::size_t size = GetParam();
  const std::string path = dir_.file("db");
  {
    auto engine = StorageEngine::create(path);
    ASSERT_TRUE(engine) << engine.error().display();
    store_keys(**engine, 0, kKeys, size);
    EXPECT_EQ((*engine)->header().kv_block_stage, 1);
    EXPECT_EQ((*engine)->header().target_stage, 0);
    expect_keys(**engine, kKeys, size);
    for (const Void& v : (*engine)->voids()) {
      EXPECT_GE(v.offset, 512u + 524288u) << "no gap may point into the block";
    }
    store_keys(**engine, kKeys, kKeys + 20, size);
    expect_keys(**engine, kKeys + 20, size);
  }
  testing::KvLogLines logs;
  auto reopened = StorageEngine::open(path);
  ASSERT_TRUE(reopened) << reopened.error().display();
  const FileHeader h = (*reopened)->header();
  EXPECT_EQ(h.kv_block_stage, 1);
  EXPECT_EQ(h.kv_block_length, 524288u);
  EXPECT_EQ(h.target_stage, 0);
  EXPECT_FALSE(h.expansion_in_progress);
  EXPECT_FALSE(logs.contains(LogLevel::kInfo, "Rebuilding")) << "the grown index opens clean";
  expect_keys(**reopened, kKeys + 20, size);
}

TEST_P(KvOnlineGrowth, SupersededAndDamagedEntriesInTheZone) {
  const std::size_t size = GetParam();
  const std::string path = dir_.file("db");
  const Bytes newer = growth_value(9999, size);
  {
    auto engine = StorageEngine::create(path);
    ASSERT_TRUE(engine) << engine.error().display();
    store_keys(**engine, 0, kKeys - 2, size);
    // Key 5 gets a newer version late in the log; key 100's entry header is damaged; key 7 is
    // deleted, and no growth may bring it back.
    ASSERT_TRUE((*engine)->store_entry(2, growth_key(5), newer, 0, 0));
    ASSERT_TRUE((*engine)->mark_deleted(growth_key(7)));
    const std::uint64_t damaged = (*engine)->snapshot()->get(growth_key(100))->offset;
    testing::patch_file(path, damaged, {0, 0, 0, 0});
    store_keys(**engine, kKeys - 2, kKeys + 1, size);
    ASSERT_EQ((*engine)->header().kv_block_stage, 1);
  }
  // Key 7's mark has no deletion record behind it: the growth must not copy its entry behind
  // the log as if it were live, or a rebuild would find it there.
  auto check = [&](StorageEngine& engine) {
    for (std::uint32_t i = 0; i < kKeys + 1; ++i) {
      if (i == 100 || i == 7) continue;
      auto e = engine.get_entry_value(growth_key(i));
      ASSERT_TRUE(e && *e) << "key " << i;
      EXPECT_EQ((*e)->value, i == 5 ? newer : growth_value(i, size)) << "key " << i;
    }
    auto deleted = engine.get_entry_value(growth_key(7));
    ASSERT_TRUE(deleted);
    EXPECT_FALSE(*deleted) << "a deleted key stays deleted";
    // The damaged entry is lost, but never answered with other bytes.
    auto lost = engine.get_entry_value(growth_key(100));
    EXPECT_TRUE(!lost || !*lost || (*lost)->value == growth_value(100, size));
  };
  {
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << engine.error().display();
    check(**engine);
  }
  // A dirty open rebuilds the index from the log: the copy of key 5's older version must not
  // come back behind the newer one.
  testing::spoil_hot_tail(path);
  auto rebuilt = StorageEngine::open(path);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  check(**rebuilt);
}

// A growth copies the start of the log behind its end. Deleted entries and deletion records
// lie in that start while what superseded them lies behind it: after the move a rebuild must
// still see the deletes and the stores that came after them.
TEST_P(KvOnlineGrowth, ARebuildAfterTheGrowthKeepsDeletesAndLaterStores) {
  const std::size_t size = GetParam();
  const std::string path = dir_.file("db");
  const Bytes a = growth_value(1, size), b1 = growth_value(2, size), b2 = growth_value(3, size);
  {
    auto engine = StorageEngine::create(path);
    ASSERT_TRUE(engine) << engine.error().display();
    StorageEngine& db = **engine;
    store_path(db, "/a", a, 1);
    store_path(db, "/b", b1, 2);
    delete_path(db, "/b", 3);
    // Enough that what follows lies past the end of the grown block.
    TypedEntryList filler;
    for (std::uint32_t i = 0; i < 500; ++i) filler.push(2, spread_hash(i), growth_value(i, 1200));
    ASSERT_TRUE(db.commit_batch(std::move(filler), hash_in(0x7E, 4)));
    ASSERT_EQ(db.header().kv_block_stage, 0);
    store_path(db, "/b", b2, 5);
    delete_path(db, "/a", 6);
    // A batch this large grows the block before it is written.
    TypedEntryList large;
    for (std::uint32_t i = 0; i < 1100; ++i) large.push(2, hash_in(0x44, i), Bytes(20, 7));
    ASSERT_TRUE(db.commit_batch(std::move(large), hash_in(0x7E, 7)));
    ASSERT_GE(db.header().kv_block_stage, 1) << "the block grew";
  }
  auto check = [&](StorageEngine& db, const char* where) {
    auto gone = db.get_entry_value(*file_key(1, "/a"));
    ASSERT_TRUE(gone) << where;
    EXPECT_FALSE(*gone) << where << ": a deleted file came back";
    auto back = db.get_entry_value(*file_key(1, "/b"));
    ASSERT_TRUE(back) << where;
    ASSERT_TRUE(*back) << where << ": a file stored again after its delete is lost";
    EXPECT_EQ((*back)->value, b2) << where;
  };
  check_grown_and_rebuilt(path, check);
}

TEST_P(KvOnlineGrowth, ReadersDuringTheGrowthNeverGetOtherBytes) {
  const std::size_t size = GetParam();
  auto engine = StorageEngine::create(dir_.file("db"));
  ASSERT_TRUE(engine) << engine.error().display();
  std::atomic<std::uint32_t> stored{0};
  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> wrong{0};
  std::atomic<std::uint32_t> failed{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::uint32_t n = stored.load();
      for (std::uint32_t i = 0; i < n; i += 3) {
        auto e = (*engine)->get_entry_value(growth_key(i));
        if (!e) {
          failed.fetch_add(1);
        } else if (!*e || (*e)->value != growth_value(i, size)) {
          wrong.fetch_add(1);
        }
      }
    }
  });
  for (std::uint32_t i = 0; i < kKeys + 8; ++i) {
    ASSERT_TRUE((*engine)->store_entry(2, growth_key(i), growth_value(i, size), 0, 0));
    stored.store(i + 1);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ((*engine)->header().kv_block_stage, 1);
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(failed.load(), 0u) << "a read raced with the growth";
}

// A growth copies the start of the log and lays out the new block with no lock held: stores,
// deletes and reads on other threads go on while the copy (step 1) or the layout (step 5) is
// held, and what they wrote is kept through the growth, a reopen and a rebuild of the index
// from the log (it lies behind the copy in log order).
TEST_P(KvOnlineGrowth, StoresAndReadsGoOnWhileTheLogIsCopiedAndTheBlockLaidOut) {
  const std::size_t size = GetParam();
  const Bytes a = growth_value(1, size), b = growth_value(2, size), newer = growth_value(3, size);
  for (int hold : {1, 5}) {
    SCOPED_TRACE(::testing::Message() << "held at step " << hold);
    const std::string path = dir_.file("db" + std::to_string(hold));
    run_beside_held_growth(path, hold, size, a, b, newer);
    auto check = [&](StorageEngine& db, const char* where) {
      expect_keys(db, kKeys, size);
      expect_commits_beside_copy(db, newer, a, where);
    };
    check_grown_and_rebuilt(path, check);
  }
}

// A crash while the copy runs, once it is synced, while the new block is laid out or once its
// pages are synced keeps what was committed beside it: the open rolls the growth back (or finds
// the grown block with no hot tail) and rebuilds the index from the log, where those commits
// lie behind the room the copy was written into, and no copy of what they changed wins.
TEST_P(KvOnlineGrowth, ACrashDuringTheCopyOrLayoutKeepsWhatWasCommittedBesideIt) {
  const std::size_t size = GetParam();
  const Bytes a = growth_value(1, size), b = growth_value(2, size), newer = growth_value(3, size);
  for (int crash : {1, 2, 5, 6}) {
    SCOPED_TRACE(::testing::Message() << "crash after step " << crash);
    const std::string path = dir_.file("db" + std::to_string(crash));
    int stored_pipe[2];
    ASSERT_EQ(::pipe(stored_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(stored_pipe[0]);
      auto engine = StorageEngine::create(path);
      if (!engine) ::_exit(2);
      StorageEngine& db = **engine;
      store_path(db, "/a", a, 1);
      store_path(db, "/b", b, 2);
      std::atomic<std::uint32_t> stored{0};
      set_growth_step_hook_for_testing([&](int step) {
        if (step != crash) return;
        // Commits beside the growth, from another thread: before the copy is made (step 1),
        // after it holds the entries they change (step 2), while the new block is laid out
        // (step 5) or once its pages are synced (step 6). The store that asked for the growth
        // is the last one stored.
        const std::uint32_t keys = stored.load() + 1;
        auto beside = std::async(std::launch::async, [&] {
          store_path(db, "/a", newer, 3);
          delete_path(db, "/b", 4);
          store_path(db, "/c", a, 5);
        });
        if (beside.wait_for(std::chrono::seconds(20)) != std::future_status::ready) ::_exit(5);
        if (::write(stored_pipe[1], &keys, sizeof keys) != sizeof keys) ::_exit(6);
        ::_exit(kGrowthCrashExitCode);
      });
      for (std::uint32_t i = 0; i < kKeys; ++i) {
        if (!db.store_entry(2, growth_key(i), growth_value(i, size), 0, 0)) ::_exit(3);
        stored.store(i + 1);
      }
      ::_exit(0);
    }
    ::close(stored_pipe[1]);
    std::uint32_t keys = 0;
    const bool told = ::read(stored_pipe[0], &keys, sizeof keys) == sizeof keys;
    ::close(stored_pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kGrowthCrashExitCode) << "the growth reached the step";
    ASSERT_TRUE(told);
    ::unlink((path + ".lock").c_str());

    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << engine.error().display();
    StorageEngine& db = **engine;
    EXPECT_EQ(db.header().target_stage, 0) << "the journal is resolved at open";
    expect_keys(db, keys, size);
    expect_commits_beside_copy(db, newer, a, "after the crash");
  }
}

// Runs `work` on the database at `path` in a child process that a growth ends right after
// `step`, and checks that it did.
void crash_growth_in_child(const std::string& path, int step, const std::function<void()>& work) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    set_growth_crash_point_for_testing(step);
    work();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), kGrowthCrashExitCode) << "the growth reached the step";
  ::unlink((path + ".lock").c_str());
}

TEST_P(KvOnlineGrowth, CrashAfterAnyStepLosesNothing) {
  const std::size_t size = GetParam();
  for (int step = 1; step <= 7; ++step) {
    SCOPED_TRACE(::testing::Message() << "crash after step " << step);
    const std::string path = dir_.file("db" + std::to_string(step));
    crash_growth_in_child(path, step, [&] {
      auto engine = StorageEngine::create(path);
      if (!engine) ::_exit(2);
      for (std::uint32_t i = 0; i < kKeys; ++i) {
        (*engine)->begin_transaction();
        if (!(*engine)->store_entry(2, growth_key(i), growth_value(i, size), 0, 0)) ::_exit(3);
        (*engine)->flush_hot_buffer();
      }
    });
    if (HasFailure()) return;

    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << engine.error().display();
    const FileHeader h = (*engine)->header();
    EXPECT_EQ(h.target_stage, 0) << "the journal is resolved at open";
    expect_keys(**engine, kKeys, size);
    // The database goes on working: more stores, and they survive a reopen.
    store_keys(**engine, kKeys, kKeys + 40, size);
    expect_keys(**engine, kKeys + 40, size);
    engine->reset();
    auto again = StorageEngine::open(path);
    ASSERT_TRUE(again) << again.error().display();
    expect_keys(**again, kKeys + 40, size);
  }
}

// A growth killed once its copy is written leaves the copy in the room behind the log. The open
// that rolls it back cuts the file back to the log's end when nothing was appended behind the
// room; a single store appended there (which no header names, and only a rebuild indexes)
// keeps the room and is found.
TEST_P(KvOnlineGrowth, AGrowthCutShortGivesItsRoomBackUnlessSomethingLiesBehindIt) {
  const std::size_t size = GetParam();
  const Bytes beside_key = hash_in(0x66, 1);
  const Bytes beside_value = growth_value(77, size);
  struct Case {
    const char* name;
    bool store_beside;
  };
  for (const Case c : {Case{"nothing appended", false}, Case{"a store appended", true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(std::string("room-") + (c.store_beside ? "kept" : "back"));
    crash_growth_in_child(path, 2, [&] {
      auto engine = StorageEngine::create(path);
      if (!engine) ::_exit(2);
      StorageEngine& db = **engine;
      if (c.store_beside) {
        set_growth_step_hook_for_testing([&](int step) {
          if (step != 2) return;
          auto beside = std::async(std::launch::async, [&] {
            return db.store_entry(2, beside_key, beside_value, 0, 0).has_value();
          });
          if (beside.wait_for(std::chrono::seconds(20)) != std::future_status::ready ||
              !beside.get()) {
            ::_exit(5);
          }
        });
      }
      for (std::uint32_t i = 0; i < kKeys; ++i) {
        db.begin_transaction();
        if (!db.store_entry(2, growth_key(i), growth_value(i, size), 0, 0)) ::_exit(3);
        db.flush_hot_buffer();
      }
    });
    if (HasFailure()) return;
    const auto killed = testing::read_file(path);
    auto journal = [&] {
      UniqueFd fd(*open_fd(path.c_str(), O_RDONLY));
      return read_header_pair(fd.get());
    }();
    ASSERT_TRUE(journal);
    ASSERT_GT(journal->header.target_stage, journal->header.kv_block_stage);
    const std::uint64_t log_end = journal->header.hot_tail_offset;
    ASSERT_GT(killed.size(), log_end + (64u << 10)) << "the copy lies in the room";

    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << engine.error().display();
    const auto opened = testing::read_file(path);
    if (c.store_beside) {
      EXPECT_GE(opened.size(), killed.size()) << "the room in front of the store stays";
      auto e = (*engine)->get_entry_value(beside_key);
      ASSERT_TRUE(e && *e) << "the store behind the room is found";
      EXPECT_EQ((*e)->value, beside_value);
    } else {
      EXPECT_LT(opened.size(), log_end + (killed.size() - log_end) / 2)
          << "the room is given back (" << killed.size() << " bytes at the kill, the log ended at "
          << log_end << ")";
    }
    expect_keys(**engine, kKeys, size);
    store_keys(**engine, kKeys, kKeys + 40, size);
    engine->reset();
    auto again = StorageEngine::open(path);
    ASSERT_TRUE(again) << again.error().display();
    expect_keys(**again, kKeys + 40, size);
  }
}

// A database whose log holds, in this order: the record of /b; filler; /b's deletion record,
// lying across the end the block takes at stage 1; an entry under the other key that record
// deletes (/b's path key). A growth copies neither the record (a key it deletes has a later
// live entry: copied, it would delete that) nor /b's record (deleted): the record's original
// alone keeps /b deleted until the growth is final.
void build_straddling_deletion(const std::string& path) {
  auto engine = StorageEngine::create(path);
  ASSERT_TRUE(engine) << engine.error().display();
  StorageEngine& db = **engine;
  store_path(db, "/b", growth_value(1, 300), 1);
  TypedEntryList filler;
  for (std::uint32_t i = 0; i < 360; ++i) filler.push(2, spread_hash(i), growth_value(i, 1100));
  ASSERT_TRUE(db.commit_batch(std::move(filler), hash_in(0x7E, 2)));
  // The end of the log: behind the last filler entry, the commit entries (and any checkpoint
  // entry) that followed it.
  const auto last = db.snapshot()->get(spread_hash(359));
  ASSERT_TRUE(last);
  const auto bytes = testing::read_file(path);
  std::uint64_t end = last->offset + last->length;
  while (end + kEntryFixedSize <= bytes.size() && load_u32_le(&bytes[end]) == kEntryMagic) {
    end += load_u32_le(&bytes[end + 27]);
  }
  const std::uint64_t commit_length = end - (last->offset + last->length);
  const std::uint64_t new_end = db.header().kv_block_offset + kv_stage_size(1);
  // The record starts 20 bytes before the new end: its tail behind it holds a void.
  const std::uint64_t record_at = new_end - 20;
  const std::uint64_t pad_entry = record_at - end - commit_length;
  ASSERT_GT(pad_entry, 63u + 32u);
  TypedEntryList pad;
  pad.push(2, hash_in(0x55, 1), Bytes(pad_entry - 63 - 32, 9));
  ASSERT_TRUE(db.commit_batch(std::move(pad), hash_in(0x7E, 3)));
  const DeletionRecord record = DeletionRecord::make("/b", std::nullopt);
  const Bytes record_key = *deletion_key(1, "/b", record.deleted_at);
  TypedEntryList deletion;
  deletion.push(static_cast<std::uint8_t>(EntryType::kDeletionRecord), record_key, record.encode());
  ASSERT_TRUE(db.mark_deleted_for_commit(*file_key(1, "/b")));
  ASSERT_TRUE(db.commit_batch(std::move(deletion), hash_in(0x7E, 4)));
  const auto placed = db.snapshot()->get(record_key);
  ASSERT_TRUE(placed);
  ASSERT_EQ(placed->offset, record_at) << "the record lies across the new end";
  const Digest path_key = keys_deleted_by("/b")[1];
  TypedEntryList later;
  later.push(2, Bytes(path_key.begin(), path_key.end()), growth_value(2, 300));
  ASSERT_TRUE(db.commit_batch(std::move(later), hash_in(0x7E, 5)));
  ASSERT_EQ(db.header().kv_block_stage, 0);
}

void expect_b_still_deleted(const std::string& path, const std::string& where) {
  for (const bool rebuilt : {false, true}) {
    if (rebuilt) testing::spoil_hot_tail(path);
    testing::KvLogLines quiet;
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << where << ": " << engine.error().display();
    StorageEngine& db = **engine;
    auto gone = db.get_entry_value(*file_key(1, "/b"));
    ASSERT_TRUE(gone) << where;
    EXPECT_FALSE(*gone) << where << (rebuilt ? ", rebuilt" : "") << ": a deleted file came back";
    const Digest path_key = keys_deleted_by("/b")[1];
    auto later = db.get_entry_value(Bytes(path_key.begin(), path_key.end()));
    ASSERT_TRUE(later && *later) << where;
    EXPECT_EQ((*later)->value, growth_value(2, 300)) << where;
    for (std::uint32_t i = 0; i < 360; i += 37) {
      auto e = db.get_entry_value(spread_hash(i));
      ASSERT_TRUE(e && *e) << where << ": filler " << i;
      EXPECT_EQ((*e)->value, growth_value(i, 1100)) << where;
    }
  }
}

TEST(KvGrowthStraddle, ADeletionRecordAcrossTheNewEndDeletesOnAfterAKillAtAnyStep) {
  testing::TempDir dir;
  for (int step = 1; step <= 7; ++step) {
    SCOPED_TRACE(::testing::Message() << "killed after step " << step);
    const std::string path = dir.file("db" + std::to_string(step));
    build_straddling_deletion(path);
    if (HasFailure()) return;
    crash_growth_in_child(path, step, [&] {
      testing::KvLogLines quiet;
      auto engine = StorageEngine::open(path);
      if (!engine) ::_exit(2);
      (void)(*engine)->expand_kv_online(1);
    });
    if (HasFailure()) return;
    expect_b_still_deleted(path, fmt::format("step {}", step));
  }
}

TEST(KvGrowthStraddle, ADeletionRecordAcrossTheNewEndDeletesOnAfterAPowerCutAtAnySync) {
  testing::TempDir dir;
  const std::string built = dir.file("built");
  build_straddling_deletion(built);
  if (HasFailure()) return;
  const auto image = testing::read_file(built);
  for (std::uint64_t cut = 1;; ++cut) {
    SCOPED_TRACE(::testing::Message() << "power cut at sync " << cut);
    ASSERT_LT(cut, 100u) << "the growth never ended";
    const std::string path = dir.file("db" + std::to_string(cut));
    testing::write_file(path, image);
    bool reached_end = false;
    {
      testing::KvLogLines quiet;
      auto engine = StorageEngine::open(path);
      ASSERT_TRUE(engine) << engine.error().display();
      testing::PowerCut power;
      power.cut_at_sync(cut);
      (void)(*engine)->expand_kv_online(1);
      reached_end = !power.cut();
      engine->reset();
      power.lose_power();
    }
    expect_b_still_deleted(path, fmt::format("cut at sync {}", cut));
    if (HasFailure() || reached_end) return;
  }
}

INSTANTIATE_TEST_SUITE_P(ValueSizes, KvOnlineGrowth, ::testing::Values(300, 1200));

}  // namespace
}  // namespace zelkon::engine

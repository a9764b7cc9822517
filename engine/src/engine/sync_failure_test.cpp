// A sync that fails once: whatever operation it belongs to, no later commit is acknowledged on
// top of bytes the disk may have lost, readers do not see a commit that failed, and the
// database opened again from the disk holds every acknowledged commit.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/digest.h"
#include "engine/engine_test_util.h"
#include "engine/kv_expand.h"
#include "engine/power_cut.h"
#include "engine/read_file.h"
#include "engine/storage_engine.h"
#include "engine/store_file.h"
#include "engine/version_manager.h"

namespace zelkon::engine {
namespace {

using testing::PowerCut;

Bytes slot_key(int slot) {
  Digest d = blake3(fmt::format("slot:{}", slot));
  return Bytes(d.begin(), d.end());
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes head_of(int n) {
  Digest d = blake3(fmt::format("head {}", n));
  return Bytes(d.begin(), d.end());
}

// What the test was told: the value of each slot some acknowledged commit wrote last, and the
// values of commits that failed after it (those may or may not be on the disk).
struct Told {
  std::map<int, Bytes> acknowledged;
  std::map<int, std::set<Bytes>> unsure;
  int commits = 0;

  // Commits `values` with a HEAD of its own; true when acknowledged.
  bool commit(StorageEngine& engine, const std::map<int, Bytes>& values) {
    TypedEntryList batch;
    for (const auto& [slot, value] : values) batch.push(2, slot_key(slot), value);
    const bool ok = engine.commit_batch(std::move(batch), head_of(++commits)).has_value();
    for (const auto& [slot, value] : values) {
      if (ok) {
        acknowledged[slot] = value;
        unsure[slot].clear();
      } else {
        unsure[slot].insert(value);
      }
    }
    return ok;
  }
};

// Every acknowledged slot reads its value, or that of a commit that failed after it; with
// `may_fail`, a read may also fail (never answer other bytes).
void expect_acknowledged(StorageEngine& engine, const Told& told, const std::string& where,
                         bool may_fail = false) {
  for (const auto& [slot, value] : told.acknowledged) {
    auto r = engine.get_entry(slot_key(slot));
    if (!r && may_fail) continue;
    ASSERT_TRUE(r) << where << ", slot " << slot << ": " << r.error().display();
    ASSERT_TRUE(*r) << where << ", slot " << slot << " lost";
    auto later = told.unsure.find(slot);
    EXPECT_TRUE((*r)->value == value ||
                (later != told.unsure.end() && later->second.contains((*r)->value)))
        << where << ", slot " << slot << " reads a value never acknowledged";
  }
}

struct Scenario {
  const char* name;
  // Runs before the failing sync can happen, on an open database.
  std::function<void(StorageEngine&, Told&)> setup;
  // The operation one of whose syncs fails; says whether it reported success.
  std::function<bool(StorageEngine&, Told&)> operation;
  // A growth that stops half-way has moved log entries under the index readers had: until the
  // database is opened again their reads may fail, though never with other bytes.
  bool reads_may_fail = false;
};

// The case's name, not its bytes (pointers among them), names the test.
void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

std::map<int, Bytes> values(int first, int count, const std::string& tag) {
  std::map<int, Bytes> out;
  for (int s = first; s < first + count; ++s) {
    std::string v = fmt::format("{} {} ", tag, s);
    v.resize(80, '.');
    out[s] = text(v);
  }
  return out;
}

const Scenario kScenarios[] = {
    {"commit",
     [](StorageEngine& e, Told& t) {
       ASSERT_TRUE(t.commit(e, values(0, 10, "first")));
       ASSERT_TRUE(t.commit(e, values(5, 10, "second")));
     },
     [](StorageEngine& e, Told& t) { return t.commit(e, values(0, 3, "failing")); }},
    // The first commit after an open is a checkpoint: pages, hot tail and header.
    {"checkpoint", [](StorageEngine&, Told&) {},
     [](StorageEngine& e, Told& t) { return t.commit(e, values(0, 700, "checkpoint")); }},
    {"snapshot delete",
     [](StorageEngine& e, Told& t) {
       ASSERT_TRUE(t.commit(e, values(0, 4, "before snapshot")));
       ASSERT_TRUE(version_manager::create_snapshot(e, RequestContext::system(), "s", {}));
     },
     [](StorageEngine& e, Told&) {
       const bool ok = version_manager::delete_snapshot(e, "s").has_value();
       if (!ok) {
         auto listed = list_snapshots(e);
         EXPECT_TRUE(listed && listed->size() == 1) << "a failed delete left the snapshot listed";
       }
       return ok;
     }},
    // A batch this large grows the block before it is written.
    {"growth", [](StorageEngine& e, Told& t) { ASSERT_TRUE(t.commit(e, values(0, 600, "small"))); },
     [](StorageEngine& e, Told& t) { return t.commit(e, values(600, 1100, "grows")); }, true},
    {"compaction",
     [](StorageEngine& e, Told& t) {
       for (int round = 0; round < 4; ++round) {
         ASSERT_TRUE(t.commit(e, values(0, 50, fmt::format("round {}", round))));
       }
     },
     [](StorageEngine& e, Told&) { return e.reclaim_space().has_value(); }},
};

std::uint64_t syncs_of(const Scenario& s) {
  testing::TempDir dir;
  const std::string path = dir.file("count.zelkon");
  EXPECT_TRUE(StorageEngine::create(path));
  auto engine = StorageEngine::open(path);
  EXPECT_TRUE(engine);
  if (!engine) return 0;
  Told told;
  s.setup(**engine, told);
  PowerCut power;
  s.operation(**engine, told);
  return power.syncs_seen();
}

class SyncFailure : public ::testing::TestWithParam<Scenario> {};

TEST_P(SyncFailure, NoCommitRestsOnWhatAFailedSyncLost) {
  const Scenario& s = GetParam();
  const std::uint64_t syncs = syncs_of(s);
  ASSERT_GT(syncs, 0u);
  for (std::uint64_t k = 1; k <= syncs; ++k) {
    const std::string where = fmt::format("{}, sync {} of {} fails", s.name, k, syncs);
    testing::TempDir dir;
    const std::string path = dir.file("db.zelkon");
    ASSERT_TRUE(StorageEngine::create(path));
    Told told;
    {
      testing::CapturedLog quiet;
      auto opened = StorageEngine::open(path);
      ASSERT_TRUE(opened) << where;
      std::shared_ptr<StorageEngine> engine = *opened;
      s.setup(*engine, told);
      if (HasFailure()) return;
      PowerCut power;
      power.fail_sync_once(k);
      const Told before = told;
      const bool ok = s.operation(*engine, told);
      ASSERT_TRUE(power.syncs_seen() >= k) << where << ": the operation synced less often";
      // Readers see the failed commit's values nowhere.
      expect_acknowledged(*engine, ok ? told : before, where + ", before the reopen",
                          s.reads_may_fail);
      // A commit now is refused, or (only when the failure was not this handle's data, as in
      // a compaction's new file) acknowledged and durable.
      const bool later = told.commit(*engine, values(2000, 2, "after"));
      if (!ok && s.name != std::string("compaction")) {
        EXPECT_FALSE(later) << where << ": a commit was acknowledged after a failed sync";
      }
      engine.reset();
      power.lose_power();
    }
    testing::CapturedLog quiet;
    auto reopened = StorageEngine::open(path);
    ASSERT_TRUE(reopened) << where << ": " << reopened.error().display();
    expect_acknowledged(**reopened, told, where + ", after the reopen");
    // The database goes on: a commit now is acknowledged and kept.
    ASSERT_TRUE(told.commit(**reopened, values(3000, 2, "reopened"))) << where;
    reopened->reset();
    auto again = StorageEngine::open(path);
    ASSERT_TRUE(again) << where;
    expect_acknowledged(**again, told, where + ", after a second reopen");
    if (HasFailure()) return;
  }
}

// Passes every file operation on to a PowerCut; the tests below change what a sync does.
class PassedOn : public FileIoObserver {
 public:
  explicit PassedOn(PowerCut& power) : power_(power) { set_file_io_observer(this); }
  ~PassedOn() override { set_file_io_observer(&power_); }
  PassedOn(const PassedOn&) = delete;
  PassedOn& operator=(const PassedOn&) = delete;

  void before_write(int fd, std::uint64_t offset, const void* data, std::size_t size) override {
    power_.before_write(fd, offset, data, size);
  }
  void before_truncate(int fd, std::uint64_t length) override {
    power_.before_truncate(fd, length);
  }
  void name_created(const std::string& path) override { power_.name_created(path); }
  void before_replace(const std::string& from, const std::string& to) override {
    power_.before_replace(from, to);
  }
  Result<void> before_sync(int fd) override { return power_.before_sync(fd); }

 protected:
  PowerCut& power_;
};

// Orders the syncs of a growth and of a commit beside it. With `fail`, the growth's first sync
// from now on fails (once) and the commit's first sync waits until the growth was told: so
// the commit's bytes are written before a sync beside it fails and synced after. Else the
// growth's first sync waits until the commit has ended (or a few seconds at most).
class GrowthSyncBeside final : public PassedOn {
 public:
  GrowthSyncBeside(PowerCut& power, bool fail, std::function<bool()> growth_told)
      : PassedOn(power), fail_(fail), growth_told_(std::move(growth_told)) {}

  void set_growth(std::thread::id growth) {
    std::lock_guard guard(lock_);
    growth_ = growth;
  }
  void set_commit(std::thread::id commit) {
    std::lock_guard guard(lock_);
    commit_ = commit;
  }
  // Waits (a few seconds at most) until the thread whose sync waits is waiting.
  bool wait_until_waiting() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return waiting_; });
  }
  void commit_ended() {
    std::lock_guard guard(lock_);
    commit_ended_ = true;
    changed_.notify_all();
  }
  bool growth_synced() const {
    std::lock_guard guard(lock_);
    return growth_synced_;
  }

  Result<void> before_sync(int fd) override {
    const auto self = std::this_thread::get_id();
    std::unique_lock guard(lock_);
    if (self == growth_) {
      growth_ = {};
      if (!fail_) {
        waiting_ = true;
        changed_.notify_all();
        changed_.wait_for(guard, std::chrono::seconds(10), [&] { return commit_ended_; });
      }
      guard.unlock();
      if (fail_) power_.fail_sync_once(1);
      auto synced = power_.before_sync(fd);
      guard.lock();
      growth_synced_ = true;
      changed_.notify_all();
      return synced;
    } else if (self == commit_ && fail_) {
      commit_ = {};
      waiting_ = true;
      changed_.notify_all();
      // The growth is told after this observer returns: polled, within the deadline.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!(growth_synced_ && growth_told_()) && std::chrono::steady_clock::now() < deadline) {
        changed_.wait_for(guard, std::chrono::milliseconds(1));
      }
    }
    guard.unlock();
    return power_.before_sync(fd);
  }

 private:
  const bool fail_;
  std::function<bool()> growth_told_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::thread::id growth_;
  std::thread::id commit_;
  bool waiting_ = false;
  bool commit_ended_ = false;
  bool growth_synced_ = false;
};

// A growth syncs its copy of the log's start and the new block's pages with no lock held,
// while a commit beside it may have written its bytes and not yet synced them. Those syncs
// are the growth's own: a commit beside one is acknowledged without waiting for its end. When
// one fails, the disk may have lost the commit's bytes too, though the commit's own sync then
// succeeds: the commit is not acknowledged, or it is on the disk.
TEST(SyncBesideGrowth, ACommitIsAcknowledgedBesideTheGrowthsSyncButNotOverBytesItLost) {
  const struct {
    const char* name;
    int step;   // the growth's step after which the commit starts (see kv_expand.h)
    bool fail;  // the growth's next sync fails; else it waits for the commit
  } kCases[] = {
      {"copy synced", 1, false},
      {"layout synced", 5, false},
      {"copy sync fails", 1, true},
      {"layout sync fails", 5, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.file("db.zelkon");
    ASSERT_TRUE(StorageEngine::create(path));
    Told told;
    bool beside_ok = false;
    bool growth_synced_first = false;
    bool growth_synced = false;
    {
      testing::CapturedLog quiet;
      auto opened = StorageEngine::open(path);
      ASSERT_TRUE(opened);
      std::shared_ptr<StorageEngine> engine = *opened;
      ASSERT_TRUE(told.commit(*engine, values(0, 600, "small")));
      PowerCut power;
      std::thread beside;
      {
        GrowthSyncBeside order(power, c.fail, [&] { return engine->write_failed(); });
        Told beside_told;
        set_growth_step_hook_for_testing([&](int step) {
          if (step != c.step || beside.joinable()) return;
          order.set_growth(std::this_thread::get_id());
          beside = std::thread([&] {
            order.set_commit(std::this_thread::get_id());
            if (!c.fail && !order.wait_until_waiting()) return;
            beside_ok = beside_told.commit(*engine, values(5000, 3, "beside"));
            growth_synced_first = order.growth_synced();
            order.commit_ended();
          });
          if (c.fail) {
            EXPECT_TRUE(order.wait_until_waiting()) << "the commit beside the growth never synced";
          }
        });
        // A batch this large grows the block before it is written.
        (void)told.commit(*engine, values(600, 1100, "grows"));
        set_growth_step_hook_for_testing({});
        ASSERT_TRUE(beside.joinable()) << "the growth never reached step " << c.step;
        beside.join();
        growth_synced = order.growth_synced();
        if (beside_ok) told.acknowledged.merge(beside_told.acknowledged);
      }
      engine.reset();
      power.lose_power();
    }
    ASSERT_TRUE(growth_synced) << "the growth's sync never ran";
    if (!c.fail) {
      EXPECT_TRUE(beside_ok) << "the commit beside the growth was refused";
      EXPECT_FALSE(growth_synced_first) << "the commit waited for the growth's sync";
    }
    testing::CapturedLog quiet;
    auto reopened = StorageEngine::open(path);
    ASSERT_TRUE(reopened) << reopened.error().display();
    expect_acknowledged(
        **reopened, told,
        beside_ok ? "the commit beside was acknowledged" : "the commit beside was refused");
  }
}

// Holds the first sync of one thread until released, and then lets it succeed or fail (once).
class HeldSync final : public PassedOn {
 public:
  HeldSync(PowerCut& power, bool fail) : PassedOn(power), fail_(fail) {}
  void hold(std::thread::id thread) {
    std::lock_guard guard(lock_);
    held_ = thread;
  }
  bool wait_until_held() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return holding_; });
  }
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  Result<void> before_sync(int fd) override {
    std::unique_lock guard(lock_);
    if (std::this_thread::get_id() == held_) {
      held_ = {};
      holding_ = true;
      changed_.notify_all();
      changed_.wait_for(guard, std::chrono::seconds(20), [&] { return released_; });
      guard.unlock();
      if (fail_) power_.fail_sync_once(1);
    } else {
      guard.unlock();
    }
    return power_.before_sync(fd);
  }

 private:
  const bool fail_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::thread::id held_;
  bool holding_ = false;
  bool released_ = false;
};

// A commit holds the writer lock while it syncs, which takes long on a busy disk. A read of an
// entry already on the disk does not wait for it; a read of what the commit changes is
// answered only once its sync has ended, and a failed sync is never seen.
TEST(ReadsBesideACommit, ReadWhatIsOnTheDiskAtOnceAndTheChangeOnlyOnceItsSyncSucceeded) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the sync fails" : "the sync succeeds");
    testing::TempDir dir;
    const std::string path = dir.file("db.zelkon");
    PowerCut power;
    auto engine = StorageEngine::create(path);
    ASSERT_TRUE(engine) << engine.error().display();
    StorageEngine& db = **engine;
    Told told;
    ASSERT_TRUE(told.commit(db, {{1, text("on the disk")}}));
    HeldSync held(power, fail);
    bool committed = false;
    std::thread committer([&] {
      held.hold(std::this_thread::get_id());
      committed = told.commit(db, {{2, text("changed")}});
    });
    ASSERT_TRUE(held.wait_until_held()) << "the commit reached its sync";
    auto on_disk = std::async(std::launch::async, [&] { return db.get_entry(slot_key(1)); });
    const bool answered = on_disk.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    auto changed = std::async(std::launch::async, [&] { return db.get_entry(slot_key(2)); });
    const bool changed_early =
        changed.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
    held.release();
    committer.join();
    EXPECT_TRUE(answered) << "a read of an entry on the disk waited for the sync";
    auto first = on_disk.get();
    ASSERT_TRUE(first && *first) << "slot 1";
    EXPECT_EQ((*first)->value, text("on the disk"));
    EXPECT_FALSE(changed_early) << "the change was read before its sync ended";
    EXPECT_EQ(committed, !fail);
    auto second = changed.get();
    if (fail) {
      EXPECT_FALSE(second && *second) << "a change whose sync failed was read";
    } else {
      ASSERT_TRUE(second && *second) << "slot 2";
      EXPECT_EQ((*second)->value, text("changed"));
    }
  }
}

// A store of files syncs once it has let the tree lock go: while its sync is slow, the next
// store takes the tree lock and appends, and reads answer at once. Neither store returns before
// a sync that covers it has ended, and when that sync fails both fail, readers get back what
// they saw before, and the database opened again from the disk holds what was acknowledged.
TEST(StoresBesideASync, TakeTheTreeLockAndNoneIsAcknowledgedBeforeItsSync) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the sync fails" : "the sync succeeds");
    testing::TempDir dir;
    const std::string path = dir.file("db.zelkon");
    ASSERT_TRUE(StorageEngine::create(path));
    PowerCut power;
    auto opened = StorageEngine::open(path);
    ASSERT_TRUE(opened) << opened.error().display();
    std::shared_ptr<StorageEngine> engine = std::move(*opened);
    auto store = [&](const std::string& file, const std::string& content) {
      std::vector<FileToStore> files;
      files.push_back({file, text(content), std::nullopt});
      return store_files_batch(*engine, RequestContext::system(), std::move(files)).has_value();
    };
    auto read = [&](const std::string& file) -> std::optional<std::string> {
      auto data = read_file(*engine, file);
      if (!data) return std::nullopt;
      return std::string(data->begin(), data->end());
    };
    // The first commit after an open is a checkpoint, synced under the locks.
    ASSERT_TRUE(store("/d/a", "first"));
    bool first_ok = false;
    std::atomic<bool> first_returned{false};
    std::future<bool> second;
    std::future<bool> tree_free;
    std::future<std::optional<std::string>> read_back;
    bool tree_was_free = false;
    bool read_answered = false;
    bool second_early = false;
    {
      HeldSync held(power, fail);
      std::thread first([&] {
        held.hold(std::this_thread::get_id());
        first_ok = store("/d/a", "changed");
        first_returned.store(true);
      });
      const bool reached = held.wait_until_held();
      if (reached) {
        tree_free = std::async(std::launch::async, [&] {
          if (!engine->tree_mutex().try_lock()) return false;
          engine->tree_mutex().unlock();
          return true;
        });
        tree_was_free = tree_free.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                        tree_free.get();
        read_back = std::async(std::launch::async, [&] { return read("/d/a"); });
        read_answered = read_back.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        second = std::async(std::launch::async, [&] { return store("/d/b", "beside"); });
        second_early = second.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
      }
      const bool first_early = first_returned.load();
      held.release();
      first.join();
      ASSERT_TRUE(reached) << "the store never reached its sync";
      EXPECT_FALSE(first_early) << "a store returned before its sync ended";
    }
    EXPECT_TRUE(tree_was_free) << "the tree lock was held through the sync";
    EXPECT_TRUE(read_answered) << "a read waited for the sync";
    EXPECT_FALSE(second_early) << "the store beside returned before a sync covered it";
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const bool second_ok = second.get();
    if (read_answered) {
      const auto seen = read_back.get();
      ASSERT_TRUE(seen.has_value()) << "the read beside the sync failed";
      EXPECT_TRUE(*seen == "first" || *seen == "changed") << *seen;
    }
    EXPECT_EQ(first_ok, !fail);
    EXPECT_EQ(second_ok, !fail);
    EXPECT_EQ(engine->write_failed(), fail);
    if (fail) {
      EXPECT_EQ(read("/d/a"), std::optional<std::string>("first"))
          << "readers still see a change whose sync failed";
    }
    engine.reset();
    power.lose_power();
    testing::CapturedLog quiet;
    auto reopened = StorageEngine::open(path);
    ASSERT_TRUE(reopened) << reopened.error().display();
    engine = std::move(*reopened);
    const auto a = read("/d/a");
    ASSERT_TRUE(a.has_value()) << "an acknowledged file was lost";
    if (fail) {
      EXPECT_TRUE(*a == "first" || *a == "changed") << *a;
    } else {
      EXPECT_EQ(*a, "changed");
      EXPECT_EQ(read("/d/b"), std::optional<std::string>("beside"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, SyncFailure, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

}  // namespace
}  // namespace zelkon::engine

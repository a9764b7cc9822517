// A sync that fails once: whatever operation it belongs to, no later commit is acknowledged on
// top of bytes the disk may have lost, readers do not see a commit that failed, and the
// database opened again from the disk holds every acknowledged commit.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/digest.h"
#include "engine/engine_test_util.h"
#include "engine/kv_expand.h"
#include "engine/power_cut.h"
#include "engine/storage_engine.h"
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

// Passes every file operation on to a PowerCut and orders two threads' syncs: the first sync
// of the held thread waits until the first sync of the failing thread has run, and that one
// fails once. So a commit's bytes are written before a sync beside it fails and synced after.
class SyncOrder final : public FileIoObserver {
 public:
  explicit SyncOrder(PowerCut& power) : power_(power) { set_file_io_observer(this); }
  ~SyncOrder() override { set_file_io_observer(&power_); }
  SyncOrder(const SyncOrder&) = delete;
  SyncOrder& operator=(const SyncOrder&) = delete;

  void hold(std::thread::id held) {
    std::lock_guard guard(lock_);
    held_ = held;
  }
  void fail_first_sync_of(std::thread::id failing) {
    std::lock_guard guard(lock_);
    failing_ = failing;
  }
  // Waits (a few seconds at most) until the held thread waits in its sync.
  bool wait_until_held() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return holding_; });
  }
  bool failed() const {
    std::lock_guard guard(lock_);
    return failed_;
  }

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
  Result<void> before_sync(int fd) override {
    const auto self = std::this_thread::get_id();
    std::unique_lock guard(lock_);
    if (self == held_) {
      held_ = {};
      holding_ = true;
      changed_.notify_all();
      changed_.wait_for(guard, std::chrono::seconds(10), [&] { return failed_; });
    } else if (self == failing_) {
      failing_ = {};
      guard.unlock();
      power_.fail_sync_once(1);
      auto r = power_.before_sync(fd);
      guard.lock();
      failed_ = true;
      changed_.notify_all();
      return r;
    }
    guard.unlock();
    return power_.before_sync(fd);
  }

 private:
  PowerCut& power_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::thread::id held_;
  std::thread::id failing_;
  bool holding_ = false;
  bool failed_ = false;
};

// A growth syncs its copy of the log's start and the new block's pages with no lock held,
// while a commit beside it may have written its bytes and not yet synced them. When such a
// sync fails, the disk may have lost the commit's bytes too, though the commit's own sync then
// succeeds: the commit is not acknowledged, or it is on the disk.
TEST(SyncFailureBesideGrowth, ACommitWhoseBytesASyncBesideLostIsNotAcknowledged) {
  const struct {
    const char* name;
    int step;  // the growth's step after which the commit starts (see kv_expand.h)
  } kCases[] = {{"copy", 1}, {"layout", 5}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.file("db.zelkon");
    ASSERT_TRUE(StorageEngine::create(path));
    Told told;
    bool beside_ok = false;
    bool failed = false;
    {
      testing::CapturedLog quiet;
      auto opened = StorageEngine::open(path);
      ASSERT_TRUE(opened);
      std::shared_ptr<StorageEngine> engine = *opened;
      ASSERT_TRUE(told.commit(*engine, values(0, 600, "small")));
      PowerCut power;
      std::thread beside;
      {
        SyncOrder order(power);
        Told beside_told;
        set_growth_step_hook_for_testing([&](int step) {
          if (step != c.step || beside.joinable()) return;
          order.fail_first_sync_of(std::this_thread::get_id());
          beside = std::thread([&] {
            order.hold(std::this_thread::get_id());
            beside_ok = beside_told.commit(*engine, values(5000, 3, "beside"));
          });
          EXPECT_TRUE(order.wait_until_held()) << "the commit beside the growth never synced";
        });
        // A batch this large grows the block before it is written.
        (void)told.commit(*engine, values(600, 1100, "grows"));
        set_growth_step_hook_for_testing({});
        ASSERT_TRUE(beside.joinable()) << "the growth never reached step " << c.step;
        beside.join();
        failed = order.failed();
        if (beside_ok) told.acknowledged.merge(beside_told.acknowledged);
      }
      engine.reset();
      power.lose_power();
    }
    ASSERT_TRUE(failed) << "the growth's sync never ran";
    testing::CapturedLog quiet;
    auto reopened = StorageEngine::open(path);
    ASSERT_TRUE(reopened) << reopened.error().display();
    expect_acknowledged(**reopened, told, beside_ok ? "the commit beside was acknowledged"
                                                    : "the commit beside was refused");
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

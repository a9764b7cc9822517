// A sync that fails once: whatever operation it belongs to, no later commit is acknowledged on
// top of bytes the disk may have lost, readers do not see a commit that failed, and the
// database opened again from the disk holds every acknowledged commit.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "engine/digest.h"
#include "engine/engine_test_util.h"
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

INSTANTIATE_TEST_SUITE_P(Operations, SyncFailure, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

}  // namespace
}  // namespace zelkon::engine

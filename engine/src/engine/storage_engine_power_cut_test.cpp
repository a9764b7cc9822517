// Power cuts: the power goes at every sync of a workload, unsynced writes are thrown away
// (all of them, none of them, or only some, as a disk writing back out of order would), and
// the reopened database holds every committed value, and of the commits whose sync did not
// return each is there whole or not at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "engine/deletion_record.h"
#include "engine/digest.h"
#include "engine/engine_test_util.h"
#include "engine/kv_expand.h"
#include "engine/kv_stages.h"
#include "engine/path_utils.h"
#include "engine/power_cut.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {
namespace {

using testing::PowerCut;

// Which of the writes no sync covered the disk had written anyway when the power went.
struct Survivors {
  const char* name;
  std::function<bool(const PowerCut::Write&)> keep;
};

bool is_page_write(const PowerCut::Write& w) {
  const std::uint64_t page = kv_page_size(32);
  return w.size == page && w.offset >= kHeaderRegionSize &&
         (w.offset - kHeaderRegionSize) % page == 0;
}

const Survivors kSurvivors[] = {
    {"none", nullptr},
    {"all", [](const PowerCut::Write&) { return true; }},
    {"index pages only", is_page_write},
    {"every other write", [](const PowerCut::Write& w) { return w.sequence % 2 == 1; }},
};

// Commits of `per_commit` records each over `slots` keys, so that keys are overwritten; with
// `deletes`, each commit from the second on also deletes an earlier record (as a delete does:
// its deletion record in the commit, the deleted bit on the record), which a later commit may
// store again. With `beside_layout`, the next commit runs on another thread while a growth of
// the index block lays out its new pages (with no lock held), as a store beside it would.
struct Workload {
  const char* name;
  int commits;
  int per_commit;
  int slots;
  std::uint64_t stride;  // cut at every stride-th sync, to bound the test's time
  bool deletes = false;
  bool beside_layout = false;
};

// The case's name, not its bytes (pointers among them), names the test.
void PrintTo(const Workload& w, std::ostream* out) { *out << w.name; }

const Workload kWorkloads[] = {
    // One record per commit: each commit is one sync and a header that may not reach the disk.
    {"single commit", 16, 1, 5, 1},
    // The write buffer reaches the page flush threshold inside commits that overwrite keys.
    {"page flush", 14, 100, 600, 1},
    // Small commits, each moving HEAD.
    {"batch commit", 12, 7, 20, 1, true},
    // More keys than the first stage of the index holds: the block grows online, moving
    // deleted records, deletion records and records stored again.
    {"growth", 7, 300, 2000, 1, true},
    // The same with commits while the grown block's pages are laid out: they find the pages
    // frozen and the header naming no hot tail.
    {"growth beside commits", 7, 300, 2000, 1, true, true},
};

std::string slot_path(int slot) { return fmt::format("/slot/{}", slot); }
// The key of a file record: a deletion record of the slot's path deletes it.
Bytes slot_key(int slot) { return *file_key(kHashBlake3, slot_path(slot)); }
// The slot a commit deletes, when it deletes one.
int deleted_slot(const Workload& w, int commit) { return commit * 13 % std::min(w.slots, 100); }
Bytes slot_value(int commit, int slot) {
  std::string s = fmt::format("commit {} slot {} ", commit, slot);
  s.resize(60 + (slot * 7) % 90, '.');
  return Bytes(s.begin(), s.end());
}
Bytes head_of(int commit) {
  Digest d = blake3(fmt::format("head {}", commit));
  return Bytes(d.begin(), d.end());
}

// What the workload was told: the values committed, and every value tried after them.
struct Outcome {
  std::map<int, Bytes> committed;
  std::map<int, std::set<Bytes>> later;
  int last_commit = -1;
  std::set<Bytes> later_heads;
  // Commits made on another thread while a growth laid out its new pages.
  int beside_commits = 0;
  // Whether the power went while a growth laid out its new pages: between the swap of the
  // block and the new pages' sync, the commit beside it included.
  bool cut_in_layout = false;
};

// The slots commit `c` writes.
std::set<int> written_by(const Workload& w, int c) {
  std::set<int> slots;
  for (int k = 0; k < w.per_commit; ++k) slots.insert((c * w.per_commit + k) % w.slots);
  return slots;
}

// Whether commit `c` deletes deleted_slot(): one that is present after the commits before it
// and that this one does not write.
bool deletes_in(const Workload& w, int c) {
  if (!w.deletes || c == 0) return false;
  std::set<int> present;
  for (int e = 0; e < c; ++e) {
    if (e > 0 && w.deletes && present.contains(deleted_slot(w, e)) &&
        !written_by(w, e).contains(deleted_slot(w, e))) {
      present.erase(deleted_slot(w, e));
    }
    for (const int slot : written_by(w, e)) present.insert(slot);
  }
  return present.contains(deleted_slot(w, c)) && !written_by(w, c).contains(deleted_slot(w, c));
}

// An empty value stands for a deleted record.
const Bytes kDeleted;

Outcome run_workload(StorageEngine& engine, const Workload& w,
                     const testing::PowerCut* power = nullptr) {
  Outcome out;
  // Commit `c`; true when it was acknowledged.
  auto commit = [&](int c) {
    TypedEntryList batch;
    const bool deletes = deletes_in(w, c);
    bool marked = false;
    if (deletes) {
      const DeletionRecord record = DeletionRecord::make(slot_path(deleted_slot(w, c)), {});
      batch.push(static_cast<std::uint8_t>(EntryType::kDeletionRecord),
                 *deletion_key(kHashBlake3, slot_path(deleted_slot(w, c)), record.deleted_at),
                 record.encode());
      marked = engine.mark_deleted_for_commit(slot_key(deleted_slot(w, c))).has_value();
    }
    for (const int slot : written_by(w, c)) batch.push(2, slot_key(slot), slot_value(c, slot));
    // A handle that refused the mark (after a failed sync) refuses the commit too.
    return (!deletes || marked) && engine.commit_batch(std::move(batch), head_of(c)).has_value();
  };
  auto note_commit = [&](int c, bool ok) {
    const bool deletes = deletes_in(w, c);
    auto note = [&](int slot, const Bytes& value) {
      if (ok) {
        out.committed[slot] = value;
        out.later[slot].clear();
      } else {
        out.later[slot].insert(value);
      }
    };
    if (deletes) note(deleted_slot(w, c), kDeleted);
    for (const int slot : written_by(w, c)) note(slot, slot_value(c, slot));
    if (ok) {
      out.last_commit = c;
      out.later_heads.clear();
    } else {
      out.later_heads.insert(head_of(c));
    }
  };
  int next = 0;
  // Commits made beside a growth, which runs after the commit that asked for it: noted after it.
  std::vector<std::pair<int, bool>> beside;
  // A layout begins at step 5 and ends at step 6, or with no further step when a sync of
  // it failed: the cut fell into it when the power was on at its start and off at its end.
  bool laying_out = false;
  bool cut_before_layout = false;
  auto layout_ended = [&] {
    if (laying_out && power != nullptr && !cut_before_layout && power->cut()) {
      out.cut_in_layout = true;
    }
    laying_out = false;
  };
  if (w.beside_layout) {
    set_growth_step_hook_for_testing([&](int step) {
      if (step != 5) {
        layout_ended();
        return;
      }
      laying_out = true;
      cut_before_layout = power != nullptr && power->cut();
      if (next >= w.commits) return;
      const int c = next++;
      ++out.beside_commits;
      std::thread other([&] { beside.emplace_back(c, commit(c)); });
      other.join();
    });
  }
  while (next < w.commits) {
    const int c = next++;
    note_commit(c, commit(c));
    for (const auto& [b, ok] : beside) note_commit(b, ok);
    beside.clear();
  }
  layout_ended();
  set_growth_step_hook_for_testing({});
  return out;
}

// Every committed key reads its committed value or one written after it; HEAD likewise.
void expect_committed(StorageEngine& engine, const Outcome& out, const std::string& where) {
  for (const auto& [slot, value] : out.committed) {
    auto r = engine.get_entry(slot_key(slot));
    ASSERT_TRUE(r) << where << " slot " << slot << ": " << r.error().display();
    const Bytes& got = r->has_value() ? (*r)->value : kDeleted;
    auto later = out.later.find(slot);
    EXPECT_TRUE(got == value || (later != out.later.end() && later->second.contains(got)))
        << where << " slot " << slot << " reads an older value or came back";
  }
  if (out.last_commit >= 0) {
    Bytes head = *engine.head_hash();
    EXPECT_TRUE(head == head_of(out.last_commit) || out.later_heads.contains(head))
        << where << ": HEAD went back";
  }
}

// The database holds exactly the state after commits 0..k for some k at or after the last
// acknowledged commit: no commit half there, none missing before a present one, and HEAD the
// HEAD of commit k.
void expect_whole_commits(StorageEngine& engine, const Workload& w, const Outcome& out,
                          const std::string& where) {
  std::map<int, Bytes> present;
  for (int slot = 0; slot < w.slots; ++slot) {
    auto r = engine.get_entry(slot_key(slot));
    ASSERT_TRUE(r) << where << " slot " << slot << ": " << r.error().display();
    if (r->has_value()) present[slot] = (*r)->value;
  }
  const Bytes head = *engine.head_hash();
  if (out.last_commit < 0 && present.empty()) return;
  std::map<int, Bytes> expected;
  for (int c = 0; c < w.commits; ++c) {
    if (deletes_in(w, c)) expected.erase(deleted_slot(w, c));
    for (const int slot : written_by(w, c)) expected[slot] = slot_value(c, slot);
    if (c >= out.last_commit && expected == present && head == head_of(c)) return;
  }
  ADD_FAILURE() << where << ": the records and HEAD are not those after any run of whole commits";
}

std::uint64_t syncs_of(const Workload& w) {
  testing::TempDir dir;
  const std::string path = dir.file("count.zelkon");
  EXPECT_TRUE(StorageEngine::create(path));
  PowerCut power;
  {
    auto engine = StorageEngine::open(path);
    EXPECT_TRUE(engine);
    if (!engine) return 0;
    const Outcome out = run_workload(**engine, w);
    if (w.beside_layout) {
      EXPECT_GT(out.beside_commits, 0) << w.name << ": no growth laid out pages";
    }
  }
  return power.syncs_seen();
}

class PowerCutTest : public ::testing::TestWithParam<Workload> {};

TEST_P(PowerCutTest, EveryCommittedValueSurvivesACutAtAnySync) {
  const Workload& w = GetParam();
  const std::uint64_t syncs = syncs_of(w);
  ASSERT_GT(syncs, 4u);
  for (const Survivors& survivors : kSurvivors) {
    // Cuts that fell while a growth laid out its pages, for a workload that commits then.
    int cuts_in_layout = 0;
    for (std::uint64_t at = 1; at <= syncs; at += w.stride) {
      testing::TempDir dir;
      const std::string path = dir.file("cut.zelkon");
      ASSERT_TRUE(StorageEngine::create(path));
      const std::string where =
          fmt::format("{}, cut at sync {}, surviving: {}", w.name, at, survivors.name);
      Outcome out;
      {
        testing::CapturedLog quiet;
        PowerCut power;
        power.cut_at_sync(at);
        power.keep_unsynced(survivors.keep);
        {
          auto engine = StorageEngine::open(path);
          ASSERT_TRUE(engine) << where;
          out = run_workload(**engine, w, &power);
        }
        power.lose_power();
      }
      if (out.cut_in_layout) ++cuts_in_layout;
      testing::CapturedLog quiet;
      auto reopened = StorageEngine::open(path);
      ASSERT_TRUE(reopened) << where << ": " << reopened.error().display();
      expect_committed(**reopened, out, where);
      expect_whole_commits(**reopened, w, out, where);
      if (HasFailure()) return;
    }
    // Otherwise the commits beside a layout would never meet a cut.
    if (w.beside_layout) {
      EXPECT_GT(cuts_in_layout, 0) << w.name << ", surviving: " << survivors.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Workloads, PowerCutTest, ::testing::ValuesIn(kWorkloads),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// A creation cut at any sync leaves no database or a whole one, and the name is free again
// or opens.
TEST(PowerCutCreate, LeavesNoDatabaseOrAWholeOne) {
  std::uint64_t syncs = 0;
  {
    testing::TempDir dir;
    PowerCut power;
    ASSERT_TRUE(StorageEngine::create(dir.file("count.zelkon")));
    syncs = power.syncs_seen();
  }
  ASSERT_GT(syncs, 2u);
  for (const Survivors& survivors : kSurvivors) {
    for (std::uint64_t at = 1; at <= syncs; ++at) {
      testing::TempDir dir;
      const std::string path = dir.file("new.zelkon");
      const std::string where = fmt::format("cut at sync {}, surviving: {}", at, survivors.name);
      {
        testing::CapturedLog quiet;
        PowerCut power;
        power.cut_at_sync(at);
        power.keep_unsynced(survivors.keep);
        (void)StorageEngine::create(path);
        power.lose_power();
      }
      testing::CapturedLog quiet;
      auto engine =
          std::filesystem::exists(path) ? StorageEngine::open(path) : StorageEngine::create(path);
      ASSERT_TRUE(engine) << where << ": " << engine.error().display();
      TypedEntryList batch;
      batch.push(2, slot_key(1), slot_value(1, 1));
      ASSERT_TRUE((*engine)->commit_batch(std::move(batch), head_of(1))) << where;
    }
  }
}

}  // namespace
}  // namespace zelkon::engine

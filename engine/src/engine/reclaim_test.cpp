// Reclamation: what it keeps (HEAD's tree, snapshots' trees, conflict versions, path entries),
// what it drops, and that a kill or a power cut at any of its steps loses nothing committed.
#include "engine/reclaim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "engine/delete_ops.h"
#include "engine/digest.h"
#include "engine/engine_test_util.h"
#include "engine/path_utils.h"
#include "engine/power_cut.h"
#include "engine/read_file.h"
#include "engine/reclaim_roots.h"
#include "engine/reclaim_test_util.h"
#include "engine/storage_engine.h"
#include "engine/store_file.h"
#include "engine/version_manager.h"

namespace zelkon::engine {
namespace {

using testing::Contents;
using testing::expect_contents;
using testing::reachable_from;
using testing::span_of;
using testing::write_rounds;

std::uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

// A new database at `path` written in rounds (see write_rounds()).
Contents created_with_rounds(const std::string& path, int rounds, int files) {
  testing::CapturedLog quiet;
  auto engine = StorageEngine::create(path);
  EXPECT_TRUE(engine) << engine.error().display();
  if (!engine) return {};
  return write_rounds(**engine, rounds, files);
}

TEST(Reclaim, KeepsEveryTreeAndConflictVersionAndShrinksTheFile) {
  testing::TempDir dir;
  const std::string path = dir.file("db.zelkon");
  auto engine = StorageEngine::create(path);
  ASSERT_TRUE(engine);
  StorageEngine& db = **engine;
  testing::CapturedLog quiet;
  write_rounds(db, 2, 300);
  auto snapshot = version_manager::create_snapshot(db, RequestContext::system(), "kept", {});
  ASSERT_TRUE(snapshot);
  const KeySet snapshot_keys = reachable_from(db, snapshot->root_hash);
  // An old version that only a conflict record names.
  const std::string old_text = "the losing version";
  auto loser =
      store_file(db, RequestContext::system(), "/doc.txt", span_of(old_text), std::nullopt);
  ASSERT_TRUE(loser);
  auto loser_key = file_identity_hash(1, "/doc.txt", loser->content_type, loser->chunk_hashes);
  ASSERT_TRUE(loser_key);
  Contents expected = write_rounds(db, 5, 300);
  const std::string winner_text = "the winning version";
  ASSERT_TRUE(
      store_file(db, RequestContext::system(), "/doc.txt", span_of(winner_text), std::nullopt));
  expected["/doc.txt"] = winner_text;
  const std::string meta = fmt::format(
      R"({{"path":"/doc.txt","conflict_type":"both_modified","auto_winner":"local",)"
      R"("created_at":1,"winner":{{"hash":"{}","virtual_time":1,"node_id":1,"size":1}},)"
      R"("loser":{{"hash":"{}","virtual_time":1,"node_id":2,"size":1}}}})",
      to_hex(*loser_key), to_hex(*loser_key));
  ASSERT_TRUE(store_file(db, RequestContext::system(), "/.zelkon-conflicts/doc.txt/.meta",
                         span_of(meta), std::nullopt));
  // A system file lies outside HEAD's tree, under its path only.
  const std::string system_text = "system settings";
  ASSERT_TRUE(store_file(db, RequestContext::system(), "/.zelkon-system/settings.json",
                         span_of(system_text), std::nullopt));
  expected["/.zelkon-system/settings.json"] = system_text;
  // A deleted file stays deleted.
  ASSERT_TRUE(directory_ops::delete_file(db, RequestContext::system(), "/big/file-299.json"));
  expected.erase("/big/file-299.json");
  const Bytes head = *db.head_hash();

  const std::uint64_t before = file_size(path);
  auto stats = db.reclaim_space();
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_LT(file_size(path), before / 2) << "reclaimed " << stats->entries_dropped << " entries";
  EXPECT_EQ(stats->file_bytes_after, file_size(path));
  EXPECT_GT(stats->snapshot_only_bytes, 0u);
  EXPECT_EQ(*db.head_hash(), head);
  EXPECT_FALSE(std::filesystem::exists(reclaim_staging_path(path)));

  auto check = [&](StorageEngine& e, const std::string& where) {
    expect_contents(e, expected, where);
    EXPECT_FALSE(read_file(e, "/big/file-299.json")) << where;
    for (const Bytes& key : snapshot_keys) {
      EXPECT_TRUE(e.get_entry_value(key).value_or(std::nullopt)) << where << ": " << to_hex(key);
    }
    auto conflict_version = e.get_entry_value(*loser_key);
    ASSERT_TRUE(conflict_version && *conflict_version) << where;
    auto chunk = e.get_entry_value(loser->chunk_hashes.at(0));
    ASSERT_TRUE(chunk && *chunk) << where;
    EXPECT_EQ(std::string((*chunk)->value.begin(), (*chunk)->value.end()), old_text);
  };
  check(db, "after reclaiming");
  // Writes go on in the new file, and a second reclamation finds little to drop.
  for (auto& [p, c] : write_rounds(db, 1, 20)) expected[p] = c;
  check(db, "after more writes");
  ASSERT_TRUE(db.reclaim_space());
  check(db, "after a second reclamation");
  engine->reset();
  auto reopened = StorageEngine::open(path);
  ASSERT_TRUE(reopened) << reopened.error().display();
  check(**reopened, "after reopening");
}

// A database written without reclamation, reopened and then reclaimed; it also survives a
// rebuild of its index from the compacted log.
TEST(Reclaim, ReclaimsADatabaseWrittenBefore) {
  testing::TempDir dir;
  const std::string path = dir.file("old.zelkon");
  Contents expected = created_with_rounds(path, 4, 200);
  if (HasFailure()) return;
  testing::CapturedLog quiet;
  // The log outside the index block: the compacted file's block is sized with room for the
  // writes to come, and may be larger than the old one.
  std::uint64_t before = file_size(path);
  std::uint64_t block_after = 0;
  {
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine);
    before -= (*engine)->header().kv_block_length;
    ASSERT_TRUE((*engine)->reclaim_space());
    expect_contents(**engine, expected, "reclaimed");
    block_after = (*engine)->header().kv_block_length;
  }
  EXPECT_LT(file_size(path) - block_after, before / 2);
  testing::drop_hot_tail(path);
  auto rebuilt = StorageEngine::open(path);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  expect_contents(**rebuilt, expected, "rebuilt");
}

// Writes while the entries are copied, which the catch-up must carry over: a new file, a
// rewritten one and a deleted one.
const std::string kFresh = "written while the entries were copied";
const std::string kRewritten = "rewritten while the entries were copied";

bool write_during_copy(StorageEngine& engine) {
  return store_file(engine, RequestContext::system(), "/during.txt", span_of(kFresh),
                    std::nullopt) &&
         store_file(engine, RequestContext::system(), "/big/file-1.json", span_of(kRewritten),
                    std::nullopt) &&
         directory_ops::delete_file(engine, RequestContext::system(), "/big/file-2.json");
}

Contents after_writes_during_copy(Contents expected) {
  expected["/during.txt"] = kFresh;
  expected["/big/file-1.json"] = kRewritten;
  expected.erase("/big/file-2.json");
  return expected;
}

// A process killed at each step of a reclamation, with writes between the copy and the
// catch-up, leaves a database that opens with every committed file and none deleted, and the
// next reclamation completes.
// Opens the database at `path` in a child process and reclaims its space there, killed right
// after `step`; `at_step`, given every step first, returning false ends the child otherwise.
void kill_reclaim_at(const std::string& path, int step,
                     const std::function<bool(StorageEngine&, int)>& at_step = {}) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    testing::CapturedLog quiet;
    auto engine = StorageEngine::open(path);
    if (!engine) ::_exit(3);
    set_reclaim_step_hook_for_testing([&](int at) {
      if (at_step && !at_step(**engine, at)) ::_exit(5);
    });
    set_reclaim_crash_point_for_testing(step);
    (void)(*engine)->reclaim_space();
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kReclaimCrashExitCode) << "step " << step;
}

TEST(Reclaim, KillAtEveryStepLosesNothing) {
  for (int step = 1; step <= 6; ++step) {
    testing::TempDir dir;
    const std::string path = dir.file("kill.zelkon");
    Contents expected = created_with_rounds(path, 3, 120);
    if (HasFailure()) return;
    kill_reclaim_at(path, step, [](StorageEngine& engine, int at) {
      return at != 2 || write_during_copy(engine);
    });
    if (HasFailure()) return;
    if (step >= 2) expected = after_writes_during_copy(expected);
    testing::CapturedLog quiet;
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << "step " << step << ": " << engine.error().display();
    expect_contents(**engine, expected, fmt::format("killed at step {}", step));
    if (step >= 2) {
      EXPECT_FALSE(read_file(**engine, "/big/file-2.json")) << "step " << step;
    }
    ASSERT_TRUE((*engine)->reclaim_space()) << "step " << step;
    EXPECT_FALSE(std::filesystem::exists(reclaim_staging_path(path))) << "step " << step;
    expect_contents(**engine, expected, fmt::format("reclaimed after step {}", step));
    if (step >= 2) {
      EXPECT_FALSE(read_file(**engine, "/big/file-2.json")) << "step " << step;
    }
  }
}

// A reclamation killed once it has learnt which live entries are roots leaves them beside the
// database: the run after the restart reads only what was written since, and still keeps
// everything. Roots kept for another file (the one a compaction replaced) are never used.
TEST(Reclaim, ARunAfterAKillGoesOnFromTheRootsItFound) {
  testing::TempDir dir;
  const std::string path = dir.file("resume.zelkon");
  Contents expected = created_with_rounds(path, 6, 150);
  if (HasFailure()) return;
  kill_reclaim_at(path, 1);
  if (HasFailure()) return;
  const std::string roots = reclaim_roots_path(path);
  ASSERT_TRUE(std::filesystem::exists(roots)) << "the killed run kept the roots it found";
  const std::string kept_aside = dir.file("roots-of-the-old-file");
  std::filesystem::copy_file(roots, kept_aside);

  testing::CapturedLog quiet;
  auto engine = StorageEngine::open(path);
  ASSERT_TRUE(engine) << engine.error().display();
  StorageEngine& db = **engine;
  for (const auto& [p, c] : write_rounds(db, 1, 150)) expected[p] = c;
  const std::uint64_t before = file_size(path);
  auto stats = db.reclaim_space();
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_GT(stats->roles_remembered, 0u) << "the run started again from the beginning";
  EXPECT_LT(stats->roles_read, stats->roles_remembered)
      << "it read more than what was written since the killed run";
  EXPECT_LT(file_size(path), before);
  EXPECT_FALSE(std::filesystem::exists(roots)) << "a completed run removes them";
  expect_contents(db, expected, "after the resumed run");

  // The compacted file is another file: the old file's roots describe none of it.
  std::filesystem::copy_file(kept_aside, roots);
  for (const auto& [p, c] : write_rounds(db, 2, 150)) expected[p] = c;
  auto again = db.reclaim_space();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->roles_remembered, 0u);
  EXPECT_GT(again->roles_read, 0u);
  expect_contents(db, expected, "after a run beside stale roots");
  engine->reset();
  auto reopened = StorageEngine::open(path);
  ASSERT_TRUE(reopened) << reopened.error().display();
  expect_contents(**reopened, expected, "reopened");
}

// Checks `expected` in the compacted database `engine` at `path`, then once it is reopened.
void expect_compacted_and_reopened(std::shared_ptr<StorageEngine>& engine, const std::string& path,
                                   const Contents& expected) {
  expect_contents(*engine, expected, "compacted");
  engine.reset();
  auto reopened = StorageEngine::open(path);
  ASSERT_TRUE(reopened) << reopened.error().display();
  expect_contents(**reopened, expected, "reopened");
}

// Roots a killed run kept describe the bytes they were found in. A file with the same inode,
// creation time and block but other bytes below the roots' end (an older copy put back in
// place, as `cp` or `rsync --inplace` do, or the file cut below its committed end and written
// on) holds live entries they do not list: a run that took them would drop those entries.
TEST(Reclaim, RootsKeptForOtherBytesOfTheSameFileAreNotUsed) {
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    // Changes the database at `path` once the killed run kept its roots; `backup` is the
    // database as it was before its last round; returns what it then holds.
    std::function<Contents(const std::string& path, const std::vector<std::uint8_t>& backup,
                           const Contents& backed_up)>
        change;
  } kCases[] = {
      {"an older copy put back in place",
       [](const std::string& path, const std::vector<std::uint8_t>& backup,
          const Contents& backed_up) {
         testing::write_file(path, backup);
         return backed_up;
       }},
      {"cut below its committed end and written on",
       [](const std::string& path, const std::vector<std::uint8_t>&, const Contents&) {
         fs::resize_file(path, fs::file_size(path) * 3 / 4);
         testing::CapturedLog quiet;
         auto engine = StorageEngine::open(path);
         EXPECT_TRUE(engine) << engine.error().display();
         if (!engine) return Contents();
         return write_rounds(**engine, 2, 100);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.file("restored.zelkon");
    const Contents backed_up = created_with_rounds(path, 3, 100);
    if (HasFailure()) return;
    const std::vector<std::uint8_t> backup = testing::read_file(path);
    {
      testing::CapturedLog quiet;
      auto engine = StorageEngine::open(path);
      ASSERT_TRUE(engine) << engine.error().display();
      write_rounds(**engine, 2, 100);
    }
    kill_reclaim_at(path, 1);
    if (HasFailure()) return;
    ASSERT_TRUE(fs::exists(reclaim_roots_path(path))) << "the killed run kept its roots";
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const Contents expected = c.change(path, backup, backed_up);
    if (HasFailure()) return;
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino) << "the file was changed in place";

    testing::CapturedLog quiet;
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << engine.error().display();
    expect_contents(**engine, expected, "before the compaction");
    auto stats = (*engine)->reclaim_space();
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(stats->roles_remembered, 0u) << "the run took roots of other bytes";
    expect_compacted_and_reopened(*engine, path, expected);
  }
}

// Files rewritten while a run reads which live entries are roots are no damage: the pages
// then name their newer copies, which the catch-up takes. No warning tells of damage that is
// not there (a log full of them hides the one that is).
TEST(Reclaim, EntriesRewrittenWhileRolesAreReadAreNoDamage) {
  testing::TempDir dir;
  const std::string path = dir.file("rewritten.zelkon");
  created_with_rounds(path, 2, 150);
  if (HasFailure()) return;
  testing::CapturedLog log;
  auto engine = StorageEngine::open(path);
  ASSERT_TRUE(engine) << engine.error().display();
  Contents expected;
  bool rewritten = false;
  set_reclaim_step_hook_for_testing([&](int step) {
    // A batch this large goes to the pages at once.
    if (step == 8 && !rewritten) {
      rewritten = true;
      expected = write_rounds(**engine, 1, 600);
    }
  });
  auto stats = (*engine)->reclaim_space();
  set_reclaim_step_hook_for_testing({});
  ASSERT_TRUE(stats) << stats.error().display();
  ASSERT_TRUE(rewritten);
  for (const auto& line : log.lines) {
    EXPECT_EQ(line.find("unreadable"), std::string::npos) << line;
  }
  expect_compacted_and_reopened(*engine, path, expected);
}

// What killed runs left beside the database and no run can go on with is removed by the next
// open, instead of staying until a compaction comes due (the file a stopped run leaves is as
// large as the compacted database); what a run can go on with stays for it.
TEST(Reclaim, AnOpenRemovesWhatKilledRunsLeftThatNoRunCanUse) {
  testing::TempDir dir;
  // Roots and a copy of another database, as a killed run left them beside it.
  const std::string other = dir.file("other.zelkon");
  created_with_rounds(other, 2, 60);
  if (HasFailure()) return;
  kill_reclaim_at(other, 2);
  if (HasFailure()) return;
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    // Changes what the killed run left beside `path`.
    std::function<void(const std::string& path)> change;
    bool roots_kept;
    bool copy_kept;
  } kCases[] = {
      {"as the run left them", [](const std::string&) {}, true, true},
      {"the roots of another file",
       [&](const std::string& path) {
         fs::copy_file(reclaim_roots_path(other), reclaim_roots_path(path),
                       fs::copy_options::overwrite_existing);
       },
       false, true},
      // Made by its database with the same hash algorithm: gone on with where its bytes match.
      {"the copy of another database",
       [&](const std::string& path) {
         fs::copy_file(reclaim_staging_path(other), reclaim_staging_path(path),
                       fs::copy_options::overwrite_existing);
       },
       true, true},
      {"roots killed before their rename",
       [](const std::string& path) {
         fs::rename(reclaim_roots_path(path), reclaim_roots_path(path) + ".tmp");
       },
       false, true},
      {"a copy cut inside its block",
       [](const std::string& path) { fs::resize_file(reclaim_staging_path(path), 8192); }, true,
       false},
      {"a copy whose header does not read",
       [](const std::string& path) {
         std::FILE* f = std::fopen(reclaim_staging_path(path).c_str(), "r+b");
         ASSERT_NE(f, nullptr);
         const std::vector<char> zeros(kHeaderRegionSize, 0);
         EXPECT_EQ(std::fwrite(zeros.data(), 1, zeros.size(), f), zeros.size());
         std::fclose(f);
       },
       true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(fmt::format("db-{}.zelkon", &c - kCases));
    Contents expected = created_with_rounds(path, 2, 60);
    if (HasFailure()) return;
    kill_reclaim_at(path, 2);
    if (HasFailure()) return;
    const std::string roots = reclaim_roots_path(path);
    const std::string copy = reclaim_staging_path(path);
    ASSERT_TRUE(fs::exists(roots) && fs::exists(copy)) << "the killed run left nothing";
    c.change(path);
    if (HasFailure()) return;

    testing::CapturedLog quiet;
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << engine.error().display();
    EXPECT_EQ(fs::exists(roots), c.roots_kept);
    EXPECT_FALSE(fs::exists(roots + ".tmp"));
    EXPECT_EQ(fs::exists(copy), c.copy_kept);
    expect_contents(**engine, expected, "opened");
    // A run goes on with what was kept, or starts anew, and leaves nothing behind.
    auto stats = (*engine)->reclaim_space();
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(stats->roles_remembered > 0, c.roots_kept);
    EXPECT_FALSE(fs::exists(roots) || fs::exists(copy));
    expect_contents(**engine, expected, "compacted");
  }
}

// A new database at `path` written in six rounds, each followed by a snapshot "round-<n>",
// which `taken` is given with the engine that took it, and then reclaimed by a process killed
// once the walks are done; returns what the files hold.
Contents killed_after_walking_snapshot_rounds(
    const std::string& path,
    const std::function<void(StorageEngine&, const SnapshotInfo&)>& taken) {
  testing::CapturedLog quiet;
  auto engine = StorageEngine::create(path);
  EXPECT_TRUE(engine) << engine.error().display();
  if (!engine) return {};
  Contents expected;
  for (int round = 0; round < 6; ++round) {
    expected = write_rounds(**engine, 1, 100 + 10 * round);
    auto snapshot = version_manager::create_snapshot(**engine, RequestContext::system(),
                                                     fmt::format("round-{}", round), {});
    EXPECT_TRUE(snapshot) << snapshot.error().display();
    if (!snapshot) return {};
    taken(**engine, *snapshot);
  }
  engine->reset();
  kill_reclaim_at(path, 1);
  return expected;
}

// A reclamation killed after its walks leaves the entries the snapshots' walks reached beside
// the database: the run after the restart walks HEAD's tree but not again every snapshot's,
// keeps every tree whole and still tells what only the snapshots pin. A path written again
// since the kill names other chunks than its old record did: its new chunks are kept.
TEST(Reclaim, ARunAfterAKillWalksOnlyTheTreesWrittenSince) {
  testing::TempDir dir;
  const std::string path = dir.file("walks.zelkon");
  std::vector<std::pair<Bytes, KeySet>> pinned;
  Contents expected =
      killed_after_walking_snapshot_rounds(path, [&](StorageEngine& engine, const SnapshotInfo& s) {
        pinned.emplace_back(s.root_hash, reachable_from(engine, s.root_hash));
      });
  if (HasFailure()) return;

  testing::CapturedLog quiet;
  auto engine = StorageEngine::open(path);
  ASSERT_TRUE(engine) << engine.error().display();
  StorageEngine& db = **engine;
  const std::string rewritten(20000, 'r');
  ASSERT_TRUE(store_file(db, RequestContext::system(), "/big/file-3.json", span_of(rewritten),
                         std::nullopt));
  expected["/big/file-3.json"] = rewritten;
  ASSERT_TRUE(directory_ops::delete_file(db, RequestContext::system(), "/big/file-4.json"));
  expected.erase("/big/file-4.json");
  auto stats = db.reclaim_space();
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_GT(stats->walks_remembered, 0u) << "the run walked every tree again";
  EXPECT_FALSE(read_file(db, "/big/file-4.json"));
  // A run from scratch on the compacted file reads the snapshots' trees as well, and finds the
  // same entries pinned by snapshots alone.
  auto fresh = db.reclaim_space();
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_EQ(fresh->walks_remembered, 0u);
  EXPECT_LE(stats->walk_reads + stats->walks_remembered / 2, fresh->walk_reads)
      << "the resumed run walked the snapshots' trees again";
  EXPECT_GT(stats->snapshot_only_entries, 0u);
  EXPECT_EQ(stats->snapshot_only_entries, fresh->snapshot_only_entries);
  for (int reopen = 0; reopen < 2; ++reopen) {
    StorageEngine& now = **engine;
    expect_contents(now, expected, reopen == 0 ? "after the resumed run" : "reopened");
    for (const auto& [root, keys] : pinned) {
      EXPECT_EQ(reachable_from(now, root), keys) << "a snapshot's tree lost entries";
    }
    engine->reset();
    engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << engine.error().display();
  }
}

// Trees of snapshots removed after a killed run had walked them are no longer needed: the run
// after the restart drops what only they reached, as a run from scratch does, and keeps the
// trees of the snapshots left.
TEST(Reclaim, ARunAfterAKillDropsTheTreesOfSnapshotsRemovedSince) {
  testing::TempDir dir;
  const std::string path = dir.file("removed.zelkon");
  std::vector<std::pair<std::string, Bytes>> snapshots;
  const Contents expected = killed_after_walking_snapshot_rounds(
      path,
      [&](StorageEngine&, const SnapshotInfo& s) { snapshots.emplace_back(s.name, s.root_hash); });
  if (HasFailure()) return;

  testing::CapturedLog quiet;
  auto engine = StorageEngine::open(path);
  ASSERT_TRUE(engine) << engine.error().display();
  StorageEngine& db = **engine;
  const auto& [kept_name, kept_root] = snapshots[3];
  const KeySet kept_tree = reachable_from(db, kept_root);
  for (const auto& [name, root] : snapshots) {
    if (name == kept_name) continue;
    ASSERT_TRUE(version_manager::delete_snapshot(db, name)) << name;
  }
  auto resumed = db.reclaim_space();
  ASSERT_TRUE(resumed) << resumed.error().display();
  auto fresh = db.reclaim_space();
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_EQ(fresh->entries_dropped, 0u) << "the resumed run kept trees nothing names";
  EXPECT_EQ(resumed->snapshot_only_entries, fresh->snapshot_only_entries);
  EXPECT_GT(fresh->snapshot_only_entries, 0u);
  expect_contents(db, expected, "after the resumed run");
  EXPECT_EQ(reachable_from(db, kept_root), kept_tree) << "the snapshot left lost entries";
}

// A reclamation killed once it has copied entries leaves its new file beside the database, and
// the run after the restart takes over the copies whose entries are still as they were instead
// of copying them again. Files rewritten, deleted, deleted and stored again, and stored anew
// between the two runs read as they were left, also after the index is rebuilt from the
// compacted log: a stale copy left as an entry there would bring a deleted file back.
TEST(Reclaim, ARunAfterAKillGoesOnWithTheCopyItLeft) {
  const std::string rewritten = "rewritten between the runs";
  const std::string restored = "deleted and stored again between the runs";
  for (int step : {2, 3, 4}) {
    testing::TempDir dir;
    const std::string path = dir.file("copy.zelkon");
    Contents expected = created_with_rounds(path, 4, 150);
    if (HasFailure()) return;
    kill_reclaim_at(path, step, [](StorageEngine& engine, int at) {
      return at != 2 || write_during_copy(engine);
    });
    if (HasFailure()) return;
    expected = after_writes_during_copy(expected);
    const std::string where = fmt::format("killed after step {}", step);
    ASSERT_TRUE(std::filesystem::exists(reclaim_staging_path(path))) << where;

    testing::CapturedLog quiet;
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << where << ": " << engine.error().display();
    StorageEngine& db = **engine;
    const RequestContext ctx = RequestContext::system();
    ASSERT_TRUE(store_file(db, ctx, "/big/file-5.json", span_of(rewritten), std::nullopt));
    expected["/big/file-5.json"] = rewritten;
    // Copied by the killed run (or by its catch-up) and deleted since.
    for (const char* gone : {"/big/file-6.json", "/during.txt", "/small/sub/file-1.txt"}) {
      ASSERT_TRUE(directory_ops::delete_file(db, ctx, gone)) << gone;
      expected.erase(gone);
    }
    ASSERT_TRUE(directory_ops::delete_file(db, ctx, "/big/file-7.json"));
    ASSERT_TRUE(store_file(db, ctx, "/big/file-7.json", span_of(restored), std::nullopt));
    expected["/big/file-7.json"] = restored;
    ASSERT_TRUE(store_file(db, ctx, "/new.txt", span_of(rewritten), std::nullopt));
    expected["/new.txt"] = rewritten;

    auto stats = db.reclaim_space();
    ASSERT_TRUE(stats) << where << ": " << stats.error().display();
    EXPECT_GT(stats->entries_taken_over, stats->entries_kept / 2) << where << ": copied again";
    EXPECT_GT(stats->entries_voided, 0u) << where << ": the stale copies stayed entries";
    EXPECT_FALSE(std::filesystem::exists(reclaim_staging_path(path))) << where;
    auto check = [&](StorageEngine& e, const std::string& when) {
      expect_contents(e, expected, when);
      for (const char* gone : {"/big/file-2.json", "/big/file-6.json", "/during.txt",
                               "/small/sub/file-1.txt"}) {
        EXPECT_FALSE(read_file(e, gone)) << when << ": " << gone << " came back";
      }
    };
    check(db, where + ", resumed");
    engine->reset();
    testing::drop_hot_tail(path);
    auto rebuilt = StorageEngine::open(path);
    ASSERT_TRUE(rebuilt) << where << ": " << rebuilt.error().display();
    check(**rebuilt, where + ", rebuilt from the log");
    if (HasFailure()) return;
  }
}

// What a run finds at the staging name is taken over only where its bytes are those of the
// entry it would copy: a copy whose last append was cut off (with stale bytes behind the cut),
// and the copy another database left, give a compacted file that reads, and rebuilds, as the
// database does.
TEST(Reclaim, ACopyCutOffOrLeftByAnotherDatabaseIsTakenOverOnlyWhereItMatches) {
  struct Case {
    std::string name;
    std::function<void(const std::string& staging, const std::string& other)> leave;
    bool takes_over;
  };
  const std::vector<Case> cases = {
      {"cut in an entry, old bytes behind",
       [](const std::string& staging, const std::string&) {
         const auto length = std::filesystem::file_size(staging);
         std::filesystem::resize_file(staging, length - 700);
         std::FILE* f = std::fopen(staging.c_str(), "ab");
         ASSERT_NE(f, nullptr);
         const std::string junk(5000, 'j');
         std::fwrite(junk.data(), 1, junk.size(), f);
         std::fclose(f);
       },
       true},
      {"another database's copy",
       [](const std::string& staging, const std::string& other) {
         std::filesystem::remove(staging);
         std::filesystem::copy_file(reclaim_staging_path(other), staging);
       },
       false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.file("db.zelkon");
    const std::string other = dir.file("other.zelkon");
    Contents expected = created_with_rounds(path, 3, 120);
    {
      testing::CapturedLog quiet;
      auto engine = StorageEngine::create(other);
      ASSERT_TRUE(engine);
      // The same paths, other contents.
      for (int round = 0; round < 3; ++round) {
        for (int f = 0; f < 120; f += 7) {
          const std::string text = fmt::format("other {} {}", round, f);
          ASSERT_TRUE(store_file(**engine, RequestContext::system(),
                                 fmt::format("/big/file-{}.json", f), span_of(text),
                                 std::nullopt));
        }
      }
    }
    if (HasFailure()) return;
    kill_reclaim_at(path, 2);
    kill_reclaim_at(other, 2);
    if (HasFailure()) return;
    c.leave(reclaim_staging_path(path), other);
    if (HasFailure()) return;
    testing::CapturedLog quiet;
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << c.name << ": " << engine.error().display();
    ASSERT_TRUE(directory_ops::delete_file(**engine, RequestContext::system(), "/big/file-3.json"));
    expected.erase("/big/file-3.json");
    auto stats = (*engine)->reclaim_space();
    ASSERT_TRUE(stats) << c.name << ": " << stats.error().display();
    EXPECT_EQ(stats->entries_taken_over > 0, c.takes_over) << c.name;
    expect_contents(**engine, expected, c.name);
    engine->reset();
    testing::drop_hot_tail(path);
    auto rebuilt = StorageEngine::open(path);
    ASSERT_TRUE(rebuilt) << c.name << ": " << rebuilt.error().display();
    expect_contents(**rebuilt, expected, c.name + ", rebuilt from the log");
    EXPECT_FALSE(read_file(**rebuilt, "/big/file-3.json")) << c.name;
    if (HasFailure()) return;
  }
}

// Stores `count` files `<folder>/file-<i>.txt` in one batch, their contents tagged `tag`.
void store_folder(StorageEngine& engine, const std::string& folder, int count,
                  const std::string& tag, Contents& expected) {
  std::vector<FileToStore> batch;
  for (int i = 0; i < count; ++i) {
    const std::string path = fmt::format("{}/file-{}.txt", folder, i);
    const std::string text = fmt::format("{} {} {}", tag, i, std::string(400 + i % 50 * 8, 'x'));
    batch.push_back(FileToStore{path, Bytes(text.begin(), text.end()), std::nullopt});
    expected[path] = text;
  }
  ASSERT_TRUE(store_files_batch(engine, RequestContext::system(), std::move(batch)));
}

// A run goes on with the copy an earlier run left only where that ends in the file a fresh
// run would write: with the index block a fresh run lays out for what is kept now, and with
// few stale copies, which would stay in it as voids. Each case leaves a copy that does not
// fit (most of its copies stale; its block a stage too small or too large for what is kept
// now), and the compaction that meets it ends with the block of a fresh compaction of the same
// database and a file no larger, which reads back as the database did, also rebuilt from the
// log.
TEST(Reclaim, ACopyLeftBehindIsGoneOnWithOnlyWhenItEndsAsAFreshCopyWould) {
  struct Case {
    std::string name;
    // The database before the killed run, and what changes between the runs.
    std::function<void(StorageEngine&, Contents&)> before;
    std::function<void(StorageEngine&, Contents&)> between;
    // The part of the copies the killed run leaves (a kill during its copy leaves a part).
    double left = 1.0;
    // Whether what is kept now needs another block than the copy left has.
    bool other_block = true;
    // A file deleted between the runs.
    std::string gone{};
  };
  auto files = [](const char* folder, int count, const char* tag) {
    return [=](StorageEngine& engine, Contents& expected) {
      store_folder(engine, folder, count, tag, expected);
    };
  };
  const std::vector<Case> cases = {
      {"most copies stale", files("/a", 150, "old"), files("/a", 150, "rewritten"), 1.0, false},
      {"block too small", files("/a", 60, "first"), files("/b", 110, "added")},
      {"block too large",
       [](StorageEngine& engine, Contents& expected) {
         store_folder(engine, "/a", 60, "kept", expected);
         store_folder(engine, "/b", 200, "deleted", expected);
       },
       [](StorageEngine& engine, Contents& expected) {
         for (int i = 0; i < 200; ++i) {
           const std::string path = fmt::format("/b/file-{}.txt", i);
           ASSERT_TRUE(directory_ops::delete_file(engine, RequestContext::system(), path));
           expected.erase(path);
         }
         // The snapshot the deletes took would keep every deleted file.
         auto snapshots = list_snapshots(engine);
         ASSERT_TRUE(snapshots);
         for (const auto& snapshot : *snapshots) {
           ASSERT_TRUE(version_manager::delete_snapshot(engine, snapshot.name));
         }
       },
       // Only copies of the files kept: none is stale.
       0.15, true, "/b/file-0.txt"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.file("db.zelkon");
    const std::string fresh = dir.file("fresh.zelkon");
    const std::string staging = reclaim_staging_path(path);
    Contents expected;
    {
      testing::CapturedLog quiet;
      auto engine = StorageEngine::create(path);
      ASSERT_TRUE(engine) << c.name;
      c.before(**engine, expected);
    }
    if (HasFatalFailure()) return;
    kill_reclaim_at(path, 2);
    if (HasFatalFailure()) return;
    std::uint8_t left_stage = 0;
    {
      auto left = AppendWriter::open(staging);
      ASSERT_TRUE(left) << c.name;
      left_stage = left->header().kv_block_stage;
      const std::uint64_t block_end =
          left->header().kv_block_offset + left->header().kv_block_length;
      const std::uint64_t length = left->append_offset();
      std::filesystem::resize_file(
          staging, block_end + static_cast<std::uint64_t>((length - block_end) * c.left));
    }
    testing::CapturedLog quiet;
    {
      auto engine = StorageEngine::open(path);
      ASSERT_TRUE(engine) << c.name << ": " << engine.error().display();
      c.between(**engine, expected);
    }
    if (HasFatalFailure()) return;
    std::filesystem::copy_file(path, fresh);

    auto compacted = [&](const std::string& file) -> std::pair<std::uint8_t, std::uint64_t> {
      auto engine = StorageEngine::open(file);
      EXPECT_TRUE(engine) << c.name << ": " << engine.error().display();
      if (!engine) return {};
      auto stats = (*engine)->reclaim_space();
      EXPECT_TRUE(stats) << c.name << ": " << stats.error().display();
      expect_contents(**engine, expected, c.name + ", " + file);
      return {(*engine)->header().kv_block_stage, std::filesystem::file_size(file)};
    };
    const auto [fresh_stage, fresh_size] = compacted(fresh);
    ASSERT_EQ(left_stage != fresh_stage, c.other_block) << c.name;
    const auto [stage, size] = compacted(path);
    EXPECT_FALSE(std::filesystem::exists(staging)) << c.name;
    EXPECT_EQ(stage, fresh_stage) << c.name;
    EXPECT_LE(size, fresh_size) << c.name;
    testing::drop_hot_tail(path);
    auto rebuilt = StorageEngine::open(path);
    ASSERT_TRUE(rebuilt) << c.name << ": " << rebuilt.error().display();
    expect_contents(**rebuilt, expected, c.name + ", rebuilt from the log");
    if (!c.gone.empty()) {
      EXPECT_FALSE(read_file(**rebuilt, c.gone)) << c.name << ": came back";
    }
  }
}

// The power goes at every sync of a reclamation (with writes between its copy and its
// catch-up) and the commit after it; unsynced writes and an unsynced rename are lost. Every
// file committed before reads its content; each write that reported success reads as written
// (the deleted file stays deleted), and one that did not reads as before or as written. The
// next reclamation, which goes on with what the cut left of the new file, and a rebuild of its
// index from the log change none of that.
TEST(Reclaim, PowerCutAtEverySyncLosesNothing) {
  const std::string after = "after the reclamation";
  struct Committed {
    bool fresh = false, rewritten = false, deleted = false, after = false;
  };
  auto workload = [&](StorageEngine& engine) {
    Committed done;
    set_reclaim_step_hook_for_testing([&](int step) {
      if (step != 2) return;
      const RequestContext ctx = RequestContext::system();
      done.fresh =
          store_file(engine, ctx, "/during.txt", span_of(kFresh), std::nullopt).has_value();
      done.rewritten =
          store_file(engine, ctx, "/big/file-1.json", span_of(kRewritten), std::nullopt)
              .has_value();
      done.deleted = directory_ops::delete_file(engine, ctx, "/big/file-2.json").has_value();
    });
    (void)engine.reclaim_space();
    set_reclaim_step_hook_for_testing({});
    done.after = store_file(engine, RequestContext::system(), "/big/file-0.json", span_of(after),
                            std::nullopt)
                     .has_value();
    return done;
  };
  testing::TempDir seed_dir;
  const std::string seed = seed_dir.file("seed.zelkon");
  Contents expected;
  {
    testing::CapturedLog quiet;
    auto engine = StorageEngine::create(seed);
    ASSERT_TRUE(engine);
    expected = write_rounds(**engine, 3, 60);
  }
  std::uint64_t syncs = 0;
  {
    testing::TempDir dir;
    const std::string path = dir.file("count.zelkon");
    std::filesystem::copy_file(seed, path);
    testing::CapturedLog quiet;
    testing::PowerCut power;
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine);
    const Committed done = workload(**engine);
    EXPECT_TRUE(done.fresh && done.rewritten && done.deleted && done.after);
    syncs = power.syncs_seen();
  }
  ASSERT_GT(syncs, 5u);
  for (std::uint64_t at = 1; at <= syncs; ++at) {
    testing::TempDir dir;
    const std::string path = dir.file("cut.zelkon");
    std::filesystem::copy_file(seed, path);
    Committed done;
    {
      testing::CapturedLog quiet;
      testing::PowerCut power;
      power.cut_at_sync(at);
      {
        auto engine = StorageEngine::open(path);
        ASSERT_TRUE(engine);
        done = workload(**engine);
      }
      power.lose_power();
    }
    testing::CapturedLog quiet;
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << "cut at sync " << at << ": " << engine.error().display();
    const std::string where = fmt::format("cut at sync {}", at);
    // Each written file reads as written when its write reported success, else either way.
    auto check = [&](const std::string& file, std::optional<std::string> written, bool committed) {
      auto got = read_file(**engine, file);
      std::optional<std::string> now;
      if (got) now = std::string(got->begin(), got->end());
      const std::optional<std::string> before =
          expected.contains(file) ? std::optional(expected[file]) : std::nullopt;
      if (committed) {
        EXPECT_EQ(now, written) << where << ": " << file;
      } else {
        EXPECT_TRUE(now == before || now == written) << where << ": " << file;
      }
    };
    check("/during.txt", kFresh, done.fresh);
    check("/big/file-1.json", kRewritten, done.rewritten);
    check("/big/file-2.json", std::nullopt, done.deleted);
    check("/big/file-0.json", after, done.after);
    Contents untouched = expected;
    for (const char* file : {"/big/file-0.json", "/big/file-1.json", "/big/file-2.json"}) {
      untouched.erase(file);
    }
    expect_contents(**engine, untouched, where);
    if (HasFailure()) return;
    // The next run goes on with what the cut left of the new file.
    auto again = (*engine)->reclaim_space();
    ASSERT_TRUE(again) << where << ": " << again.error().display();
    std::map<std::string, std::optional<std::string>> now;
    for (const char* file : {"/during.txt", "/big/file-0.json", "/big/file-1.json",
                             "/big/file-2.json"}) {
      auto got = read_file(**engine, file);
      now[file] = got ? std::optional(std::string(got->begin(), got->end())) : std::nullopt;
    }
    engine->reset();
    testing::drop_hot_tail(path);
    engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << where << ": " << engine.error().display();
    expect_contents(**engine, untouched, where + ", resumed and rebuilt");
    for (const auto& [file, content] : now) {
      auto got = read_file(**engine, file);
      EXPECT_EQ(got ? std::optional(std::string(got->begin(), got->end())) : std::nullopt,
                content)
          << where << ", resumed and rebuilt: " << file;
    }
    if (HasFailure()) return;
  }
}

// The growth a compaction waits for is measured from the length the last one left, across
// opens: an open alone makes none due, and a file that grew over many short runs is due at
// once after the next open.
TEST(Reclaim, GrowthIsMeasuredFromTheLastCompactionAcrossOpens) {
  testing::TempDir dir;
  const std::string path = dir.file("db.zelkon");
  auto rewrite = [](StorageEngine& engine, int round) {
    TypedEntryList batch;
    for (std::uint32_t i = 0; i < 200; ++i) {
      Digest key = blake3(fmt::format("key {}", i));
      batch.push(2, Bytes(key.begin(), key.end()), Bytes(300, static_cast<std::uint8_t>(round)));
    }
    const Digest head = blake3(fmt::format("head {}", round));
    auto r = engine.commit_batch(std::move(batch), Bytes(head.begin(), head.end()));
    ASSERT_TRUE(r) << r.error().display();
  };
  std::uint64_t compacted = 0;
  {
    auto engine = StorageEngine::create(path);
    ASSERT_TRUE(engine) << engine.error().display();
    for (int round = 0; round < 4; ++round) rewrite(**engine, round);
    auto stats = (*engine)->reclaim_space();
    ASSERT_TRUE(stats) << stats.error().display();
    compacted = (*engine)->header().compacted_length;
    EXPECT_GT(compacted, 0u);
    EXPECT_FALSE((*engine)->reclaim_due(0, 1.4));
  }
  int round = 4;
  // Each run grows the file by less than the factor, all of them together by more.
  for (int run = 0; run < 6; ++run) {
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << engine.error().display();
    EXPECT_EQ((*engine)->header().compacted_length, compacted) << "run " << run;
    if (run == 0) {
      EXPECT_FALSE((*engine)->reclaim_due(0, 1.4)) << "due merely after an open";
    }
    rewrite(**engine, round++);
  }
  auto engine = StorageEngine::open(path);
  ASSERT_TRUE(engine) << engine.error().display();
  EXPECT_TRUE((*engine)->reclaim_due(0, 1.4)) << "the growth over many runs counts";
}

// The compacted file's index leaves room for the writes until the next compaction: as many new
// keys again as it kept fit without a growth, which would move the log in front of the block.
// One full page grows the block, so the counts include one whose keys fill a page of the block
// that merely holds four times the entries kept (with values large enough that the room's
// larger block does not outweigh them).
TEST(Reclaim, TheCompactedIndexTakesAsManyNewKeysAgainWithoutGrowing) {
  for (const auto& [kept, value_size] : {std::pair{5000u, 100u}, std::pair{22000u, 1400u}}) {
    SCOPED_TRACE(kept);
    testing::CapturedLog log;
    testing::TempDir dir;
    const std::string path = dir.file("db.zelkon");
    auto engine = StorageEngine::create(path);
    ASSERT_TRUE(engine) << engine.error().display();
    StorageEngine& db = **engine;
    // Batches stay below the size that grows the block ahead of them.
    constexpr std::uint32_t kBatch = 1000;
    auto store = [&](std::uint32_t from, std::uint32_t to) {
      for (std::uint32_t first = from; first < to; first += kBatch) {
        TypedEntryList batch;
        for (std::uint32_t i = first; i < std::min(to, first + kBatch); ++i) {
          const Digest key = blake3(fmt::format("key {}", i));
          batch.push(2, Bytes(key.begin(), key.end()),
                     Bytes(value_size, static_cast<std::uint8_t>(i)));
        }
        const Digest head = blake3(fmt::format("head {}", first));
        auto r = db.commit_batch(std::move(batch), Bytes(head.begin(), head.end()));
        ASSERT_TRUE(r) << r.error().display();
      }
    };
    store(0, kept);
    ASSERT_TRUE(db.reclaim_space());
    const std::uint8_t compacted_stage = db.header().kv_block_stage;
    log.lines.clear();
    store(kept, 2 * kept);
    // The close flushes the entries still buffered into the pages; a page they fill up asks
    // for the growth that the next store would run.
    engine->reset();
    EXPECT_FALSE(log.contains("KV block expansion needed")) << "a page filled up";
    auto reopened = StorageEngine::open(path);
    ASSERT_TRUE(reopened) << reopened.error().display();
    EXPECT_EQ((*reopened)->header().kv_block_stage, compacted_stage)
        << "the block grew after the compaction";
    for (std::uint32_t i = 0; i < 2 * kept; i += 97) {
      const Digest key = blake3(fmt::format("key {}", i));
      auto e = (*reopened)->get_entry_value(Bytes(key.begin(), key.end()));
      ASSERT_TRUE(e && *e) << "key " << i;
      EXPECT_EQ((*e)->value, Bytes(value_size, static_cast<std::uint8_t>(i))) << "key " << i;
    }
  }
}

}  // namespace
}  // namespace zelkon::engine

// Reclamation: what it keeps (HEAD's tree, snapshots' trees, conflict versions, path entries),
// what it drops, and that a kill or a power cut at any of its steps loses nothing committed.
#include "engine/reclaim.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "engine/delete_ops.h"
#include "engine/digest.h"
#include "engine/engine_test_util.h"
#include "engine/path_utils.h"
#include "engine/power_cut.h"
#include "engine/read_file.h"
#include "engine/storage_engine.h"
#include "engine/store_file.h"
#include "engine/version_manager.h"

namespace zelkon::engine {
namespace {

using Contents = std::map<std::string, std::string>;

ByteSpan span_of(const std::string& s) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::string content(int round, int file) {
  return fmt::format("{{\"round\":{},\"file\":{},\"pad\":\"{}\"}}", round, file,
                     std::string(40 + file % 50, 'x'));
}

// Rounds that rewrite every file of two folders (one large enough to be a B-tree), in
// batches and one by one; returns what the files hold after the last round.
Contents write_rounds(StorageEngine& engine, int rounds, int files) {
  Contents now;
  for (int round = 0; round < rounds; ++round) {
    std::vector<FileToStore> batch;
    for (int f = 0; f < files; ++f) {
      const std::string path = fmt::format("/big/file-{}.json", f);
      batch.push_back(FileToStore{path, Bytes(), std::nullopt});
      const std::string c = content(round, f);
      batch.back().data.assign(c.begin(), c.end());
      now[path] = c;
    }
    EXPECT_TRUE(store_files_batch(engine, RequestContext::system(), std::move(batch)));
    for (int f = 0; f < 5; ++f) {
      const std::string path = fmt::format("/small/sub/file-{}.txt", f);
      const std::string c = content(round + 100, f);
      EXPECT_TRUE(store_file(engine, RequestContext::system(), path, span_of(c), std::nullopt));
      now[path] = c;
    }
  }
  return now;
}

void expect_contents(const StorageEngine& engine, const Contents& expected,
                     const std::string& where) {
  for (const auto& [path, c] : expected) {
    auto bytes = read_file(engine, path);
    ASSERT_TRUE(bytes) << where << ": " << path << ": " << bytes.error().display();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c) << where << ": " << path;
  }
}

// Every key a walk from `root` reaches in the engine's current state.
KeySet reachable_from(StorageEngine& engine, ByteSpan root) {
  KeySet keys;
  std::uint64_t entries = 0, bytes = 0;
  EntryReader reader = [&](ByteSpan key) { return engine.get_entry_value(key); };
  EXPECT_TRUE(mark_reachable(reader, root, 32, keys, entries, bytes));
  return keys;
}

std::uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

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
  Contents expected = write_rounds(db, 3, 300);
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
  Contents expected;
  {
    testing::CapturedLog quiet;
    auto engine = StorageEngine::create(path);
    ASSERT_TRUE(engine);
    expected = write_rounds(**engine, 4, 200);
  }
  testing::CapturedLog quiet;
  const std::uint64_t before = file_size(path);
  {
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine);
    ASSERT_TRUE((*engine)->reclaim_space());
    expect_contents(**engine, expected, "reclaimed");
  }
  EXPECT_LT(file_size(path), before / 2);
  // A header without a hot tail makes the next open rebuild the index from the log.
  {
    auto writer = AppendWriter::open(path);
    ASSERT_TRUE(writer);
    FileHeader header = writer->header();
    header.hot_tail_offset = 0;
    ASSERT_TRUE(writer->update_header(header));
  }
  auto rebuilt = StorageEngine::open(path);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  expect_contents(**rebuilt, expected, "rebuilt");
}

// A process killed at each step of a reclamation leaves a database that opens with every
// committed file, and the next reclamation completes.
TEST(Reclaim, KillAtEveryStepLosesNothing) {
  for (int step = 1; step <= 5; ++step) {
    testing::TempDir dir;
    const std::string path = dir.file("kill.zelkon");
    Contents expected;
    {
      testing::CapturedLog quiet;
      auto engine = StorageEngine::create(path);
      ASSERT_TRUE(engine);
      expected = write_rounds(**engine, 3, 120);
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      testing::CapturedLog quiet;
      auto engine = StorageEngine::open(path);
      if (!engine) ::_exit(3);
      set_reclaim_crash_point_for_testing(step);
      (void)(*engine)->reclaim_space();
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kReclaimCrashExitCode) << "step " << step;
    testing::CapturedLog quiet;
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << "step " << step << ": " << engine.error().display();
    EXPECT_FALSE(std::filesystem::exists(reclaim_staging_path(path))) << "step " << step;
    expect_contents(**engine, expected, fmt::format("killed at step {}", step));
    ASSERT_TRUE((*engine)->reclaim_space()) << "step " << step;
    expect_contents(**engine, expected, fmt::format("reclaimed after step {}", step));
  }
}

// The power goes at every sync of a reclamation and the commit after it; unsynced writes and
// an unsynced rename are lost. Every file committed before reads its content, the file of
// the last commit reads its new content when the commit reported success.
TEST(Reclaim, PowerCutAtEverySyncLosesNothing) {
  auto workload = [](StorageEngine& engine) {
    (void)engine.reclaim_space();
    const std::string c = "after the reclamation";
    return store_file(engine, RequestContext::system(), "/big/file-0.json", span_of(c),
                      std::nullopt)
        .has_value();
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
    EXPECT_TRUE(workload(**engine));
    syncs = power.syncs_seen();
  }
  ASSERT_GT(syncs, 5u);
  for (std::uint64_t at = 1; at <= syncs; ++at) {
    testing::TempDir dir;
    const std::string path = dir.file("cut.zelkon");
    std::filesystem::copy_file(seed, path);
    bool committed = false;
    {
      testing::CapturedLog quiet;
      testing::PowerCut power;
      power.cut_at_sync(at);
      {
        auto engine = StorageEngine::open(path);
        ASSERT_TRUE(engine);
        committed = workload(**engine);
      }
      power.lose_power();
    }
    testing::CapturedLog quiet;
    auto engine = StorageEngine::open(path);
    ASSERT_TRUE(engine) << "cut at sync " << at << ": " << engine.error().display();
    Contents now = expected;
    if (committed) now["/big/file-0.json"] = "after the reclamation";
    auto first = read_file(**engine, "/big/file-0.json");
    ASSERT_TRUE(first) << "cut at sync " << at;
    const std::string got(first->begin(), first->end());
    if (!committed) {
      EXPECT_TRUE(got == expected["/big/file-0.json"] || got == "after the reclamation");
      now.erase("/big/file-0.json");
    }
    expect_contents(**engine, now, fmt::format("cut at sync {}", at));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace zelkon::engine

// The state database's size per file sync record beside SQLite holding the same JSON
// documents keyed by path (WAL, synchronous=FULL): after a first sync of every record, and
// after each of several rounds that change every record. Both stores take the records in the
// batches a sync pass commits (SyncRecordBatch's default limit), each batch durable.
//
// Each round also deletes one record and stores it again, as a pass does for a file deleted
// and recreated: the state store's deletes take automatic snapshots (at most one a minute),
// which pin the trees of their moment. The state store compacts its database as it does in
// the client (its reclaimer's thread); sizes are taken once that has settled. At the end the
// bench reports what the automatic snapshots pin, what is left once the state store's expiry
// has removed them (as it does when they are an hour old) and the database is compacted again,
// and the first and the slowest delete (the first of each minute takes the snapshot).
//
// ZELKON_BENCH_RECORDS sets the record count (default 100,000), ZELKON_BENCH_ROUNDS the rounds
// (default 10), ZELKON_BENCH_DELETES=0 leaves out the deletes (and so the snapshots),
// ZELKON_BENCH_DIR the folder, ZELKON_BENCH_BREAKDOWN=0 leaves out where the bytes go (printed
// after the first sync and the last round; it reads every entry).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "engine/space_report.h"
#include "engine/storage_engine.h"
#include "engine/version_manager.h"
#include "logging/log.h"
#include "model/json.h"
#include "state/auto_snapshot_expiry.h"
#include "state/space_reclaimer.h"
#include "state/state_store.h"
#include "state/sync_record_batch.h"
#include "state/sync_records.h"
#include "sqlite_documents.h"

namespace {

namespace fs = std::filesystem;
using namespace zelkon;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

model::FileSyncMeta record(std::uint64_t i, std::uint64_t round) {
  return model::FileSyncMeta{fmt::format("/Documents/folder-{}/file-{}.txt", i % 211, i),
                             fmt::format("{:016x}{:016x}{:016x}{:016x}", i, round, i * 7, ~i),
                             1000 + i + round,
                             static_cast<std::int64_t>(1700000000000 + round),
                             model::FileSyncStatus::kSynced,
                             static_cast<std::int64_t>(1700000000000 + round)};
}

std::uint64_t size_of(const fs::path& p) {
  std::error_code error;
  const auto n = fs::file_size(p, error);
  return error ? 0 : n;
}

}  // namespace

int main() {
  const std::uint64_t n = env_or("ZELKON_BENCH_RECORDS", 100000);
  const std::uint64_t rounds = env_or("ZELKON_BENCH_ROUNDS", 10);
  const bool deletes = env_or("ZELKON_BENCH_DELETES", 1) != 0;
  const bool breakdown = env_or("ZELKON_BENCH_BREAKDOWN", 1) != 0;
  const char* base = std::getenv("ZELKON_BENCH_DIR");
  const fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) /
                       fmt::format("state-records-bench-{}", ::getpid());
  fs::create_directories(dir);
  logging::set_filter("warn");
  const std::size_t batch_size = state::SyncRecordBatch::kDefaultMaxRecords;

  auto ours_path = dir / "state.zelkon";
  auto opened = state::StateStore::open(ours_path.string());
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error().text());
    return 1;
  }
  state::StateStore store = std::move(*opened);
  bench::SqliteDocuments sqlite(dir / "peer.sqlite");

  fmt::print("{} file records, {} rounds of changing every record, batches of {}\n", n, rounds,
             batch_size);
  // "stored s" ends with the last batch's commit, "ours s" once the compactions it asked for
  // have run; "peak B/rec" is the most the database and its compacted copy took on disk
  // together during the round, sampled every 20 ms.
  fmt::print("{:>6} {:>14} {:>14} {:>8} {:>10} {:>10} {:>10} {:>11}\n", "round", "ours B/rec",
             "SQLite B/rec", "ratio", "stored s", "ours s", "SQLite s", "peak B/rec");
  double first_ours = 0;
  double slowest_delete = 0;
  double first_delete = 0;
  for (std::uint64_t round = 0; round <= rounds; ++round) {
    std::atomic<bool> sampling{true};
    std::uint64_t peak_bytes = 0;
    std::thread sampler([&] {
      const std::string staging = ours_path.string() + ".reclaim";
      while (sampling.load()) {
        peak_bytes = std::max(peak_bytes, size_of(ours_path) + size_of(staging));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto started = std::chrono::steady_clock::now();
    if (round > 0 && deletes) {
      const auto deleting = std::chrono::steady_clock::now();
      if (auto removed = state::delete_file_sync_meta(store, "bench", record(round, round).path);
          !removed) {
        fmt::print(stderr, "delete: {}\n", removed.error().text());
        return 1;
      }
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - deleting).count();
      if (round == 1) first_delete = took;
      slowest_delete = std::max(slowest_delete, took);
    }
    {
      state::SyncRecordBatch batch(store, "bench", std::chrono::hours(1), batch_size);
      for (std::uint64_t i = 0; i < n; ++i) {
        if (auto put = batch.put(record(i, round)); !put) {
          fmt::print(stderr, "store: {}\n", put.error().text());
          return 1;
        }
      }
    }
    const double stored_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    store.reclaimer().wait_idle(std::chrono::minutes(10));
    const double ours_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    sampling.store(false);
    sampler.join();
    started = std::chrono::steady_clock::now();
    for (std::uint64_t from = 0; from < n; from += batch_size) {
      sqlite.begin();
      for (std::uint64_t i = from; i < std::min(n, from + batch_size); ++i) {
        const auto meta = record(i, round);
        sqlite.put(meta.path, model::to_json_pretty(meta));
      }
      sqlite.commit();
    }
    const double sqlite_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double ours = static_cast<double>(size_of(ours_path)) / static_cast<double>(n);
    const double peer = static_cast<double>(sqlite.bytes()) / static_cast<double>(n);
    if (round == 0) first_ours = ours;
    fmt::print("{:>6} {:>14.0f} {:>14.0f} {:>8.2f} {:>10.2f} {:>10.2f} {:>10.2f} {:>11.0f}\n",
               round, ours, peer, ours / peer, stored_s, ours_s, sqlite_s,
               static_cast<double>(peak_bytes) / static_cast<double>(n));
    std::fflush(stdout);
    if (breakdown && (round == 0 || round == rounds)) {
      auto report = engine::space_report(*store.engine());
      if (!report) {
        fmt::print(stderr, "space report: {}\n", report.error().display());
        return 1;
      }
      fmt::print("{}", engine::format_space_report(*report, n));
    }
  }
  fmt::print("growth over the rounds: {:.2f}x the first size\n",
             static_cast<double>(size_of(ours_path)) / static_cast<double>(n) / first_ours);
  fmt::print("compactions by the state store: {}\n", store.reclaimer().runs());
  // The listing a delete makes before its snapshot, beside the scan of every index page that
  // it replaces (the page cache is warm for both).
  const auto listing_started = std::chrono::steady_clock::now();
  auto snapshots = engine::list_snapshots(*store.engine());
  const auto listed_at = std::chrono::steady_clock::now();
  const std::size_t scanned = store.engine()->snapshot()->hashes_of_type(4).size();
  const auto scanned_at = std::chrono::steady_clock::now();
  fmt::print(
      "snapshot listing: {:.4f} s through the kept keys, {:.4f} s scanning every page ({})\n",
      std::chrono::duration<double>(listed_at - listing_started).count(),
      std::chrono::duration<double>(scanned_at - listed_at).count(), scanned);
  // A writer stores records one by one while the compaction runs, as a sync pass would: its
  // slowest store is how long the compaction stopped syncing.
  std::atomic<bool> compacting{true};
  double slowest_store = 0;
  std::uint64_t stores_during = 0;
  std::thread writer([&] {
    for (std::uint64_t i = 0; compacting.load(); i = (i + 1) % n) {
      const auto storing = std::chrono::steady_clock::now();
      if (!state::put_file_sync_meta(store, "bench", record(i, rounds))) break;
      slowest_store = std::max(
          slowest_store,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - storing).count());
      ++stores_during;
    }
  });
  auto reclaimed = store.engine()->reclaim_space();
  compacting.store(false);
  writer.join();
  if (!reclaimed || !snapshots) {
    fmt::print(stderr, "final compaction failed\n");
    return 1;
  }
  fmt::print(
      "{} automatic snapshots pin {} entries, {:.1f} MB, {:.0f} bytes per record; compacted: "
      "{:.0f} bytes per record in {:.2f} s\n",
      snapshots->size(), reclaimed->snapshot_only_entries,
      static_cast<double>(reclaimed->snapshot_only_bytes) / 1e6,
      static_cast<double>(reclaimed->snapshot_only_bytes) / static_cast<double>(n),
      static_cast<double>(reclaimed->file_bytes_after) / static_cast<double>(n),
      reclaimed->seconds);
  // Every automatic snapshot counts as old here, as all would after an hour.
  const auto expire_started = std::chrono::steady_clock::now();
  const std::size_t expired =
      state::expire_auto_snapshots(*store.engine(), std::numeric_limits<std::int64_t>::max(), 0);
  const double expire_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - expire_started).count();
  auto after_expiry = store.engine()->reclaim_space();
  if (!after_expiry) {
    fmt::print(stderr, "compaction after expiry failed\n");
    return 1;
  }
  fmt::print(
      "after expiring {} automatic snapshots ({:.3f} s) and compacting: they pin {} entries, "
      "{:.0f} bytes per record; {:.0f} bytes per record\n",
      expired, expire_s, after_expiry->snapshot_only_entries,
      static_cast<double>(after_expiry->snapshot_only_bytes) / static_cast<double>(n),
      static_cast<double>(after_expiry->file_bytes_after) / static_cast<double>(n));
  fmt::print(
      "first delete (takes a snapshot): {:.3f} s; slowest delete (the first of a minute takes a "
      "snapshot): {:.3f} s\n",
      first_delete, slowest_delete);
  fmt::print("stores during that compaction: {}, the slowest waited {:.3f} s\n", stores_during,
             slowest_store);
  for (std::uint64_t i = 0; i < n; i += n / 97 + 1) {
    auto back = state::get_file_sync_meta(store, "bench", record(i, rounds).path);
    if (!back || !*back || (*back)->size != record(i, rounds).size) {
      fmt::print(stderr, "record {} does not read back\n", i);
      return 1;
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}

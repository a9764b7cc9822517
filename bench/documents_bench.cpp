// The client's own workload on the storage engine beside SQLite: JSON documents of 300 B to
// 4 KiB under one directory (as per-file sync records are stored), each write durable before
// it returns; then random reads, overwrites, deletes and a listing. Also the write
// amplification (bytes the process wrote per byte stored) and the file size after a round of
// overwriting every document.
//
// The engine runs under the client's state store: documents are stored and deleted through
// it, and after every write its space reclaimer is told, and compacts the file on its own
// thread when the file has grown past its policy (see client-lib/src/state/space_reclaimer.h),
// so its cost shows in the write rates. Before a size is taken the bench waits for it to go
// idle, and prints what it did; after the deletes it prints what the deletes' automatic
// snapshots pin.
//
// ZELKON_BENCH_DOCS sets the document count (default 100,000); ZELKON_BENCH_DIR the folder;
// ZELKON_BENCH_ONLY one store alone ("zelkon" or "sqlite"), for profiling it;
// ZELKON_BENCH_ROUNDS the rounds of overwriting every document (default 1: each round is as
// many synced writes as the stores, about a minute per store at 100,000 documents, and with
// ten the deletes came only after ten minutes); ZELKON_BENCH_RECLAIM=off leaves the reclaimer
// out, to see what it costs the writes. Each phase's figure is printed as it ends.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "engine/list_directory.h"
#include "engine/read_file.h"
#include "engine/space_report.h"
#include "engine/storage_engine.h"
#include "state/space_reclaimer.h"
#include "state/state_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zelkon;

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A sync-record-like JSON document of 300 B to 4 KiB; `version` changes its content.
std::string document(std::uint64_t i, std::uint64_t version) {
  std::uint64_t state = i * 31 + version;
  std::size_t target = 300 + splitmix(state) % (4096 - 300);
  std::string doc = fmt::format(
      "{{\n  \"path\": \"/folder/{}/file-{}.txt\",\n  \"content_hash\": \"{:016x}{:016x}\",\n"
      "  \"size\": {},\n  \"modified_at\": {},\n  \"sync_status\": \"synced\",\n  \"note\": \"",
      i % 97, i, splitmix(state), splitmix(state), splitmix(state) % 100000,
      1700000000000 + version);
  while (doc.size() + 4 < target) doc += static_cast<char>('a' + splitmix(state) % 26);
  doc += "\"\n}";
  return doc;
}

template <class F>
double seconds_of(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string doc_path(std::uint64_t i) { return fmt::format("/docs/{:08}.json", i); }

std::uint64_t process_write_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return 0;
}

class Store {
 public:
  virtual ~Store() = default;
  virtual void put(const std::string& path, const std::string& doc) = 0;
  virtual std::string get(const std::string& path) = 0;
  virtual void remove(const std::string& path) = 0;
  virtual std::size_t list_count() = 0;
  // Waits until background work on the file (the engine's reclamation) is done, and says what
  // it did; `phase` names what was just written.
  virtual void settle(const char* /*phase*/) {}
  // After the deletes: what old versions they keep.
  virtual void report_pinned() {}
};

class EngineStore final : public Store {
 public:
  EngineStore(const std::string& file, bool reclaim) {
    auto store = state::StateStore::open(file);
    if (!store) throw std::runtime_error(store.error().text());
    store_.emplace(std::move(*store));
    db_ = store_->engine();
    reclaimer_ = &store_->reclaimer();
    if (!reclaim) reclaimer_->set_limits(std::numeric_limits<std::uint64_t>::max(), 1.0);
  }
  ~EngineStore() override {
    db_.reset();
    store_.reset();
  }
  void put(const std::string& path, const std::string& doc) override {
    // One document, stored as the state store stores any single document.
    std::vector<state::StateStore::Document> one;
    one.push_back({path, doc});
    if (auto r = store_->store_documents(std::move(one)); !r)
      throw std::runtime_error(r.error().text());
  }
  std::string get(const std::string& path) override {
    auto r = engine::read_file(*db_, path);
    if (!r) throw std::runtime_error(r.error().display());
    return std::string(r->begin(), r->end());
  }
  void remove(const std::string& path) override {
    if (auto r = store_->remove(path); !r) throw std::runtime_error(r.error().text());
  }
  std::size_t list_count() override {
    auto r = engine::list_directory(*db_, "/docs");
    if (!r) throw std::runtime_error(r.error().display());
    return r->size();
  }
  void settle(const char* phase) override {
    const double waited = seconds_of([&] {
      if (!reclaimer_->wait_idle(std::chrono::minutes(30)))
        throw std::runtime_error("the reclamation did not finish in 30 minutes");
    });
    std::fprintf(stderr, "zelkon: after %s: %llu reclamations so far, waited %.2f s for idle\n",
                 phase, static_cast<unsigned long long>(reclaimer_->runs() - runs_reported_),
                 waited);
    runs_reported_ = reclaimer_->runs();
    if (auto last = reclaimer_->last()) {
      std::fprintf(stderr,
                   "zelkon:   last reclamation: %.1f -> %.1f MiB in %.2f s (%.3f s holding "
                   "writers), %llu entries kept\n",
                   last->file_bytes_before / 1048576.0, last->file_bytes_after / 1048576.0,
                   last->seconds, last->locked_seconds,
                   static_cast<unsigned long long>(last->entries_kept));
    }
  }
  void report_pinned() override {
    auto report = engine::space_report(*db_);
    if (!report) throw std::runtime_error(report.error().display());
    engine::SpaceCount pinned;
    for (const auto& c : report->snapshot_only) {
      pinned.entries += c.entries;
      pinned.bytes += c.bytes;
    }
    std::fprintf(stderr,
                 "zelkon: after the deletes the automatic snapshots pin %llu entries, %.2f MiB "
                 "(file %.1f MiB)\n",
                 static_cast<unsigned long long>(pinned.entries), pinned.bytes / 1048576.0,
                 report->file_bytes / 1048576.0);
  }

 private:
  std::optional<state::StateStore> store_;
  std::shared_ptr<engine::StorageEngine> db_;
  state::SpaceReclaimer* reclaimer_ = nullptr;
  std::uint64_t runs_reported_ = 0;
};

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(const std::string& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE docs(path TEXT PRIMARY KEY, body BLOB) WITHOUT ROWID");
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO docs VALUES(?,?)", -1, &put_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT body FROM docs WHERE path=?", -1, &get_, nullptr);
    sqlite3_prepare_v2(db_, "DELETE FROM docs WHERE path=?", -1, &del_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT path FROM docs WHERE path >= '/docs/' AND path < '/docs0'", -1,
                       &list_, nullptr);
  }
  ~SqliteStore() override {
    for (auto* s : {put_, get_, del_, list_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  void put(const std::string& path, const std::string& doc) override {
    sqlite3_bind_text(put_, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_blob(put_, 2, doc.data(), static_cast<int>(doc.size()), SQLITE_STATIC);
    step_done(put_);
  }
  std::string get(const std::string& path) override {
    sqlite3_bind_text(get_, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    if (sqlite3_step(get_) != SQLITE_ROW) throw std::runtime_error("sqlite: missing " + path);
    std::string out(static_cast<const char*>(sqlite3_column_blob(get_, 0)),
                    sqlite3_column_bytes(get_, 0));
    sqlite3_reset(get_);
    return out;
  }
  void remove(const std::string& path) override {
    sqlite3_bind_text(del_, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    step_done(del_);
  }
  std::size_t list_count() override {
    std::size_t n = 0;
    while (sqlite3_step(list_) == SQLITE_ROW) ++n;
    sqlite3_reset(list_);
    return n;
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql);
  }
  void step_done(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_reset(s);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt *put_ = nullptr, *get_ = nullptr, *del_ = nullptr, *list_ = nullptr;
};

struct Figures {
  double store, read, overwrite, remove, list_seconds, amplification, size_after_overwrites_mib,
      size_after_deletes_mib;
};

std::uint64_t size_of_files(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// A phase's figure as soon as it is known, so that a long run shows where it is.
void progress(const char* store, const char* phase, double figure) {
  std::fprintf(stderr, "%s: %s %.4g\n", store, phase, figure);
}

Figures run(Store& store, const char* name, const fs::path& dir, std::uint64_t n,
            std::uint64_t rounds) {
  Figures f{};
  std::uint64_t stored = 0;
  std::uint64_t written_before = process_write_bytes();
  f.store = n / seconds_of([&] {
              for (std::uint64_t i = 0; i < n; ++i) {
                std::string doc = document(i, 0);
                stored += doc.size();
                store.put(doc_path(i), doc);
              }
            });
  f.amplification = static_cast<double>(process_write_bytes() - written_before) / stored;
  progress(name, "store (documents/s)", f.store);
  store.settle("the stores");
  const std::uint64_t reads = std::min<std::uint64_t>(n, 100000);
  std::uint64_t state = 7;
  f.read = reads / seconds_of([&] {
             for (std::uint64_t k = 0; k < reads; ++k) {
               std::uint64_t i = splitmix(state) % n;
               if (store.get(doc_path(i)) != document(i, 0))
                 throw std::runtime_error("read back other content");
             }
           });
  progress(name, "random read (documents/s)", f.read);
  const std::uint64_t changes = std::min<std::uint64_t>(n, 10000);
  f.overwrite = changes / seconds_of([&] {
                  for (std::uint64_t k = 0; k < changes; ++k) {
                    std::uint64_t i = splitmix(state) % n;
                    store.put(doc_path(i), document(i, 1 + k));
                  }
                });
  progress(name, "overwrite (documents/s)", f.overwrite);
  store.settle("the overwrites");
  f.list_seconds = seconds_of([&] {
    if (store.list_count() != n) throw std::runtime_error("listing lost documents");
  });
  // Overwrites of every document; the file size then shows what the old versions cost.
  const double round_seconds = seconds_of([&] {
    for (std::uint64_t round = 0; round < rounds; ++round) {
      for (std::uint64_t i = 0; i < n; ++i) store.put(doc_path(i), document(i, 100 + round));
    }
  });
  progress(name, "overwrite rounds (documents/s)", rounds * n / round_seconds);
  progress(name, "size before settling (MiB)", size_of_files(dir) / 1048576.0);
  store.settle("the overwrite rounds");
  f.size_after_overwrites_mib = size_of_files(dir) / 1048576.0;
  progress(name, "size after overwrite rounds (MiB)", f.size_after_overwrites_mib);
  f.remove = changes / seconds_of([&] {
               for (std::uint64_t i = 0; i < changes; ++i) store.remove(doc_path(i));
             });
  progress(name, "delete (documents/s)", f.remove);
  store.settle("the deletes");
  f.size_after_deletes_mib = size_of_files(dir) / 1048576.0;
  store.report_pinned();
  return f;
}

}  // namespace

int main() {
  const std::uint64_t n =
      std::getenv("ZELKON_BENCH_DOCS") ? std::stoull(std::getenv("ZELKON_BENCH_DOCS")) : 100'000;
  fs::path root = std::getenv("ZELKON_BENCH_DIR")
                      ? fs::path(std::getenv("ZELKON_BENCH_DIR"))
                      : fs::temp_directory_path() / "zelkon-documents-bench";
  fs::remove_all(root);
  fs::create_directories(root / "zelkon");
  fs::create_directories(root / "sqlite");
  const std::string only = std::getenv("ZELKON_BENCH_ONLY") ? std::getenv("ZELKON_BENCH_ONLY") : "";
  const std::uint64_t rounds =
      std::getenv("ZELKON_BENCH_ROUNDS") ? std::stoull(std::getenv("ZELKON_BENCH_ROUNDS")) : 1;
  const char* reclaim_env = std::getenv("ZELKON_BENCH_RECLAIM");
  const bool reclaim = reclaim_env == nullptr || std::string_view(reclaim_env) != "off";
  Figures z{}, s{};
  if (only.empty() || only == "zelkon") {
    EngineStore engine_store((root / "zelkon" / "state.zelkon").string(), reclaim);
    z = run(engine_store, "zelkon", root / "zelkon", n, rounds);
  }
  if (only.empty() || only == "sqlite") {
    SqliteStore sqlite_store((root / "sqlite" / "state.sqlite").string());
    s = run(sqlite_store, "sqlite", root / "sqlite", n, rounds);
  }
  std::printf("%llu documents of 300 B to 4 KiB under one directory, every write synced\n",
              static_cast<unsigned long long>(n));
  if (!reclaim) std::printf("zelkon: the reclaimer is OFF (ZELKON_BENCH_RECLAIM=off)\n");
  std::printf(
      "zelkon runs the state store's space reclaimer (compaction on its own thread once the file\n"
      "has grown %.1fx past its last compacted size and writes pause for %lld ms, or %.1fx while\n"
      "they go on; at least %llu MiB) during the writes; sizes are taken once it is idle.\n"
      "sqlite: WAL, synchronous=FULL, no VACUUM.\n",
      state::SpaceReclaimer::kDefaultGrowthFactor,
      static_cast<long long>(state::SpaceReclaimer::kDefaultQuietPeriod.count()),
      state::SpaceReclaimer::kDefaultBusyGrowthFactor,
      static_cast<unsigned long long>(state::SpaceReclaimer::kDefaultMinimumBytes >> 20));
  auto line = [](const char* what, double a, double b) {
    std::printf("%-40s zelkon=%-12.4g sqlite=%-12.4g zelkon/sqlite=%.2f\n", what, a, b,
                b != 0 ? a / b : 0.0);
  };
  line("store (documents/s)", z.store, s.store);
  line("random read (documents/s)", z.read, s.read);
  line("overwrite (documents/s)", z.overwrite, s.overwrite);
  line("delete (documents/s)", z.remove, s.remove);
  line("list the directory (s)", z.list_seconds, s.list_seconds);
  line("write amplification (bytes/byte)", z.amplification, s.amplification);
  const std::string overwritten = fmt::format("size after {} overwrites (MiB)", rounds);
  line(overwritten.c_str(), z.size_after_overwrites_mib, s.size_after_overwrites_mib);
  line("size after the deletes (MiB)", z.size_after_deletes_mib, s.size_after_deletes_mib);
  fs::remove_all(root);
  return 0;
}

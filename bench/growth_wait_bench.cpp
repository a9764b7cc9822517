// How long stores and reads wait behind a growth of the state database's index block: documents
// go in through the client's state store in the batches a sync pass commits, until
// ZELKON_BENCH_DOCS documents (default 100,000) are stored, while one thread stores a single
// document every 20 ms and another reads documents back without pause, as the local API does.
// Prints each growth of the block and how long it took, the compactions the state store ran,
// and the slowest single store and read overall and among those that overlapped a growth.
//
// ZELKON_BENCH_DOCS sets the document count; ZELKON_BENCH_DIR the folder.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "engine/log.h"
#include "engine/read_file.h"
#include "engine/storage_engine.h"
#include "state/space_reclaimer.h"
#include "state/state_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zelkon;
using Clock = std::chrono::steady_clock;

std::string doc_path(std::uint64_t i) { return fmt::format("/docs/{:06}.json", i); }

// A sync-record-like document of 300 B to 3 KiB.
std::string document(std::uint64_t i, std::uint64_t version) {
  std::string doc = fmt::format("{{\"doc\": {}, \"version\": {}, \"pad\": \"", i, version);
  doc.resize(300 + (i * 131 + version * 17) % 2700, 'x');
  return doc + "\"}";
}

// Odd while a growth runs; every start and end moves it on, so an operation overlapped one
// when it was odd at its start or moved during it.
std::atomic<std::uint64_t> growth_epoch{0};

// The slowest operation of a kind, overall and among those that overlapped a growth.
struct Slowest {
  std::atomic<double> overall{0};
  std::atomic<double> during_growth{0};
  std::atomic<std::uint64_t> count{0};

  template <typename F>
  bool time(F&& operation) {
    const std::uint64_t epoch = growth_epoch.load();
    const auto started = Clock::now();
    const bool ok = operation();
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    raise(overall, took);
    if (epoch % 2 == 1 || growth_epoch.load() != epoch) raise(during_growth, took);
    count.fetch_add(1);
    return ok;
  }

  static void raise(std::atomic<double>& slot, double value) {
    double now = slot.load();
    while (value > now && !slot.compare_exchange_weak(now, value)) {
    }
  }
};

}  // namespace

int main() {
  const std::uint64_t docs = std::getenv("ZELKON_BENCH_DOCS")
                                 ? std::strtoull(std::getenv("ZELKON_BENCH_DOCS"), nullptr, 10)
                                 : 100'000;
  const char* dir_env = std::getenv("ZELKON_BENCH_DIR");
  const fs::path dir = fs::path(dir_env != nullptr ? dir_env : fs::temp_directory_path().c_str()) /
                       fmt::format("zelkon-growth-wait-{}", ::getpid());
  fs::create_directories(dir);
  const std::string path = (dir / "state.zelkon").string();

  std::mutex growths_lock;
  std::vector<std::pair<std::string, double>> growths;  // what moved, and how long it took
  Clock::time_point growth_started;
  std::string growth_what;
  engine::set_log_capture([&](engine::LogLevel, std::string_view, std::string_view message) {
    if (message.starts_with("Online KV expansion: relocating")) {
      std::lock_guard guard(growths_lock);
      growth_started = Clock::now();
      growth_what = std::string(message.substr(0, message.find(" (")));
      growth_epoch.fetch_add(1);
    } else if (message.starts_with("Online KV block expansion complete")) {
      growth_epoch.fetch_add(1);
      std::lock_guard guard(growths_lock);
      growths.emplace_back(growth_what,
                           std::chrono::duration<double>(Clock::now() - growth_started).count());
    }
  });

  auto store = state::StateStore::open(path);
  if (!store) {
    fmt::print(stderr, "open failed: {}\n", store.error().text());
    return 1;
  }
  std::atomic<std::uint64_t> loaded{0};
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  Slowest single, read, batch;

  std::thread single_writer([&] {
    for (std::uint64_t round = 1; !done.load(); ++round) {
      const std::uint64_t i = round % std::max<std::uint64_t>(1, loaded.load());
      std::vector<state::StateStore::Document> one;
      one.push_back({doc_path(i), document(i, round + 1'000'000)});
      if (!single.time([&] { return store->store_documents(std::move(one)).has_value(); })) {
        failed.store(true);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::thread reader([&] {
    for (std::uint64_t k = 0; !done.load(); ++k) {
      const std::uint64_t n = loaded.load();
      if (n == 0) {
        std::this_thread::yield();
        continue;
      }
      const std::uint64_t i = (k * 7919) % n;
      if (!read.time([&] { return engine::read_file(*store->engine(), doc_path(i)).has_value(); }))
        failed.store(true);
    }
  });

  constexpr std::uint64_t kBatch = 1000;
  const auto started = Clock::now();
  for (std::uint64_t first = 0; first < docs && !failed.load(); first += kBatch) {
    std::vector<state::StateStore::Document> batch_docs;
    for (std::uint64_t i = first; i < std::min(docs, first + kBatch); ++i) {
      batch_docs.push_back({doc_path(i), document(i, 1)});
    }
    if (!batch.time([&] { return store->store_documents(std::move(batch_docs)).has_value(); })) {
      failed.store(true);
    }
    loaded.store(std::min(docs, first + kBatch));
  }
  // The batches go on rewriting documents for a while, so that a growth late in the load has
  // writers beside it too.
  for (std::uint64_t first = 0; first < docs / 2 && !failed.load(); first += kBatch) {
    std::vector<state::StateStore::Document> batch_docs;
    for (std::uint64_t i = first; i < std::min(docs, first + kBatch); ++i) {
      batch_docs.push_back({doc_path(i), document(i, 2)});
    }
    if (!batch.time([&] { return store->store_documents(std::move(batch_docs)).has_value(); })) {
      failed.store(true);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  done.store(true);
  single_writer.join();
  reader.join();
  const std::uint64_t compactions = store->reclaimer().runs();
  const std::uint8_t stage = store->engine()->header().kv_block_stage;

  fmt::print("documents={} seconds={:.1f} index stage={} compactions={}\n", docs, seconds, stage,
             compactions);
  {
    std::lock_guard guard(growths_lock);
    for (const auto& [what, took] : growths) fmt::print("growth: {} in {:.3f} s\n", what, took);
  }
  fmt::print("single stores every 20 ms: {}, slowest {:.3f} s, slowest beside a growth {:.3f} s\n",
             single.count.load(), single.overall.load(), single.during_growth.load());
  fmt::print("reads: {}, slowest {:.3f} s, slowest beside a growth {:.3f} s\n", read.count.load(),
             read.overall.load(), read.during_growth.load());
  fmt::print("batches of {}: {}, slowest {:.3f} s, slowest beside a growth {:.3f} s\n", kBatch,
             batch.count.load(), batch.overall.load(), batch.during_growth.load());
  engine::set_log_capture(nullptr);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failed.load() ? 1 : 0;
}

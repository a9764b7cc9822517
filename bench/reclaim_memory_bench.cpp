// The heap one compaction of the state database takes: documents go in through the client's
// state store in the batches a sync pass commits, each is written twice (the second round
// leaves the first as garbage), and then one compaction runs on the database opened alone,
// while a thread samples the allocator's bytes in use. Prints the documents, the peak heap
// above the heap before the compaction, its time, the entries kept and the file sizes.
//
// ZELKON_BENCH_DOCS sets the document count (default 100,000); ZELKON_BENCH_DIR the folder.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "engine/storage_engine.h"
#include "state/state_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zelkon;

std::string doc_path(std::uint64_t i) { return fmt::format("/docs/{:06}.json", i); }

// A sync-record-like document of 300 B to 3 KiB.
std::string document(std::uint64_t i, std::uint64_t version) {
  std::string doc = fmt::format("{{\"doc\": {}, \"version\": {}, \"pad\": \"", i, version);
  doc.resize(300 + (i * 131 + version * 17) % 2700, 'x');
  return doc + "\"}";
}

// Bytes the allocator has handed out, from its arenas and as whole mappings.
std::uint64_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

int main() {
  const std::uint64_t docs = std::getenv("ZELKON_BENCH_DOCS")
                                 ? std::strtoull(std::getenv("ZELKON_BENCH_DOCS"), nullptr, 10)
                                 : 100'000;
  const char* dir_env = std::getenv("ZELKON_BENCH_DIR");
  const fs::path dir = fs::path(dir_env != nullptr ? dir_env : fs::temp_directory_path().c_str()) /
                       fmt::format("zelkon-reclaim-memory-{}", ::getpid());
  fs::create_directories(dir);
  const std::string path = (dir / "state.zelkon").string();
  {
    auto store = state::StateStore::open(path);
    if (!store) {
      fmt::print(stderr, "open failed: {}\n", store.error().text());
      return 1;
    }
    constexpr std::uint64_t kBatch = 1000;
    for (std::uint64_t version = 0; version < 2; ++version) {
      for (std::uint64_t first = 0; first < docs; first += kBatch) {
        std::vector<state::StateStore::Document> batch;
        for (std::uint64_t i = first; i < std::min(docs, first + kBatch); ++i) {
          batch.push_back({doc_path(i), document(i, version)});
        }
        if (auto r = store->store_documents(std::move(batch)); !r) {
          fmt::print(stderr, "store failed: {}\n", r.error().text());
          return 1;
        }
      }
    }
  }
  auto engine = engine::StorageEngine::open(path);
  if (!engine) {
    fmt::print(stderr, "open failed: {}\n", engine.error().display());
    return 1;
  }
  ::malloc_trim(0);
  const std::uint64_t before = heap_in_use();
  std::atomic<std::uint64_t> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      const std::uint64_t now = heap_in_use();
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  auto stats = (*engine)->reclaim_space();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  done.store(true);
  sampler.join();
  if (!stats) {
    fmt::print(stderr, "compaction failed: {}\n", stats.error().display());
    return 1;
  }
  fmt::print(
      "docs={} compaction_heap_peak={:.1f}MiB seconds={:.2f} entries_kept={} "
      "file_before={:.1f}MB file_after={:.1f}MB\n",
      docs, static_cast<double>(peak.load() - before) / (1 << 20), seconds, stats->entries_kept,
      static_cast<double>(stats->file_bytes_before) / 1e6,
      static_cast<double>(stats->file_bytes_after) / 1e6);
  engine->reset();
  fs::remove_all(dir);
  return 0;
}

// Reading a large sync diff answer: our record reader against a DOM parse of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "model/json.h"
#include "model/remote_sync.h"

namespace {

using zelkon::model::RemoteSyncDiffResponse;
using zelkon::model::RemoteSyncFileEntry;

// The generator and the read-back check share this count. Every fifth entry is a modified file and
// the rest are added ones, so the answer holds 80,000 added and 20,000 modified files, and the
// check compares the sum of the two lists.
constexpr int kFileEntries = 100'000;

// Fills 64 digits from four 64-bit draws, 16 digits each, lowest nibble first. The text only has
// the shape of a digest; nothing is hashed.
std::string hex_digest(std::mt19937_64& random) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 64; i += 16) {
    std::uint64_t bits = random();
    for (int k = 0; k < 16; ++k, bits >>= 4) out[i + k] = kDigits[bits & 0xF];
  }
  return out;
}

// A diff as a server sends it for a busy tree: nested project folders, a few content types,
// one chunk hash per 4 MiB, some deletions and links.
std::string make_answer() {
  // With a fixed seed every run measures the same bytes. The draws are shared by all fields in
  // sequence, so adding or moving one changes all the data after it.
  std::mt19937_64 random(20240501);
  static const char* kDirs[] = {"src", "docs", "assets/img", "build/out", "notes/2024", "Photos"};
  static const char* kKinds[][2] = {{".cpp", "text/x-c++"}, {".md", "text/markdown"},
                                    {".png", "image/png"},  {".json", "application/json"},
                                    {".jpg", "image/jpeg"}, {".txt", "text/plain"}};
  RemoteSyncDiffResponse diff;
  diff.root_hash = hex_digest(random);
  for (int i = 0; i < kFileEntries; ++i) {
    const auto& kind = kKinds[random() % 6];
    RemoteSyncFileEntry entry;
    entry.path = "/projects/team-" + std::to_string(i % 37) + "/" + kDirs[random() % 6] +
                 "/module_" + std::to_string(i / 50) + "/file_" + std::to_string(i) + kind[0];
    entry.hash = hex_digest(random);
    entry.size = random() % (12u << 20);
    if (random() % 5 != 0) entry.content_type = kind[1];
    // Shifting by 22 divides by 4 MiB, and the `<=` adds one for the rest: 5 MiB gives 1, so two
    // hashes. An empty file still gets one, and sizes stay below 12 MiB, so three is the most.
    for (std::uint64_t c = 0; c <= entry.size >> 22; ++c)
      entry.chunk_hashes.push_back(hex_digest(random));
    (i % 5 == 4 ? diff.changes.files_modified : diff.changes.files_added)
        .push_back(std::move(entry));
  }
  for (int i = 0; i < 2'000; ++i) {
    diff.changes.files_deleted.push_back({"/projects/old/file_" + std::to_string(i) + ".tmp"});
  }
  for (int i = 0; i < 500; ++i) {
    diff.changes.symlinks_added.push_back({"/projects/links/l" + std::to_string(i),
                                           hex_digest(random),
                                           "../team-1/src/file_" + std::to_string(i) + ".cpp"});
  }
  return zelkon::model::to_json_compact(diff);
}

// The text is built on the first call and kept, so both benchmarks read identical bytes. Each
// calls this before its loop, which keeps the building out of the measured time.
const std::string& answer() {
  static const std::string text = make_answer();
  return text;
}

void BM_FromJsonBytes_RemoteSyncDiffResponse(benchmark::State& state) {
  const std::string& text = answer();
  for (auto _ : state) {
    auto read = zelkon::model::from_json_bytes<RemoteSyncDiffResponse>(text);
    // A read that fails early would look fast, so the result is checked in each iteration;
    // comparing two list sizes costs next to nothing beside the parse.
    if (!read || read->changes.files_added.size() + read->changes.files_modified.size() !=
                     static_cast<std::size_t>(kFileEntries)) {
      state.SkipWithError("the answer did not read back");
      break;
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_FromJsonBytes_RemoteSyncDiffResponse)->Unit(benchmark::kMillisecond);

// Needs no check of its own, as parse() throws on malformed text. The tree is destroyed inside the
// loop, so freeing it is timed too, just as for the record reader.
void BM_NlohmannParse_Dom(benchmark::State& state) {
  const std::string& text = answer();
  for (auto _ : state) {
    auto dom = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(dom);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_NlohmannParse_Dom)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

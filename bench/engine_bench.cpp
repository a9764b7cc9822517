// Compares the storage engine with LMDB, SQLite, RocksDB and LevelDB at equal durability:
// batched bulk load, random point reads, single-entry commits, open after a clean shutdown
// and after a kill, and peak memory. Each workload of each backend runs in a child process
// so that peak memory and caches are its own.
//
// ZELKON_BENCH_N sets the entry count (default 1,000,000); ZELKON_BENCH_DIR the scratch folder;
// ZELKON_BENCH_ONLY the backends to run, by name, separated by commas; ZELKON_BENCH_SIZES the
// value sizes in bytes, separated by commas (default 100,4096).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "kv_backend.h"

namespace zelkon::bench {
namespace {

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Key i is 32 pseudo-random bytes, the same in every process.
std::string key_of(std::uint64_t i) {
  std::uint64_t state = i * 7919 + 1;
  std::string key(32, '\0');
  for (int w = 0; w < 4; ++w) {
    std::uint64_t x = splitmix(state);
    for (int b = 0; b < 8; ++b) key[w * 8 + b] = static_cast<char>(x >> (8 * b));
  }
  return key;
}

std::string value_of(std::uint64_t i, std::size_t size) {
  std::string value(size, '\0');
  std::uint64_t state = i;
  for (std::size_t p = 0; p < size; p += 8) {
    std::uint64_t x = splitmix(state);
    for (std::size_t b = 0; b < 8 && p + b < size; ++b)
      value[p + b] = static_cast<char>(x >> (8 * b));
  }
  return value;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Measure {
  double figure = 0;       // the workload's figure (operations per second, or seconds)
  double peak_mib = 0;     // the child's peak resident memory
  double marked_mib = -1;  // resident memory where the child marked it (mark_resident())
};

// Set in a child by mark_resident(), sent to the parent with the figure.
double marked_resident_mib = -1;

// Records the child's resident memory now (heap and mapped files it touched; the page cache
// of files read with pread is not part of it).
void mark_resident() {
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  statm >> size >> resident;
  marked_resident_mib = resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Runs fn in a child; fn returns its figure. A child that ends without writing it failed.
Measure in_child(const std::function<double()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double figure = -1;
    try {
      figure = fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "benchmark child failed: %s\n", e.what());
    }
    const double sent[2] = {figure, marked_resident_mib};
    if (write(fds[1], sent, sizeof sent) != sizeof sent) _exit(2);
    _exit(0);  // no destructors: a backend left open here is "killed"
  }
  close(fds[1]);
  Measure m;
  double got[2] = {-1, -1};
  if (read(fds[0], got, sizeof got) != sizeof got) got[0] = -1;
  m.figure = got[0];
  m.marked_mib = got[1];
  close(fds[0]);
  int status;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  m.peak_mib = usage.ru_maxrss / 1024.0;
  return m;
}

struct Row {
  std::string workload;
  bool higher_is_better;
  std::map<std::string, Measure> by_backend;
};

enum class Show { kFigure, kPeak, kMarked };

void print(const Row& row, const std::vector<BackendKind>& backends, Show show) {
  const bool memory = show != Show::kFigure;
  std::string line = fmt::format("{:<34}", row.workload);
  double best_peer = 0;
  bool have_peer = false;
  for (const auto& b : backends) {
    const Measure& m = row.by_backend.at(b.name);
    double v = show == Show::kPeak ? m.peak_mib : show == Show::kMarked ? m.marked_mib : m.figure;
    line += fmt::format(" {}={:.4g}", b.name, v);
    if (b.name == "zelkon" || v < 0) continue;
    bool better = memory || !row.higher_is_better ? v < best_peer : v > best_peer;
    if (!have_peer || better) best_peer = v, have_peer = true;
  }
  if (row.by_backend.contains("zelkon") && have_peer && best_peer > 0) {
    const Measure& m = row.by_backend.at("zelkon");
    double v = show == Show::kPeak ? m.peak_mib : show == Show::kMarked ? m.marked_mib : m.figure;
    line += fmt::format("  zelkon/best-peer={:.2f}", v / best_peer);
  }
  std::puts(line.c_str());
  std::fflush(stdout);
}

}  // namespace

std::vector<BackendKind> engine_backends();

}  // namespace zelkon::bench

int main() {
  using namespace zelkon::bench;
  const std::uint64_t n =
      std::getenv("ZELKON_BENCH_N") ? std::stoull(std::getenv("ZELKON_BENCH_N")) : 1'000'000;
  const std::uint64_t batch = 1000, reads = 200'000, single_commits = 500;
  std::filesystem::path root = std::getenv("ZELKON_BENCH_DIR")
                                   ? std::filesystem::path(std::getenv("ZELKON_BENCH_DIR"))
                                   : std::filesystem::temp_directory_path() / "zelkon-engine-bench";

  std::vector<BackendKind> backends = engine_backends();
  for (auto& peer : peer_backends()) backends.push_back(peer);
  // ZELKON_BENCH_ONLY=name[,name...] keeps those backends, for profiling one alone.
  if (const char* only = std::getenv("ZELKON_BENCH_ONLY")) {
    const std::string names = std::string(",") + only + ",";
    std::erase_if(backends, [&](const BackendKind& b) {
      return names.find("," + b.name + ",") == std::string::npos;
    });
  }

  std::vector<std::size_t> sizes{100, 4096};
  if (const char* list = std::getenv("ZELKON_BENCH_SIZES")) {
    sizes.clear();
    std::istringstream in(list);
    for (std::string size; std::getline(in, size, ',');) sizes.push_back(std::stoull(size));
  }

  std::printf("entries=%llu, batches of %llu, 32-byte keys; figures per second unless noted\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(batch));
  for (std::size_t value_size : sizes) {
    Row load{fmt::format("bulk load {}B (entries/s)", value_size), true, {}};
    Row get{fmt::format("random reads {}B (reads/s)", value_size), true, {}};
    Row single{fmt::format("single commits {}B (commits/s)", value_size), true, {}};
    Row clean{fmt::format("open after shutdown {}B (s)", value_size), false, {}};
    Row killed{fmt::format("open after kill {}B (s)", value_size), false, {}};
    for (const auto& b : backends) {
      std::string dir = (root / fmt::format("{}-{}", b.name, value_size)).string();
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      load.by_backend[b.name] = in_child([&] {
        auto db = b.open(dir);
        std::vector<KeyValue> pairs;
        auto start = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < n; i += batch) {
          pairs.clear();
          for (std::uint64_t j = i; j < std::min(n, i + batch); ++j)
            pairs.emplace_back(key_of(j), value_of(j, value_size));
          db->put_batch(pairs);
        }
        double s = seconds_since(start);
        db->close();
        return n / s;
      });
      clean.by_backend[b.name] = in_child([&] {
        auto start = std::chrono::steady_clock::now();
        auto db = b.open(dir);
        std::string v;
        db->get(key_of(0), v);
        double s = seconds_since(start);
        mark_resident();
        db->close();
        return s;
      });
      get.by_backend[b.name] = in_child([&] {
        auto db = b.open(dir);
        std::uint64_t state = 42, found = 0;
        std::string v;
        auto start = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < reads; ++i) found += db->get(key_of(splitmix(state) % n), v);
        double s = seconds_since(start);
        if (found != reads) throw std::runtime_error("a present key was not found");
        db->close();
        return reads / s;
      });
      single.by_backend[b.name] = in_child([&] {
        auto db = b.open(dir);
        auto start = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < single_commits; ++i)
          db->put_batch({{key_of(n + i), value_of(n + i, value_size)}});
        double s = seconds_since(start);
        return single_commits / s;  // left open: the process ends as if killed
      });
      killed.by_backend[b.name] = in_child([&] {
        auto start = std::chrono::steady_clock::now();
        auto db = b.open(dir);
        std::string v;
        if (!db->get(key_of(n + single_commits - 1), v)) throw std::runtime_error("lost a commit");
        double s = seconds_since(start);
        mark_resident();
        db->close();
        return s;
      });
      std::filesystem::remove_all(dir);
    }
    for (const Row* row : {&load, &get, &single, &clean, &killed}) {
      print(*row, backends, Show::kFigure);
    }
    print(Row{fmt::format("peak memory, load {}B (MiB)", value_size), false, load.by_backend},
          backends, Show::kPeak);
    print(Row{fmt::format("memory after open, shutdown {}B (MiB)", value_size), false,
              clean.by_backend},
          backends, Show::kMarked);
    print(
        Row{fmt::format("memory after open, kill {}B (MiB)", value_size), false, killed.by_backend},
        backends, Show::kMarked);
    print(Row{fmt::format("peak memory, open after kill {}B (MiB)", value_size), false,
              killed.by_backend},
          backends, Show::kPeak);
  }
  return 0;
}

// Kills of the client's state store at random moments: a child process stores, overwrites and
// deletes documents through the state store while its space reclaimer compacts the file, and
// is killed with SIGKILL at a random moment; this process then opens the database, compares
// every document with what the child had been told was done, and starts the next child on the
// same file. Prints the kills, the opens among them that rebuilt the index from the log, the
// compactions that finished, the growths of the index block that kills cut short (and how many
// of them gave back the room they had set aside), the largest file seen, and the documents lost
// (an acknowledged store missing or older, or an acknowledged delete undone).
//
// ZELKON_BENCH_KILLS sets the number of kills (default 300); ZELKON_BENCH_DIR the folder;
// ZELKON_BENCH_DOCS the number of document paths (default 2000); ZELKON_BENCH_CHILD_LOG a file
// the children append the engine's log lines to (ms, pid, module, text), to follow what the
// runs a kill cut short got to.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <random>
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

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string doc_path(std::uint64_t i) { return fmt::format("/docs/{:06}.json", i); }

// The document `i` at `version`: 300 B to 3 KiB, its version readable back.
std::string document(std::uint64_t i, std::uint64_t version) {
  std::string doc = fmt::format("{{\"doc\": {}, \"version\": {}, \"pad\": \"", i, version);
  doc.resize(300 + (i * 131 + version * 17) % 2700, 'x');
  return doc + "\"}";
}

std::optional<std::uint64_t> version_of(std::string_view doc) {
  const auto at = doc.find("\"version\": ");
  if (at == std::string_view::npos) return std::nullopt;
  return std::strtoull(std::string(doc.substr(at + 11, 20)).c_str(), nullptr, 10);
}

// What the child tells the parent through a pipe, one line each: "B <i> <v>" before it stores
// version v of document i (v = 0: deletes it), "A" once that returned success.
[[noreturn]] void child(const std::string& path, int out, std::uint64_t docs, std::uint64_t seed,
                        std::uint64_t first_version, std::map<std::uint64_t, std::uint64_t> state) {
  // ZELKON_BENCH_CHILD_LOG names a file the children append the engine's log lines to.
  static int log_fd = -1;
  if (const char* log_path = std::getenv("ZELKON_BENCH_CHILD_LOG")) {
    log_fd = ::open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  engine::set_log_capture([](engine::LogLevel, std::string_view module, std::string_view message) {
    if (log_fd < 0) return;
    const std::string line = fmt::format("{} {} {} {}\n",
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count(),
                                         ::getpid(), module, message);
    (void)!::write(log_fd, line.data(), line.size());
  });
  if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) ::dup2(null, 2);
  auto store = state::StateStore::open(path);
  if (!store) ::_exit(2);
  // Compactions are due early and often, so that kills meet them.
  store->reclaimer().set_limits(512 << 10, 1.3);
  store->reclaimer().set_pacing(1.6, std::chrono::milliseconds(20));
  std::mt19937_64 random(seed);
  std::uint64_t version = first_version;
  for (;;) {
    const std::uint64_t i = random() % docs;
    // Only a document there is deleted: a delete of none is an error of its own.
    const bool remove = state[i] != 0 && random() % 4 == 0;
    const std::uint64_t v = remove ? 0 : ++version;
    const std::string intent = fmt::format("B {} {}\n", i, v);
    if (::write(out, intent.data(), intent.size()) < 0) ::_exit(3);
    bool ok = false;
    if (remove) {
      ok = store->remove(doc_path(i)).has_value();
    } else {
      std::vector<state::StateStore::Document> one;
      one.push_back({doc_path(i), document(i, v)});
      ok = store->store_documents(std::move(one)).has_value();
    }
    if (!ok) ::_exit(4);
    state[i] = v;
    if (::write(out, "A\n", 2) < 0) ::_exit(3);
  }
}

}  // namespace

int main() {
  const std::uint64_t kills = env_or("ZELKON_BENCH_KILLS", 300);
  const std::uint64_t docs = env_or("ZELKON_BENCH_DOCS", 2000);
  const char* dir_env = std::getenv("ZELKON_BENCH_DIR");
  const fs::path dir = fs::path(dir_env != nullptr ? dir_env : fs::temp_directory_path().c_str()) /
                       fmt::format("zelkon-kill-bench-{}", ::getpid());
  fs::create_directories(dir);
  const std::string path = (dir / "state.zelkon").string();

  // The state the children were told: document -> version (0: deleted or never stored).
  std::map<std::uint64_t, std::uint64_t> told;
  std::uint64_t rebuilds = 0, lost = 0, compactions = 0, version_base = 0, largest = 0;
  // The length the last compaction left, as the header records it: a change is a compaction
  // some child finished.
  std::uint64_t compacted_length = 0;
  std::uint64_t acknowledged = 0;
  std::mt19937_64 random(42);
  bool rebuilt = false;
  // Growths of the index block a kill cut short, rolled back by the next open, and those whose
  // room behind the log the roll-back could cut off again.
  std::uint64_t growths_rolled_back = 0, rooms_given_back = 0;
  engine::set_log_capture([&](engine::LogLevel, std::string_view, std::string_view message) {
    if (message.find("Rebuilding KV index") != std::string_view::npos) rebuilt = true;
    if (message.find("did not finish; rolling back") != std::string_view::npos) {
      ++growths_rolled_back;
    }
    if (message.find("Giving back the room") != std::string_view::npos) ++rooms_given_back;
  });
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t kill = 0; kill < kills; ++kill) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
    version_base += 1'000'000;
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      ::close(fds[0]);
      child(path, fds[1], docs, random(), version_base, told);
    }
    ::close(fds[1]);
    // Killed somewhere between 20 ms and 1 s in: early kills meet the open, the first commit
    // after it and the compaction it starts; later ones meet stores and compactions alike.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 980));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status)) {
      fmt::print(stderr, "child {} ended by itself (status {})\n", kill, status);
      return 1;
    }
    // What it said: every acknowledged change holds; the change under way when it was killed
    // may or may not have happened.
    std::string said;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
    ::close(fds[0]);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> pending;
    for (std::size_t at = 0; at < said.size();) {
      const std::size_t end = said.find('\n', at);
      if (end == std::string::npos) break;
      const std::string line = said.substr(at, end - at);
      at = end + 1;
      if (line == "A" && pending) {
        told[pending->first] = pending->second;
        ++acknowledged;
        pending.reset();
      } else if (line.size() > 2 && line[0] == 'B') {
        std::uint64_t i = 0, v = 0;
        std::sscanf(line.c_str(), "B %lu %lu", &i, &v);
        pending = std::pair{i, v};
      }
    }

    rebuilt = false;
    {
      auto store = state::StateStore::open(path);
      if (!store) {
        fmt::print(stderr, "open after kill {} failed: {}\n", kill, store.error().text());
        return 1;
      }
      store->reclaimer().set_limits(std::numeric_limits<std::uint64_t>::max(), 1.0);
      largest = std::max<std::uint64_t>(largest, fs::file_size(path));
      const std::uint64_t compacted = store->engine()->header().compacted_length;
      if (compacted != compacted_length) ++compactions;
      compacted_length = compacted;
      for (std::uint64_t i = 0; i < docs; ++i) {
        const std::uint64_t want = told.contains(i) ? told[i] : 0;
        auto bytes = engine::read_file(*store->engine(), doc_path(i));
        std::optional<std::uint64_t> have;
        if (bytes)
          have = version_of(
              std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        const std::uint64_t got = have.value_or(0);
        if (got == want) continue;
        if (pending && pending->first == i && got == pending->second) {
          told[i] = got;  // the change under way made it
          continue;
        }
        ++lost;
        fmt::print(stderr, "kill {}: document {} reads version {}, expected {}\n", kill, i, got,
                   want);
        told[i] = got;  // counted once
      }
    }
    if (rebuilt) ++rebuilds;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  fmt::print(
      "kills={} rebuilds={} documents_lost={} acknowledged_changes={} compactions_finished={} "
      "growths_rolled_back={} rooms_given_back={} largest_file={:.1f}MB final_file={:.1f}MB "
      "seconds={:.0f}\n",
      kills, rebuilds, lost, acknowledged, compactions, growths_rolled_back, rooms_given_back,
      largest / 1e6, fs::file_size(path) / 1e6, seconds);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return lost == 0 ? 0 : 2;
}

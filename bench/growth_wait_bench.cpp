// How long stores and reads wait behind a growth of the state database's index block: documents
// go in through the client's state store in the batches a sync pass commits, until
// ZELKON_BENCH_DOCS documents (default 100,000) are stored, while one thread stores a single
// document every 20 ms and another reads documents back without pause, as the local API does.
// Half of the documents are then written again, and the single stores and reads go on until a
// compaction the state store's reclaimer ran has ended (the bench asks the engine for one
// when the reclaimer ends none). Prints each growth of the block and each compaction, and how
// long they took, and the slowest single store, read and batch overall and among those that
// overlapped a growth or a compaction; for stores and reads also among those beside a
// compaction that overlapped no batch, which holds tree changes for its own time, and among
// those of a few seconds after the compaction with neither under way. The batch
// that ran a growth itself (a batch grows the block ahead of its entries) counts apart: it did
// not wait behind the growth, it did it.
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
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "engine/growth_steps.h"
#include "engine/log.h"
#include "engine/read_file.h"
#include "engine/reclaim.h"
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

// A stretch of time on one thread: an operation, a growth or a compaction.
struct Span {
  Clock::time_point start, end;
  std::thread::id thread;
  bool overlaps(const Span& other) const { return start < other.end && other.start < end; }
  double seconds() const { return std::chrono::duration<double>(end - start).count(); }
};

// Every operation of a kind, kept by the one thread that runs them and looked at once all
// threads are done.
struct Timed {
  std::vector<Span> spans;

  template <typename F>
  bool time(F&& operation) {
    const auto started = Clock::now();
    const bool ok = operation();
    spans.push_back({started, Clock::now(), std::this_thread::get_id()});
    if (trace_name != nullptr && spans.back().seconds() > 0.1) {
      fmt::print(stderr, "slow {}: {:.3f} s ending at {:.3f} s\n", trace_name,
                 spans.back().seconds(), since_start(spans.back().end));
    }
    return ok;
  }
  // ZELKON_BENCH_TRACE: each operation over 100 ms is printed as it ends, beside the
  // compaction's steps, to tell what a slow one waited for.
  const char* trace_name = nullptr;
  static double since_start(Clock::time_point at) {
    static const Clock::time_point start = Clock::now();
    return std::chrono::duration<double>(at - start).count();
  }

  // The slowest operation overall, and the slowest that overlapped one of `events` run by
  // another thread, or (with `own`) by its own thread.
  double slowest() const {
    double most = 0;
    for (const Span& op : spans) most = std::max(most, op.seconds());
    return most;
  }
  // With `apart`, an operation that overlapped one of those is left out: it may have waited
  // behind that one instead.
  double slowest_beside(const std::vector<Span>& events, bool own = false,
                        const std::vector<Span>* apart = nullptr) const {
    double most = 0;
    for (const Span& op : spans) {
      if (apart != nullptr && overlaps_any(op, *apart)) continue;
      for (const Span& e : events) {
        if (op.overlaps(e) && (e.thread == op.thread) == own) most = std::max(most, op.seconds());
      }
    }
    return most;
  }
  // The slowest operation that overlapped none of `others`.
  double slowest_apart(std::initializer_list<const std::vector<Span>*> others) const {
    double most = 0;
    for (const Span& op : spans) {
      if (std::none_of(others.begin(), others.end(),
                       [&](const std::vector<Span>* o) { return overlaps_any(op, *o); })) {
        most = std::max(most, op.seconds());
      }
    }
    return most;
  }

 private:
  static bool overlaps_any(const Span& op, const std::vector<Span>& events) {
    return std::any_of(events.begin(), events.end(), [&](const Span& e) { return op.overlaps(e); });
  }
};

// The seconds in a message of the form "... {seconds}s{after}...", or none.
std::optional<double> seconds_before(std::string_view message, std::string_view after) {
  const std::size_t at = message.find(after);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = message.rfind(' ', at);
  if (from == std::string_view::npos) return std::nullopt;
  return std::strtod(std::string(message.substr(from + 1, at - from - 1)).c_str(), nullptr);
}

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

  std::mutex events_lock;
  std::vector<Span> growths, compactions;
  std::vector<std::string> growth_what;   // what each growth moved
  std::vector<double> compaction_locked;  // how long each compaction held tree changes
  Clock::time_point growth_started;
  engine::set_log_capture([&](engine::LogLevel, std::string_view, std::string_view message) {
    const auto now = Clock::now();
    std::lock_guard guard(events_lock);
    if (message.starts_with("Online KV expansion: relocating")) {
      growth_started = now;
      growth_what.emplace_back(message.substr(0, message.find(" (")));
    } else if (message.starts_with("Online KV block expansion complete")) {
      growths.push_back({growth_started, now, std::this_thread::get_id()});
    } else if (message.starts_with("Reclaimed space:")) {
      // Said once it ends, with how long it took.
      const double took = seconds_before(message, "s, tree changes waited").value_or(0);
      compactions.push_back(
          {now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(took)),
           now, std::this_thread::get_id()});
      const std::string last(message.substr(message.rfind(' ') + 1));  // "{seconds}s"
      compaction_locked.push_back(std::strtod(last.c_str(), nullptr));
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
  Timed single, read, batch;
  if (std::getenv("ZELKON_BENCH_TRACE") != nullptr) {
    single.trace_name = "store";
    read.trace_name = "read";
    engine::set_reclaim_step_hook_for_testing([](int step) {
      fmt::print(stderr, "compaction step {} at {:.3f} s\n", step,
                 Timed::since_start(Clock::now()));
    });
    engine::set_growth_step_hook_for_testing([](int step) {
      fmt::print(stderr, "growth step {} at {:.3f} s\n", step, Timed::since_start(Clock::now()));
    });
  }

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
  // The rewrites above leave old copies behind, and the state store's reclaimer compacts the
  // file once it has grown enough; a run the growths cut short, or one still under way, would
  // leave no compaction to measure. The single stores and reads go on until one has ended;
  // when the reclaimer is idle with none done, the bench asks the engine for one itself.
  const auto wait_started = Clock::now();
  const auto compacted = [&] {
    std::lock_guard guard(events_lock);
    return !compactions.empty();
  };
  bool asked = false;
  while (!compacted() && !failed.load()) {
    if (Clock::now() - wait_started > std::chrono::minutes(10)) {
      fmt::print(stderr, "no compaction ended within 10 minutes\n");
      failed.store(true);
      break;
    }
    if (!store->reclaimer().wait_idle(std::chrono::milliseconds(100)) || compacted()) continue;
    if (asked) {
      fmt::print(stderr, "the compaction the bench asked for failed\n");
      failed.store(true);
      break;
    }
    asked = true;
    if (auto r = store->engine()->reclaim_space(); !r) {
      fmt::print(stderr, "compaction failed: {}\n", r.error().display());
      failed.store(true);
    }
  }
  const double compaction_wait = std::chrono::duration<double>(Clock::now() - wait_started).count();
  // A while with neither batches nor a compaction, for the waits the single stores and reads
  // meet on their own (each store syncs the file, and reads wait for that).
  if (!failed.load()) std::this_thread::sleep_for(std::chrono::seconds(3));
  done.store(true);
  single_writer.join();
  // The reclaimer counts its run once the compaction has said it ended.
  store->reclaimer().wait_idle(std::chrono::seconds(5));
  reader.join();
  const std::uint64_t compaction_runs = store->reclaimer().runs();
  const std::uint8_t stage = store->engine()->header().kv_block_stage;

  fmt::print(
      "documents={} seconds={:.1f} index stage={} compaction runs={}{}, then {:.1f} s until one "
      "ended\n",
      docs, seconds, stage, compaction_runs, asked ? " and one the bench asked for" : "",
      compaction_wait);
  engine::set_log_capture(nullptr);
  std::lock_guard guard(events_lock);  // a callback may have been under way
  for (std::size_t i = 0; i < growths.size(); ++i) {
    fmt::print("growth: {} in {:.3f} s\n", i < growth_what.size() ? growth_what[i] : "?",
               growths[i].seconds());
  }
  for (std::size_t i = 0; i < compactions.size(); ++i) {
    fmt::print("compaction: {:.3f} s, tree changes held {:.3f} s\n", compactions[i].seconds(),
               compaction_locked[i]);
  }
  auto line = [&](const std::string& what, const Timed& timed, bool alone) {
    fmt::print("{}: {}, slowest {:.3f} s, beside a growth {:.3f} s, beside a compaction {:.3f} s",
               what, timed.spans.size(), timed.slowest(), timed.slowest_beside(growths),
               timed.slowest_beside(compactions));
    // A batch holds tree changes for as long as it takes, compaction or not.
    if (alone) {
      fmt::print(
          ", beside a compaction with no batch under way {:.3f} s, with neither under way nor a "
          "growth {:.3f} s",
          timed.slowest_beside(compactions, false, &batch.spans),
          timed.slowest_apart({&batch.spans, &compactions, &growths}));
    }
    fmt::print("\n");
  };
  line("single stores every 20 ms", single, true);
  line("reads", read, true);
  line(fmt::format("batches of {}", kBatch), batch, false);
  fmt::print("batches of {} that ran a growth themselves: slowest {:.3f} s\n", kBatch,
             batch.slowest_beside(growths, true));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failed.load() ? 1 : 0;
}

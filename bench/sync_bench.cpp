// Sync benchmark: push and pull passes against the stand-in server in this process, beside find
// and curl over the same trees and bytes, and beside the same uploads made without a state store,
// plus the idle CPU of a running headless instance.
//
// Environment: ZELKON_BENCH_FILES (files of the pass with nothing to do, default 100000),
// ZELKON_BENCH_BIG_MIB (size of the one large file, default 1024), ZELKON_BENCH_IDLE_SECONDS
// (default 60), ZELKON_BENCH_NOOP_PASSES (passes with nothing to do, timed one by one; default
// 1; more give a profiler a longer run), ZELKON_BENCH_MEMORY_FILES (files of the first push and
// pull whose memory is measured, default 100000), ZELKON_BENCH_STATE_FILES (files of the
// state file's first push and round of edits, default 20000), ZELKON_BENCH_STATE_BIG_FILES
// (files of its larger first push, default 100000; 0 leaves it out), ZELKON_BENCH_BREAKDOWN=1
// (where the state file's bytes go, at each of its figures), ZELKON_BENCH_PARTS (the parts to
// run, any of "noop", "small", "edit", "memory", "instance-memory", "state-file", "big",
// "burst", "idle" separated by commas; default all),
// ZELKON_BENCH_STAND_IN ("client-disk" keeps the stand-in's folders on the client's file
// system instead of one of their own, see StandInDisk), ZELKON_BENCH_CLIENT (the client binary
// the instances run, by default this build's), ZELKON_BENCH_CHILD_PREFIX (words put before
// each transfer child's command, separated by spaces: a heap profiler such as "heaptrack -o
// /tmp/push"; its figures then include the profiler's own memory).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "engine/log.h"
#include "engine/space_report.h"
#include "fake_remote.h"
#include "logging/log.h"
#include "model/config.h"
#include "model/date_time.h"
#include "model/json.h"
#include "remote/http_client.h"
#include "remote/jwt_cache.h"
#include "remote/remote_client.h"
#include "remote/remote_lookup.h"
#include "remote/remote_upload.h"
#include "sqlite_documents.h"
#include "stand_in_disk.h"
#include "state/space_reclaimer.h"
#include "state/state_store.h"
#include "state/sync_records.h"
#include "sync/pass_memory.h"
#include "sync/pull_pass.h"
#include "sync/push_pass.h"
#include "sync_bench_util.h"

namespace zelkon::bench {
namespace {

constexpr std::string_view kApiKey = "bench-key";
constexpr int kSmallFiles = 10'000;
constexpr int kBigFolderFiles = 10'000;
constexpr int kEditedFiles = 1'000;
// Rounds of the edit bench, of which the median counts.
constexpr int kEditRounds = 5;
constexpr double kGoalNoopRatio = 2.0;
constexpr double kGoalTransferRatio = 0.8;
constexpr double kGoalPeakMiB = 64;
constexpr std::string_view kChildFlag = "--transfer-child";

model::RemoteConnection connection_for(const std::string& url) {
  model::RemoteConnection c;
  c.id = "0b7e7a52-4a0e-4c61-9a53-2f0c8f8e0001";
  c.name = "stand-in";
  c.url = url;
  c.api_key = std::string(kApiKey);
  c.created_at = c.updated_at = model::DateTime::now();
  return c;
}

model::SyncRelationship relationship_for(const std::string& remote_path, const fs::path& local) {
  model::SyncRelationship r;
  r.id = "5d1c9a3e-8f4b-4e2a-b6c1-7a9e0d2f0002";
  r.name = "bench";
  r.remote_connection_id = connection_for("").id;
  r.remote_path = remote_path;
  r.local_path = local.string();
  r.created_at = r.updated_at = model::DateTime::now();
  return r;
}

// One pass's state: a fresh database in `db`, its own client and token cache.
struct PassKit {
  std::optional<state::StateStore> store;
  std::shared_ptr<remote::HttpClient> http;
  remote::JwtCache jwt_cache;
  remote::CancelToken cancel;

  explicit PassKit(const fs::path& db) {
    auto opened = state::StateStore::open(db.string());
    if (!opened) throw std::runtime_error("state store: " + opened.error().text());
    store.emplace(std::move(*opened));
    auto created = remote::HttpClient::create({.timeout = remote::kSharedClientTimeout});
    if (!created) throw std::runtime_error("http client: " + created.error());
    http = *created;
  }

  std::expected<sync::PushStats, ApiError> push(const std::string& url,
                                                const model::SyncRelationship& r) {
    return sync::push_pass(*store, connection_for(url), r, http, jwt_cache, cancel);
  }
  std::expected<sync::PullStats, ApiError> pull(const std::string& url,
                                                const model::SyncRelationship& r) {
    return sync::pull_pass(*store, connection_for(url), r, http, jwt_cache, cancel);
  }
};

std::unique_ptr<fake_remote::FakeRemote> start_server(const fs::path& root) {
  auto started = fake_remote::FakeRemote::start({.root = root, .api_key = std::string(kApiKey)});
  if (!started) throw std::runtime_error("stand-in server: " + started.error());
  return std::move(*started);
}

// `count` small files, a thousand to a folder.
void write_tree(const fs::path& root, int count) {
  for (int i = 0; i < count; ++i) {
    const fs::path dir = root / fmt::format("d{:03}", i / 1000);
    if (i % 1000 == 0) fs::create_directories(dir);
    std::ofstream(dir / fmt::format("f{:06}.txt", i), std::ios::binary)
        << fmt::format("small file number {}\n", i);
  }
}

// A file of `mib` MiB of bytes that do not compress.
void write_big_file(const fs::path& path, int mib) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> chunk((1 << 20) / sizeof(std::uint64_t));
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int m = 0; m < mib; ++m) {
    for (auto& word : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    out.write(reinterpret_cast<const char*>(chunk.data()),
              static_cast<std::streamsize>(chunk.size() * sizeof(std::uint64_t)));
  }
}

// The database's size over its file records, after a push that stored them.
std::string bytes_per_record(const fs::path& db, std::uint64_t records) {
  std::error_code error;
  const auto size = fs::file_size(db, error);
  if (error || records == 0) return "state database size unknown";
  return fmt::format("state database {:.1f} MiB, {:.0f} bytes per file record",
                     static_cast<double>(size) / (1024 * 1024),
                     static_cast<double>(size) / static_cast<double>(records));
}

std::string failures(std::uint64_t failed, const std::vector<std::string>& errors) {
  if (failed == 0) return {};
  return fmt::format(" ({} failed, first: {})", failed, errors.empty() ? "?" : errors.front());
}

// The uploads a push makes, one per file through the same HTTP client, below `remote_folder`,
// with nothing read or stored around them: what a push would cost if its state were free.
std::optional<double> bare_uploads_seconds(const PassKit& kit, const std::string& url,
                                           const fs::path& local, const std::string& remote_folder,
                                           std::vector<fs::path> files = {}) {
  const auto connection = connection_for(url);
  const remote::RemoteClient client(connection, kit.http, kit.jwt_cache.get(connection.id));
  if (files.empty()) {
    for (const auto& entry : fs::recursive_directory_iterator(local))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  const remote::TransferLimits limits{sync::PushOptions{}.connect_timeout,
                                      sync::PushOptions{}.stall_limit};
  const std::optional<std::string> content_type("text/plain");
  const auto start = Clock::now();
  for (const fs::path& file : files) {
    const std::string remote = remote_folder + "/" + file.lexically_relative(local).string();
    if (auto sent = remote::upload_file(client, remote, file, content_type, limits, &kit.cancel);
        !sent) {
      fmt::print(stderr, "bare upload of {} failed: {}\n", remote, sent.error().text());
      return std::nullopt;
    }
  }
  return seconds_since(start);
}

std::optional<double> curl_seconds(const std::string& arguments, const fs::path& to = "/dev/null");

// The root the server holds now, as its diff answer names it; learnt from a full diff.
std::optional<std::string> server_root_hash(const std::string& url) {
  auto answer = run_command(fmt::format(
      "curl -sS --fail --noproxy '*' -X POST -H 'Authorization: Bearer {}' -H 'Content-Type: "
      "application/json' -d '{{\"since_root_hash\":null}}' '{}/sync/diff'",
      kApiKey, url));
  constexpr std::string_view kKey = "\"root_hash\":\"";
  const auto at = answer ? answer->find(kKey) : std::string::npos;
  if (at == std::string::npos) {
    fmt::print(stderr, "no root hash in the server's diff answer\n");
    return std::nullopt;
  }
  const auto from = at + kKey.size();
  return answer->substr(from, answer->find('"', from) - from);
}

// One diff request as a pull sends it, since `root` (none: since nothing).
std::optional<double> diff_seconds(const std::string& url, const std::optional<std::string>& root) {
  return curl_seconds(
      fmt::format("-X POST -H 'Content-Type: application/json' -d '{{\"since_root_hash\":{}}}' "
                  "'{}/sync/diff'",
                  root ? fmt::format("\"{}\"", *root) : std::string("null"), url));
}

// 1. A pass with nothing to do right after a first push, as a client runs it (a pull, whose
// diff lists every file the push sent, then a push), beside find over the same tree and the
// same diff request alone; then more such passes, whose diff is empty.
bool bench_noop_push(const Scratch& scratch, int files, int passes) {
  const fs::path local = scratch.root() / "noop-local";
  fs::create_directories(local);
  write_tree(local, files);
  auto server = start_server(scratch.remote("noop-remote"));
  const fs::path db = scratch.root() / "noop.zelkon";
  PassKit kit(db);
  const auto relationship = relationship_for("/noop", local);

  // A client's first pass pulls first: from an empty remote, it only stores the checkpoint.
  if (auto pulled = kit.pull(server->base_url(), relationship); !pulled) {
    fmt::print(stderr, "first pull failed: {}\n", pulled.error().text());
    return false;
  }
  auto start = Clock::now();
  auto first = kit.push(server->base_url(), relationship);
  const double first_s = seconds_since(start);
  if (!first) {
    fmt::print(stderr, "first push failed: {}\n", first.error().text());
    return false;
  }
  fmt::print("push of {} new files (to fill the remote): {:.2f} s, {:.0f} files/s; {}{}\n", files,
             first_s, static_cast<double>(first->files_pushed) / first_s,
             bytes_per_record(db, first->files_pushed),
             failures(first->files_failed, first->errors));
  auto checkpoint = state::get_sync_checkpoint(*kit.store, relationship.id);
  if (!checkpoint || !*checkpoint) {
    fmt::print(stderr, "no checkpoint after the first pull\n");
    return false;
  }
  const std::string since_first = (*checkpoint)->remote_root_hash;
  const auto root = server_root_hash(server->base_url());
  if (!root) return false;

  // Each pass times its pull and its push; find and the pass's diff request alone run beside
  // each, alternating with it. Of the later passes each side's fastest run counts: the others
  // only add the noise of the shared machine.
  struct Run {
    double pull_s = 0, push_s = 0, find_s = 0, diff_s = 0;
    std::uint64_t pulled = 0, pushed = 0, skipped = 0;
    std::size_t requests = 0;
    double pass_s() const { return pull_s + push_s; }
    double reference_s() const { return find_s + diff_s; }
  };
  std::optional<Run> after_push, fastest;
  std::string found;
  for (int pass = 0; pass <= passes; ++pass) {
    Run run;
    server->clear_requests();
    // One pass timed into `seconds`; its failure is said here.
    const auto timed = [&](const char* what, auto pass, double& seconds) {
      const auto began = Clock::now();
      auto stats = pass(server->base_url(), relationship);
      seconds = seconds_since(began);
      if (!stats)
        fmt::print(stderr, "{} with nothing to do failed: {}\n", what, stats.error().text());
      return stats;
    };
    auto pulled = timed(
        "pull", [&](auto&&... a) { return kit.pull(a...); }, run.pull_s);
    if (!pulled) return false;
    auto pushed = timed(
        "push", [&](auto&&... a) { return kit.push(a...); }, run.push_s);
    if (!pushed) return false;
    run.pulled = pulled->files_pulled + pulled->files_deleted + pulled->files_failed;
    run.pushed = pushed->files_pushed + pushed->files_deleted + pushed->files_failed;
    run.skipped = pushed->files_skipped;
    run.requests = server->requests().size();
    start = Clock::now();
    auto listed =
        run_command(fmt::format("find '{}' -type f -printf '%s %T@\\n' | wc -l", local.string()));
    run.find_s = seconds_since(start);
    if (!listed) return false;
    found = *listed;
    const auto d = diff_seconds(server->base_url(), pass == 0 ? since_first : *root);
    if (!d) return false;
    run.diff_s = *d;
    if (pass == 0) {
      after_push = run;
    } else if (!fastest) {
      fastest = run;
    } else {
      fastest->pull_s = std::min(fastest->pull_s, run.pull_s);
      fastest->push_s = std::min(fastest->push_s, run.push_s);
      fastest->find_s = std::min(fastest->find_s, run.find_s);
      fastest->diff_s = std::min(fastest->diff_s, run.diff_s);
    }
  }
  const auto show = [&](const char* what, const Run& run, const char* diff) {
    fmt::print(
        "{} over {} files: {:.3f} s (pull {:.3f} s, push {:.3f} s; {} moved, {} skipped, {} "
        "requests); find -printf over the same tree: {:.3f} s ({} lines); {}: {:.3f} s; ratio "
        "{:.2f} to find and the diff request (goal: within {:.0f}x), {:.2f} to find alone\n",
        what, files, run.pass_s(), run.pull_s, run.push_s, run.pulled + run.pushed, run.skipped,
        run.requests, run.find_s, std::stol(found), diff, run.diff_s,
        run.pass_s() / run.reference_s(), kGoalNoopRatio, run.pass_s() / run.find_s);
  };
  show("pass with nothing to do right after the first push (a pull, then a push)", *after_push,
       "the same diff request alone (it lists every file pushed)");
  if (fastest)
    show(fmt::format("later passes with nothing to do, fastest of {}", passes).c_str(), *fastest,
         "one diff request since the server's root");
  server->stop();
  return true;
}

// 2. Initial push and pull of many small files.
bool bench_small_files(const Scratch& scratch) {
  const fs::path local = scratch.root() / "small-local";
  const fs::path pulled = scratch.root() / "small-pulled";
  fs::create_directories(local);
  fs::create_directories(pulled);
  write_tree(local, kSmallFiles);
  auto server = start_server(scratch.remote("small-remote"));

  PassKit push_kit(scratch.root() / "small-push.zelkon");
  // First, into a folder of its own, so that neither side finds a warmer server than the other
  // did: the push after it starts into an empty remote folder too.
  const auto bare_s = bare_uploads_seconds(push_kit, server->base_url(), local, "/small-bare");
  if (!bare_s) return false;
  auto start = Clock::now();
  auto pushed = push_kit.push(server->base_url(), relationship_for("/small", local));
  const double push_s = seconds_since(start);
  if (!pushed) {
    fmt::print(stderr, "small-file push failed: {}\n", pushed.error().text());
    return false;
  }
  fmt::print("initial push of {} small files: {:.2f} s, {:.0f} files/s; {}{}\n", kSmallFiles,
             push_s, static_cast<double>(pushed->files_pushed) / push_s,
             bytes_per_record(scratch.root() / "small-push.zelkon", pushed->files_pushed),
             failures(pushed->files_failed, pushed->errors));
  const double push_rate = static_cast<double>(pushed->files_pushed) / push_s;
  const double bare_rate = static_cast<double>(kSmallFiles) / *bare_s;
  fmt::print(
      "the same {} uploads through the same HTTP client, no state store: {:.2f} s, {:.0f} "
      "files/s; the push runs at {:.2f}x that rate (goal: {:.1f}x or more)\n",
      kSmallFiles, *bare_s, bare_rate, push_rate / bare_rate, kGoalTransferRatio);
  server->clear_requests();

  PassKit pull_kit(scratch.root() / "small-pull.zelkon");
  start = Clock::now();
  auto got = pull_kit.pull(server->base_url(), relationship_for("/small", pulled));
  const double pull_s = seconds_since(start);
  if (!got) {
    fmt::print(stderr, "small-file pull failed: {}\n", got.error().text());
    return false;
  }
  fmt::print("initial pull of {} small files: {:.2f} s, {:.0f} files/s{}\n", kSmallFiles, pull_s,
             static_cast<double>(got->files_pulled) / pull_s,
             failures(got->files_failed, got->errors));
  server->stop();
  return true;
}

// What a transfer child reports on its last line.
struct ChildFigures {
  double seconds = 0;
  long hwm_kib = 0;
  long rss_before_kib = 0;
  std::uint64_t bytes = 0;
  long rss_after_kib = 0;
  // The heap and other private memory (RssAnon), apart from the pages of files mapped into the
  // process (RssFile: the state database's map, which the kernel can drop at will): the
  // highest seen while the pass ran (sampled), before and after it.
  long anon_peak_kib = 0;
  long anon_before_kib = 0;
  long anon_after_kib = 0;
  long file_after_kib = 0;
  // The state database's size on disk after the pass.
  std::uint64_t database_bytes = 0;
  // A compaction the pass put off runs after it: the private memory's peak while it ran and
  // what was held once it had ended (both as the pass's figures when none ran), its time,
  // and the database's size after it.
  long anon_compaction_peak_kib = 0;
  long anon_settled_kib = 0;
  // The resident pages' peak while the compaction ran (VmHWM, reset as the pass ended).
  long rss_compaction_peak_kib = 0;
  double compaction_seconds = 0;
  std::uint64_t settled_database_bytes = 0;
};

// Runs one pass in a child process of this executable, so that its peak resident memory is
// the pass's own and not the server's (which keeps whole uploads in memory).
std::optional<ChildFigures> run_transfer_child(const std::string& mode, const std::string& url,
                                               const fs::path& local, const fs::path& db) {
  std::vector<std::string> command;
  if (const char* prefix = std::getenv("ZELKON_BENCH_CHILD_PREFIX")) {
    std::istringstream words(prefix);
    for (std::string word; words >> word;) command.push_back(word);
  }
  // A prefix runs another program first, whose own /proc/self/exe is not this one.
  command.push_back(fs::read_symlink("/proc/self/exe").string());
  for (const std::string& arg : {std::string(kChildFlag), mode, url, local.string(), db.string()})
    command.push_back(arg);
  Child child(std::move(command));
  const int status = child.wait();
  const std::string out = child.output();
  const auto at = out.rfind("RESULT ");
  ChildFigures f;
  if (status != 0 || at == std::string::npos ||
      std::sscanf(out.c_str() + at,
                  "RESULT %lf %ld %ld %lu %ld %ld %ld %ld %ld %lu %ld %ld %lf %lu %ld", &f.seconds,
                  &f.hwm_kib, &f.rss_before_kib, &f.bytes, &f.rss_after_kib, &f.anon_peak_kib,
                  &f.anon_before_kib, &f.anon_after_kib, &f.file_after_kib, &f.database_bytes,
                  &f.anon_compaction_peak_kib, &f.anon_settled_kib, &f.compaction_seconds,
                  &f.settled_database_bytes, &f.rss_compaction_peak_kib) != 15) {
    fmt::print(stderr, "{} child failed (status {}):\n{}\n", mode, status, out);
    return std::nullopt;
  }
  return f;
}

// curl's time for a transfer of `bytes`, in seconds.
// `to`: where curl writes what it receives. A file there is synced to the disk within the time,
// as a pull makes what it writes durable before it counts as done.
std::optional<double> curl_seconds(const std::string& arguments, const fs::path& to) {
  auto out =
      run_command(fmt::format("curl -sS --fail --noproxy '*' -o '{}' -w '%{{time_total}}' "
                              "-H 'Authorization: Bearer {}' {}",
                              to.string(), kApiKey, arguments));
  if (!out) return std::nullopt;
  double seconds = std::stod(*out);
  if (to != "/dev/null") {
    const auto start = Clock::now();
    const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!synced) {
      fmt::print(stderr, "the sync of curl's {} failed\n", to.string());
      return std::nullopt;
    }
    seconds += seconds_since(start);
  }
  return seconds;
}

// 2b. A thousand files edited in a folder of ten thousand: the push beside the same uploads
// made without the pass around them.
bool bench_edit_in_big_folder(const Scratch& scratch) {
  const fs::path local = scratch.root() / "edit-local";
  const fs::path dir = local / "big";
  fs::create_directories(dir);
  for (int i = 0; i < kBigFolderFiles; ++i)
    std::ofstream(dir / fmt::format("f{:06}.txt", i), std::ios::binary)
        << fmt::format("small file number {}\n", i);
  auto server = start_server(scratch.remote("edit-remote"));
  PassKit kit(scratch.root() / "edit.zelkon");
  const auto relationship = relationship_for("/edit", local);
  auto first = kit.push(server->base_url(), relationship);
  if (!first || first->files_pushed != static_cast<std::uint64_t>(kBigFolderFiles)) {
    fmt::print(stderr, "edit bench: the first push failed{}\n",
               first ? failures(first->files_failed, first->errors) : first.error().text());
    return false;
  }
  // The check's share: one listing of the folder, as the push reads it before its first upload
  // (the stand-in keeps the folder's names from here while it is unchanged, as from any page).
  const auto connection = connection_for(server->base_url());
  const remote::RemoteClient client(connection, kit.http, kit.jwt_cache.get(connection.id));
  const auto listing_start = Clock::now();
  auto listed = remote::list_remote_folder(client, "/edit/big", &kit.cancel);
  const double listing_s = seconds_since(listing_start);
  if (!listed || listed->size() != static_cast<std::size_t>(kBigFolderFiles)) {
    fmt::print(stderr, "edit bench: the listing failed{}\n", listed ? "" : listed.error().text());
    return false;
  }

  // The same uploads alone replace files in two other folders that the same first push made,
  // so that the server writes into folders of the same history as the push's. Each round edits
  // the same files again and times the push between a run of the uploads alone before it and
  // one after it, and compares the push with the mean of the two; the median of the rounds
  // counts. The same uploads made within one run at times differed by a third, a drift of the
  // shared machine that a single round counted for or against the push.
  for (const char* when : {"before", "after"}) {
    PassKit bare_kit(scratch.root() / fmt::format("edit-bare-{}.zelkon", when));
    auto made = bare_kit.push(server->base_url(),
                              relationship_for(fmt::format("/edit-bare-{}", when), local));
    if (!made || made->files_pushed != static_cast<std::uint64_t>(kBigFolderFiles)) {
      fmt::print(stderr, "edit bench: the push of the folder for the uploads alone failed{}\n",
                 made ? failures(made->files_failed, made->errors) : made.error().text());
      return false;
    }
  }
  std::vector<double> push_runs, bare_runs, ratios;
  std::size_t listings = 0, requests = 0;
  std::vector<fs::path> edited;
  for (int round = 0; round < kEditRounds; ++round) {
    edited.clear();
    for (int i = 0; i < kBigFolderFiles; i += kBigFolderFiles / kEditedFiles) {
      const fs::path file = dir / fmt::format("f{:06}.txt", i);
      std::ofstream(file, std::ios::binary)
          << fmt::format("file number {}, edited in round {}\n", i, round);
      fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
      edited.push_back(file);
    }
    // Each timed run starts with nothing of the run before it left to write: a sync of the
    // state file during the push makes the disk write out all that waits, and so made the push
    // pay for the stand-in's writes of the uploads alone before it.
    ::sync();
    const auto bare_before_s =
        bare_uploads_seconds(kit, server->base_url(), local, "/edit-bare-before", edited);
    if (!bare_before_s) return false;
    server->clear_requests();
    ::sync();
    const auto start = Clock::now();
    auto pushed = kit.push(server->base_url(), relationship);
    const double push_s = seconds_since(start);
    if (!pushed || pushed->files_pushed != edited.size()) {
      fmt::print(stderr, "edit bench: push failed{}\n",
                 pushed ? failures(pushed->files_failed, pushed->errors) : pushed.error().text());
      return false;
    }
    requests = listings = 0;
    for (const auto& r : server->requests()) {
      requests += 1;
      if (r.method == "GET") ++listings;  // the push downloads nothing: these are listing pages
    }
    ::sync();
    const auto bare_after_s =
        bare_uploads_seconds(kit, server->base_url(), local, "/edit-bare-after", edited);
    if (!bare_after_s) return false;
    push_runs.push_back(push_s);
    bare_runs.push_back((*bare_before_s + *bare_after_s) / 2);
    ratios.push_back(bare_runs.back() / push_s);  // the same files: the ratio of the rates
  }
  const auto list_of = [](const std::vector<double>& runs) {
    std::string text;
    for (double run : runs) text += fmt::format("{}{:.2f}", text.empty() ? "" : ", ", run);
    return text;
  };
  const double push_s = median(push_runs);
  const double bare_s = median(bare_runs);
  fmt::print(
      "push of {} files edited in a folder of {}: {:.2f} s, {:.0f} files/s, {} requests ({} "
      "listing pages); the same uploads alone: {:.2f} s, {:.0f} files/s (medians of {} rounds; "
      "pushes {} s, uploads alone {} s, each the mean of a run before the push and one after "
      "it); ratio {:.2f} (goal: {:.1f}x or more; the median of the rounds' {}); one listing of "
      "the folder alone: {:.3f} s\n",
      edited.size(), kBigFolderFiles, push_s, static_cast<double>(edited.size()) / push_s, requests,
      listings, bare_s, static_cast<double>(edited.size()) / bare_s, kEditRounds,
      list_of(push_runs), list_of(bare_runs), median(ratios), kGoalTransferRatio, list_of(ratios),
      listing_s);
  server->stop();
  return true;
}

// 2c. The memory of a first push and a first pull of many small files, each in a child process
// of its own: the peak above the resident size before the pass, and what is held after it.
bool bench_memory(const Scratch& scratch, int files) {
  const fs::path local = scratch.root() / "many-local";
  const fs::path pulled = scratch.root() / "many-pulled";
  fs::create_directories(local);
  fs::create_directories(pulled);
  write_tree(local, files);
  auto server = start_server(scratch.remote("many-remote"));
  auto show = [&](const char* what, const ChildFigures& f) {
    fmt::print(
        "{} of {} files: {:.2f} s, {:.0f} files/s; resident {:.1f} MiB before, peak {:.1f} MiB "
        "({:.1f} MiB above; goal: under {:.0f} MiB), {:.1f} MiB after the pass; of which "
        "private (heap): {:.1f} MiB before, peak {:.1f} MiB ({:.1f} MiB above), {:.1f} MiB after, "
        "and mapped file pages after: {:.1f} MiB; state database {:.1f} MiB ({:.0f} bytes per "
        "file); the compaction put off until the pass's end: {:.2f} s, private peak {:.1f} MiB "
        "above before ({:.1f} MiB), resident peak {:.1f} MiB above before, {:.1f} MiB above "
        "before once it ended, state database {:.1f} MiB\n",
        what, files, f.seconds, files / f.seconds, f.rss_before_kib / 1024.0, f.hwm_kib / 1024.0,
        (f.hwm_kib - f.rss_before_kib) / 1024.0, kGoalPeakMiB, f.rss_after_kib / 1024.0,
        f.anon_before_kib / 1024.0, f.anon_peak_kib / 1024.0,
        (f.anon_peak_kib - f.anon_before_kib) / 1024.0, f.anon_after_kib / 1024.0,
        f.file_after_kib / 1024.0, f.database_bytes / 1048576.0,
        static_cast<double>(f.database_bytes) / files, f.compaction_seconds,
        (f.anon_compaction_peak_kib - f.anon_before_kib) / 1024.0,
        f.anon_compaction_peak_kib / 1024.0,
        (f.rss_compaction_peak_kib - f.rss_before_kib) / 1024.0,
        (f.anon_settled_kib - f.anon_before_kib) / 1024.0, f.settled_database_bytes / 1048576.0);
  };
  auto push = run_transfer_child("push-many", server->base_url(), local,
                                 scratch.root() / "many-push.zelkon");
  if (!push) return false;
  show("first push", *push);
  server->clear_requests();
  auto pull = run_transfer_child("pull-many", server->base_url(), pulled,
                                 scratch.root() / "many-pull.zelkon");
  if (!pull) return false;
  show("first pull", *pull);
  server->stop();
  return true;
}

// 3. One large file each way, beside curl, with the pass's peak memory.
bool bench_big_file(const Scratch& scratch, int mib) {
  const fs::path local = scratch.root() / "big-local";
  const fs::path pulled = scratch.root() / "big-pulled";
  fs::create_directories(local);
  fs::create_directories(pulled);
  write_big_file(local / "big.bin", mib);
  const double bytes = static_cast<double>(mib) * 1024 * 1024;
  auto server = start_server(scratch.remote("big-remote"));
  auto rate = [&](double s) { return bytes / s / (1024 * 1024); };
  auto memory = [](const ChildFigures& f) {
    return fmt::format(
        "peak resident {:.1f} MiB, {:.1f} MiB before the pass (goal: under {:.0f} MiB)",
        f.hwm_kib / 1024.0, f.rss_before_kib / 1024.0, kGoalPeakMiB);
  };

  auto push =
      run_transfer_child("push", server->base_url(), local, scratch.root() / "big-push.zelkon");
  server->clear_requests();
  if (!push) return false;
  auto curl_up = curl_seconds(fmt::format("-T '{}' '{}/files/curl-up/big.bin'",
                                          (local / "big.bin").string(), server->base_url()));
  server->clear_requests();
  if (!curl_up) return false;
  fmt::print(
      "push of one {} MiB file: {:.2f} s, {:.1f} MiB/s; curl PUT of the same bytes: {:.2f} s, "
      "{:.1f} MiB/s; ratio {:.2f} (goal: at least {:.1f}); {}\n",
      mib, push->seconds, rate(push->seconds), *curl_up, rate(*curl_up), *curl_up / push->seconds,
      kGoalTransferRatio, memory(*push));
  std::error_code ignored;
  fs::remove_all(server->root() / "curl-up", ignored);

  auto pull =
      run_transfer_child("pull", server->base_url(), pulled, scratch.root() / "big-pull.zelkon");
  if (!pull) return false;
  // Written beside the pulled file, on the same disk.
  auto curl_down = curl_seconds(fmt::format("'{}/files/big/big.bin'", server->base_url()),
                                scratch.root() / "curl-down.bin");
  if (!curl_down) return false;
  fmt::print(
      "pull of one {} MiB file: {:.2f} s, {:.1f} MiB/s; curl GET of the same bytes into a "
      "synced file: {:.2f} s, {:.1f} MiB/s; ratio {:.2f} (goal: at least {:.1f}); {}\n",
      mib, pull->seconds, rate(pull->seconds), *curl_down, rate(*curl_down),
      *curl_down / pull->seconds, kGoalTransferRatio, memory(*pull));
  const bool same =
      fs::file_size(pulled / "big.bin", ignored) == static_cast<std::uintmax_t>(bytes);
  if (!same) fmt::print(stderr, "the pulled file has the wrong size\n");
  server->stop();
  return same;
}

// The client the instances run: this build's, or ZELKON_BENCH_CLIENT's (another build of it,
// for figures side by side).
std::string client_binary() {
  const char* other = std::getenv("ZELKON_BENCH_CLIENT");
  return other != nullptr && *other != '\0' ? other : ZELKON_CLIENT_BINARY;
}

// A headless instance of the client with one relationship of `local` to `remote_path` on the
// server, in folders of its own below the scratch folder; none when it did not start.
std::unique_ptr<Child> start_instance(const Scratch& scratch, const std::string& url,
                                      const std::string& remote_path, const fs::path& local,
                                      const std::string& tag) {
  for (const char* dir : {"home", "xdg-config", "xdg-data"})
    fs::create_directories(scratch.root() / tag / dir);
  const fs::path config_path = scratch.root() / tag / "config.yaml";
  auto store = config::ConfigStore::load(config_path);
  if (!store) {
    fmt::print(stderr, "config: {}\n", store.error().text());
    return nullptr;
  }
  model::ClientConfig config;
  config.connections.push_back(connection_for(url));
  config.relationships.push_back(relationship_for(remote_path, local));
  if (auto saved = (*store)->save(config); !saved) {
    fmt::print(stderr, "config: {}\n", saved.error().text());
    return nullptr;
  }
  auto instance = std::make_unique<Child>(
      std::vector<std::string>{client_binary(), "start", "--headless", "--port", "0", "--config",
                               config_path.string(), "--database",
                               (scratch.root() / tag / "state.zelkon").string()},
      std::vector<std::string>{"HOME=" + (scratch.root() / tag / "home").string(),
                               "XDG_CONFIG_HOME=" + (scratch.root() / tag / "xdg-config").string(),
                               "XDG_DATA_HOME=" + (scratch.root() / tag / "xdg-data").string()});
  if (!instance->wait_for_output("listening on ", std::chrono::seconds(20))) {
    fmt::print(stderr, "the instance did not start:\n{}\n", instance->output());
    return nullptr;
  }
  return instance;
}

// 4. CPU used by a headless instance with one relationship while nothing changes.
bool bench_idle(const Scratch& scratch, int idle_seconds) {
  const fs::path local = scratch.root() / "idle-local";
  fs::create_directories(local);
  write_tree(local, 100);
  auto server = start_server(scratch.remote("idle-remote"));
  auto started = start_instance(scratch, server->base_url(), "/idle", local, "idle");
  if (!started) return false;
  Child& instance = *started;
  // The initial replication uploads the folder; idle time starts once it is done and the CPU
  // use has settled.
  const fs::path uploaded = server->root() / "idle" / "d000" / "f000099.txt";
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!fs::exists(uploaded) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!fs::exists(uploaded)) {
    fmt::print(stderr, "the initial replication did not finish:\n{}\n", instance.output());
    return false;
  }
  for (double last = cpu_ms(instance.pid()); Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = cpu_ms(instance.pid());
    if (now - last < 1) break;
    last = now;
  }

  server->clear_requests();
  const double before = cpu_ms(instance.pid());
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double used = cpu_ms(instance.pid()) - before;
  std::map<std::string, int> by_route;
  // File transfers are counted together: one line per file would bury the figure.
  for (const auto& r : server->requests())
    ++by_route[r.method + " " + (r.path.starts_with("/files/") ? "/files/..." : r.path)];
  std::string routes;
  for (const auto& [route, count] : by_route) routes += fmt::format(" {} x{};", route, count);
  fmt::print(
      "CPU used by an idle headless instance with one relationship of 100 files over {} s "
      "(sync interval {} s): {:.0f} ms, {:.3f}% of one core (goal: near zero); requests to the "
      "server meanwhile:{}\n",
      idle_seconds, model::ClientSettings{}.sync_interval_seconds, used,
      used / (idle_seconds * 10.0), routes.empty() ? " none" : routes);
  server->stop();
  return true;
}

// 5. Remote files created in bursts and local files created at once, with an instance
// running: how many passes they cause, and the CPU the instance spends on them.
bool bench_bursts(const Scratch& scratch) {
  constexpr int kRemoteFiles = 2'000, kBurst = 100, kLocalFiles = 5'000;
  const fs::path local = scratch.root() / "burst-local";
  fs::create_directories(local);
  auto server = start_server(scratch.remote("burst-remote"));
  auto started = start_instance(scratch, server->base_url(), "/burst", local, "burst");
  if (!started) return false;
  Child& instance = *started;
  auto count = [&](std::string_view method, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += r.method == method && r.path.starts_with(prefix);
    return n;
  };
  // Settled: no request for a second, within a limit.
  auto settle = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    std::size_t last = server->requests().size();
    auto quiet_since = Clock::now();
    while (Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::size_t now = server->requests().size();
      if (now != last) {
        last = now;
        quiet_since = Clock::now();
      } else if (done() && Clock::now() - quiet_since > std::chrono::seconds(1)) {
        return true;
      }
    }
    return false;
  };
  if (!server->wait_for_event_subscribers(1, std::chrono::seconds(30))) {
    fmt::print(stderr, "the instance did not listen for events\n");
    return false;
  }
  settle([] { return true; }, std::chrono::seconds(30));

  // Remote files, uploaded through the server's API in bursts, so that it announces each.
  PassKit kit(scratch.root() / "burst-uploader.zelkon");
  const auto connection = connection_for(server->base_url());
  const remote::RemoteClient client(connection, kit.http, kit.jwt_cache.get(connection.id));
  const fs::path body = scratch.root() / "body.txt";
  std::ofstream(body) << "remote file\n";
  server->clear_requests();
  double cpu_before = cpu_ms(instance.pid());
  auto start = Clock::now();
  for (int i = 0; i < kRemoteFiles; ++i) {
    if (i % kBurst == 0 && i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string remote = fmt::format("/burst/r{:03}/f{:05}.txt", i / 500, i);
    if (!remote::upload_file(client, remote, body, std::nullopt, {}, &kit.cancel)) return false;
  }
  const fs::path last_pulled = local / "r003" / fmt::format("f{:05}.txt", kRemoteFiles - 1);
  const bool pulled = settle([&] { return fs::exists(last_pulled); }, std::chrono::seconds(600));
  fmt::print(
      "{} remote files created in bursts of {}: {} pull passes (diff requests), {} downloads, "
      "quiet after {:.1f} s, {:.0f} ms of instance CPU{}\n",
      kRemoteFiles, kBurst, count("POST", "/sync/diff"), count("GET", "/files/burst/r"),
      seconds_since(start), cpu_ms(instance.pid()) - cpu_before,
      pulled ? "" : " (NOT all pulled within the limit)");

  // Local files created at once.
  server->clear_requests();
  cpu_before = cpu_ms(instance.pid());
  start = Clock::now();
  for (int i = 0; i < kLocalFiles; ++i) {
    const fs::path dir = local / fmt::format("l{:02}", i / 1000);
    if (i % 1000 == 0) fs::create_directories(dir);
    std::ofstream(dir / fmt::format("f{:05}.txt", i)) << "local file " << i << "\n";
  }
  const fs::path last_pushed = server->root() / "burst" /
                               fmt::format("l{:02}", (kLocalFiles - 1) / 1000) /
                               fmt::format("f{:05}.txt", kLocalFiles - 1);
  const bool pushed = settle([&] { return fs::exists(last_pushed); }, std::chrono::seconds(600));
  std::size_t uploads = 0;
  for (const auto& r : server->requests()) uploads += r.method == "PUT";
  fmt::print(
      "{} local files created at once: {} uploads, {} listings, quiet after {:.1f} s, {:.0f} ms "
      "of instance CPU{}\n",
      kLocalFiles, uploads, count("GET", "/files/burst"), seconds_since(start),
      cpu_ms(instance.pid()) - cpu_before, pushed ? "" : " (NOT all pushed within the limit)");
  server->stop();
  return pulled && pushed;
}

// The number of requests the server has recorded, found without copying their list (which at a
// hundred thousand uploads held the server's lock long enough to slow them down).
std::size_t request_count(const fake_remote::FakeRemote& server) {
  std::size_t low = 0, high = 1;
  while (server.wait_for_requests(high, std::chrono::milliseconds(0))) {
    low = high;
    high *= 2;
  }
  while (high - low > 1) {  // low requests are there, high are not
    const std::size_t middle = low + (high - low) / 2;
    (server.wait_for_requests(middle, std::chrono::milliseconds(0)) ? low : high) = middle;
  }
  return low;
}

// Waits until the instance has used no CPU for half a second (at most `limit`).
void wait_until_idle(const Child& instance, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  for (double last = cpu_ms(instance.pid()); Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = cpu_ms(instance.pid());
    if (now - last < 1) return;
    last = now;
  }
}

// The peaks of a first sync made by a running instance, in KiB of the whole process (VmHWM).
struct InstancePeaks {
  long idle_kib = 0;         // resident once idle, before the sync; the peaks were reset there
  long pass_kib = -1;        // until the compaction after the pass started (or the end)
  long compaction_kib = -1;  // from then until it ended; -1 when none ran
  bool done_before_compaction = false;  // every file moved before the compaction started
  double seconds = 0;                   // until every file moved
};

// Watches an idle instance through a first sync that `start` sets off, until `done` holds and
// the compaction after it has ended (or none came within ten quiet seconds). The compaction
// runs while its staging file is there: the pass's peak is read as it appears, and the peak is
// reset there for the compaction's.
std::optional<InstancePeaks> watch_first_sync(const Child& instance,
                                              const fake_remote::FakeRemote& server,
                                              const fs::path& database,
                                              const std::function<void()>& start,
                                              const std::function<bool()>& done) {
  wait_until_idle(instance, std::chrono::seconds(60));
  const std::string pid = std::to_string(instance.pid());
  InstancePeaks peaks;
  peaks.idle_kib = status_kib(pid, "VmRSS");
  if (!reset_peak(instance.pid())) return std::nullopt;
  const fs::path staging = database.string() + ".reclaim";
  const auto began = Clock::now();
  start();
  const auto until = began + std::chrono::minutes(20);
  bool compacting = false, finished = false;
  std::size_t requests = 0;
  auto quiet_since = Clock::now();
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished && done()) {
      finished = true;
      peaks.seconds = seconds_since(began);
    }
    const bool there = fs::exists(staging);
    if (there && !compacting) {
      compacting = true;
      if (peaks.pass_kib < 0) {
        peaks.pass_kib = status_kib(pid, "VmHWM");
        peaks.done_before_compaction = finished;
        if (!reset_peak(instance.pid())) return std::nullopt;
      }
    } else if (!there && compacting) {
      compacting = false;
      peaks.compaction_kib = status_kib(pid, "VmHWM");
    }
    if (const std::size_t now = request_count(server); now != requests) {
      requests = now;
      quiet_since = Clock::now();
    }
    const auto quiet = Clock::now() - quiet_since;
    if (finished && !compacting &&
        quiet > (peaks.compaction_kib >= 0 ? std::chrono::seconds(3) : std::chrono::seconds(10)))
      break;
  }
  if (!finished) {
    fmt::print(stderr, "the first sync did not end within the limit:\n{}\n", instance.output());
    return std::nullopt;
  }
  if (peaks.pass_kib < 0) peaks.pass_kib = status_kib(pid, "VmHWM");
  return peaks;
}

void show_instance_peaks(const char* what, int files, const InstancePeaks& p) {
  const auto above = [&](long kib) {
    return kib < 0 ? std::string("none ran")
                   : fmt::format("{:.1f} MiB", (kib - p.idle_kib) / 1024.0);
  };
  fmt::print(
      "{} of {} files by a headless instance: {:.1f} s; idle instance {:.1f} MiB resident; whole "
      "process's peak (VmHWM after clear_refs) {} above idle (goal: under {:.0f} MiB); the "
      "compaction after it: {} above idle{}\n",
      what, files, p.seconds, p.idle_kib / 1024.0, above(p.pass_kib), kGoalPeakMiB,
      above(p.compaction_kib),
      p.compaction_kib >= 0 && !p.done_before_compaction ? " (it started before the sync ended)"
                                                         : "");
}

// 2d. The memory of a first push and a first pull of many small files (a thousand to a
// folder) made by running headless instances, as a user's tools see it: each instance left
// idle first, its peak reset there, then the files moved in (the push: the folders renamed into
// its local folder; the pull: into the server's folder, announced by one upload beside them).
bool bench_instance_memory(const Scratch& scratch, int files) {
  const fs::path staging = scratch.root() / "instance-staging";
  const fs::path local = scratch.root() / "instance-local";
  const fs::path pulled = scratch.root() / "instance-pulled";
  for (const fs::path& dir : {staging, local, pulled}) fs::create_directories(dir);
  write_tree(staging, files);
  auto server = start_server(scratch.remote("instance-remote"));
  fs::create_directories(server->root() / "many");
  fs::create_directories(server->root() / "pulled");
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(staging))
    folders.push_back(entry.path().filename());
  // Counted once a second: the count goes through every request the server recorded.
  auto next_count = Clock::now();
  const auto uploaded = [&] {
    if (Clock::now() < next_count) return false;
    next_count = Clock::now() + std::chrono::seconds(1);
    return server->wait_for_requests(
        static_cast<std::size_t>(files), std::chrono::milliseconds(0),
        [](const auto& r) { return r.method == "PUT" && r.path.starts_with("/files/many/"); });
  };
  {
    auto instance = start_instance(scratch, server->base_url(), "/many", local, "push-instance");
    if (!instance) return false;
    auto peaks = watch_first_sync(
        *instance, *server, scratch.root() / "push-instance" / "state.zelkon",
        [&] {
          server->clear_requests();
          for (const auto& name : folders) fs::rename(staging / name, local / name);
        },
        uploaded);
    if (!peaks) return false;
    show_instance_peaks("first push", files, *peaks);
  }
  // The pushed files, moved on the server into the folder the second instance pulls from.
  auto instance = start_instance(scratch, server->base_url(), "/pulled", pulled, "pull-instance");
  if (!instance) return false;
  const auto pulled_files = [&] {
    std::size_t n = 0;
    for (const auto& name : folders) {
      std::error_code error;
      for (auto it = fs::directory_iterator(pulled / name, error);
           !error && it != fs::directory_iterator(); it.increment(error))
        ++n;
    }
    return n;
  };
  std::size_t seen = 0;
  next_count = Clock::now();
  auto peaks = watch_first_sync(
      *instance, *server, scratch.root() / "pull-instance" / "state.zelkon",
      [&] {
        for (const auto& name : folders)
          fs::rename(server->root() / "many" / name, server->root() / "pulled" / name);
        const auto connection = connection_for(server->base_url());
        PassKit kit(scratch.root() / "pull-announcer.zelkon");
        const remote::RemoteClient client(connection, kit.http, kit.jwt_cache.get(connection.id));
        const fs::path body = scratch.root() / "announce.txt";
        std::ofstream(body) << "announces the files moved beside it\n";
        if (!remote::upload_file(client, "/pulled/announce.txt", body, std::nullopt, {},
                                 &kit.cancel))
          fmt::print(stderr, "the announcing upload failed\n");
      },
      [&] {
        // Counting 100,000 names every 10 ms would load the machine: once a second.
        if (Clock::now() < next_count) return false;
        next_count = Clock::now() + std::chrono::seconds(1);
        seen = pulled_files();
        return seen >= static_cast<std::size_t>(files);
      });
  if (!peaks) {
    fmt::print(stderr, "{} of {} files pulled\n", seen, files);
    return false;
  }
  show_instance_peaks("first pull", files, *peaks);
  server->stop();
  return true;
}

// The records a pass stored, into SQLite as indented JSON documents in the batches a pass
// commits, each batch one transaction.
void store_documents(SqliteDocuments& peer, const std::vector<model::FileSyncMeta>& records) {
  constexpr std::size_t kBatch = 2048;
  for (std::size_t from = 0; from < records.size(); from += kBatch) {
    peer.begin();
    for (std::size_t i = from; i < std::min(records.size(), from + kBatch); ++i)
      peer.put(records[i].path, model::to_json_pretty(records[i]));
    peer.commit();
  }
}

// The state file's size over one step of a running instance: as the step's passes left it (just
// before the last compaction of the step started, or once the instance went quiet when none did),
// the most it and a compaction's new file took together, and once the instance had been quiet for a
// while (no CPU, no compaction, the size unchanged).
struct StateFileSizes {
  std::uint64_t after_pass = 0;
  std::uint64_t peak = 0;
  std::uint64_t settled = 0;
  std::uint64_t compactions = 0;  // compactions seen starting during the step
  double seconds = 0;             // until `done` held
};

std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code error;
  const auto n = fs::file_size(p, error);
  return error ? 0 : n;
}

std::optional<StateFileSizes> watch_state_file(const Child& instance, const fs::path& database,
                                               const std::function<void()>& start,
                                               const std::function<bool()>& done) {
  // Quiet: a second that cost the instance at most this much CPU, with no new file and no
  // change of size; settled after this many such seconds in a row.
  constexpr double kQuietCpuMs = 5;
  constexpr int kSettledSeconds = 5;
  const fs::path staging = database.string() + ".reclaim";
  StateFileSizes sizes;
  const auto began = Clock::now();
  start();
  const auto until = began + std::chrono::minutes(20);
  bool finished = false, after_pass_known = false, compacting = false;
  std::uint64_t last_size = file_size_or_zero(database);
  auto next_second = Clock::now() + std::chrono::seconds(1);
  double cpu_at_second = cpu_ms(instance.pid());
  std::uint64_t size_at_second = last_size;
  bool busy_this_second = false;
  int quiet_seconds = 0;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t size = file_size_or_zero(database);
    const bool there = fs::exists(staging);
    sizes.peak = std::max(sizes.peak, size + (there ? file_size_or_zero(staging) : 0));
    if (!finished && done()) {
      finished = true;
      sizes.seconds = seconds_since(began);
    }
    // The step's files may all have moved a moment before `done` sees it (it counts once a
    // second): the size before the last compaction of the step is what its passes left.
    if (there && !compacting) {
      ++sizes.compactions;
      sizes.after_pass = last_size;
      after_pass_known = true;
    }
    compacting = there;
    busy_this_second = busy_this_second || there;
    last_size = size;
    if (Clock::now() < next_second) continue;
    const double cpu = cpu_ms(instance.pid());
    const bool quiet = finished && !busy_this_second && size == size_at_second &&
                       cpu - cpu_at_second <= kQuietCpuMs;
    quiet_seconds = quiet ? quiet_seconds + 1 : 0;
    if (quiet && !after_pass_known) {
      sizes.after_pass = size;
      after_pass_known = true;
    }
    if (quiet_seconds >= kSettledSeconds) {
      sizes.settled = size;
      return sizes;
    }
    cpu_at_second = cpu;
    size_at_second = size;
    busy_this_second = false;
    next_second = Clock::now() + std::chrono::seconds(1);
  }
  fmt::print(stderr, "the state file did not settle within the limit ({}):\n{}\n",
             finished ? "the step ended" : "the step did not end", instance.output());
  return std::nullopt;
}

// The instance's records, read from a copy of its state file (the instance is quiet: the copy
// is whole), stored into `peer`; their count. With `breakdown`, where the copy's bytes go.
std::optional<std::uint64_t> records_into_sqlite(const fs::path& database, const fs::path& copy,
                                                 const std::string& relationship_id,
                                                 SqliteDocuments& peer, bool breakdown) {
  std::error_code error;
  fs::remove(copy, error);
  fs::copy_file(database, copy, error);
  if (error) {
    fmt::print(stderr, "cannot copy the state file: {}\n", error.message());
    return std::nullopt;
  }
  std::vector<model::FileSyncMeta> records;
  {
    auto opened = state::StateStore::open(copy.string());
    if (!opened) {
      fmt::print(stderr, "cannot open the copy of the state file: {}\n", opened.error().text());
      return std::nullopt;
    }
    if (breakdown) {
      // Counted before listing: the listing reads only what it lists.
      auto report = engine::space_report(*opened->engine());
      if (report) {
        std::uint64_t count = 0;
        (void)state::for_each_file_sync_meta(*opened, relationship_id, [&](auto&&) {
          ++count;
          return true;
        });
        fmt::print("{}", engine::format_space_report(*report, std::max<std::uint64_t>(count, 1)));
      }
    }
    auto listed = state::list_file_sync_meta(*opened, relationship_id);
    if (!listed) {
      fmt::print(stderr, "cannot list the records: {}\n", listed.error().text());
      return std::nullopt;
    }
    records = std::move(*listed);
  }
  fs::remove(copy, error);
  store_documents(peer, records);
  return records.size();
}

// 2e. The state file of a running headless instance as a user sees it, beside SQLite holding
// the same documents the instance stored: after a first push of `files` small files, after one
// round of edits to every file (the instance left quiet until its file settled), and after a
// first push of `big_files` (0: none), as the pass left it and once its compaction ended.
bool bench_state_file(const Scratch& scratch, int files, int big_files) {
  constexpr double kGoalFirstPush = 1.5, kGoalAfterEdits = 1.2, kGoalBig = 1.5;
  const bool breakdown = env_int("ZELKON_BENCH_BREAKDOWN", 0) != 0;
  auto server = start_server(scratch.remote("state-remote"));
  const std::string relationship_id = relationship_for("", {}).id;
  const auto per_file = [](std::uint64_t bytes, std::uint64_t n) {
    return static_cast<double>(bytes) / static_cast<double>(std::max<std::uint64_t>(n, 1));
  };
  const auto line = [&](const std::string& what, std::uint64_t n, std::uint64_t bytes,
                        std::uint64_t peer_bytes, double goal) {
    const double ours = per_file(bytes, n), peer = per_file(peer_bytes, n);
    fmt::print(
        "{}: state file {:.1f} MiB, {:.0f} B a file; SQLite {:.0f} B a file; {:.2f}x "
        "(goal: {:.1f}x or less)\n",
        what, bytes / 1048576.0, ours, peer, ours / peer, goal);
  };
  const auto show = [&](const char* step, int n, const StateFileSizes& s, std::uint64_t peer,
                        double goal) {
    fmt::print("{} of {} files by a headless instance: {:.1f} s, {} compaction(s) seen\n", step, n,
               s.seconds, s.compactions);
    line("  as the passes left it (before the step's last compaction)", n, s.after_pass, peer,
         goal);
    line("  settled", n, s.settled, peer, goal);
    fmt::print("  peak on disk (with a compaction's new file): {:.1f} MiB, {:.0f} B a file\n",
               s.peak / 1048576.0, per_file(s.peak, n));
  };
  // Moves `n` files in a thousand to a folder into `local` by renames, as a user would.
  const auto run_first_push =
      [&](int n, const std::string& tag, const std::string& remote, SqliteDocuments& peer,
          std::unique_ptr<Child>& instance) -> std::optional<StateFileSizes> {
    const fs::path staging = scratch.root() / (tag + "-staging");
    const fs::path local = scratch.root() / (tag + "-local");
    fs::create_directories(staging);
    fs::create_directories(local);
    fs::create_directories(server->root() / remote.substr(1));
    write_tree(staging, n);
    instance = start_instance(scratch, server->base_url(), remote, local, tag);
    if (!instance) return std::nullopt;
    wait_until_idle(*instance, std::chrono::seconds(60));
    const fs::path database = scratch.root() / tag / "state.zelkon";
    auto next_count = Clock::now();
    const std::string prefix = "/files" + remote + "/";
    auto sizes = watch_state_file(
        *instance, database,
        [&] {
          server->clear_requests();
          for (const auto& entry : fs::directory_iterator(staging))
            fs::rename(entry.path(), local / entry.path().filename());
        },
        [&] {
          if (Clock::now() < next_count) return false;
          next_count = Clock::now() + std::chrono::seconds(1);
          return server->wait_for_requests(
              static_cast<std::size_t>(n), std::chrono::milliseconds(0),
              [&](const auto& r) { return r.method == "PUT" && r.path.starts_with(prefix); });
        });
    if (!sizes) return std::nullopt;
    auto stored = records_into_sqlite(database, scratch.root() / (tag + "-copy.zelkon"),
                                      relationship_id, peer, breakdown);
    if (!stored) return std::nullopt;
    if (*stored != static_cast<std::uint64_t>(n))
      fmt::print("  ({} records stored for {} files)\n", *stored, n);
    return sizes;
  };

  SqliteDocuments peer(scratch.root() / "state-peer.sqlite");
  std::unique_ptr<Child> instance;
  auto first = run_first_push(files, "state-small", "/state-small", peer, instance);
  if (!first) return false;
  show("first push", files, *first, peer.bytes(), kGoalFirstPush);

  // Every file edited in place, a little longer than before, its time moved on.
  const fs::path local = scratch.root() / "state-small-local";
  const fs::path database = scratch.root() / "state-small" / "state.zelkon";
  auto next_count = Clock::now();
  auto edited = watch_state_file(
      *instance, database,
      [&] {
        server->clear_requests();
        for (int i = 0; i < files; ++i) {
          const fs::path file =
              local / fmt::format("d{:03}", i / 1000) / fmt::format("f{:06}.txt", i);
          std::ofstream(file, std::ios::binary) << fmt::format("small file number {}, edited\n", i);
          fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
        }
      },
      [&] {
        if (Clock::now() < next_count) return false;
        next_count = Clock::now() + std::chrono::seconds(1);
        return server->wait_for_requests(
            static_cast<std::size_t>(files), std::chrono::milliseconds(0), [](const auto& r) {
              return r.method == "PUT" && r.path.starts_with("/files/state-small/");
            });
      });
  if (!edited) return false;
  auto stored = records_into_sqlite(database, scratch.root() / "state-small-copy.zelkon",
                                    relationship_id, peer, breakdown);
  if (!stored) return false;
  show("one round of edits to every file", files, *edited, peer.bytes(), kGoalAfterEdits);
  instance.reset();

  if (big_files > 0) {
    SqliteDocuments big_peer(scratch.root() / "state-big-peer.sqlite");
    auto big = run_first_push(big_files, "state-big", "/state-big", big_peer, instance);
    if (!big) return false;
    show("first push", big_files, *big, big_peer.bytes(), kGoalBig);
    instance.reset();
  }
  server->stop();
  return true;
}

// The child side of run_transfer_child: one pass, then its figures on the last line.
int transfer_child(char** argv) {
  const std::string mode = argv[2], url = argv[3];
  const fs::path local = argv[4], db = argv[5];
  sync::set_allocator_limits();  // as the client does at its start
  try {
    PassKit kit(db);
    const bool many = mode.ends_with("-many");
    const auto relationship = relationship_for(many ? "/many" : "/big", local);
    const long rss_before = status_kib("self", "VmRSS");
    const long anon_before = status_kib("self", "RssAnon");
    // The kernel keeps no peak of the private memory alone: sampled beside the pass.
    std::atomic<long> anon_peak = anon_before;
    std::atomic<bool> done = false;
    std::thread sampler([&] {
      while (!done.load()) {
        const long now = status_kib("self", "RssAnon");
        if (now > anon_peak.load()) anon_peak.store(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    // The peak is the pass's own, not the start-up's.
    if (!reset_peak(::getpid())) throw std::runtime_error("cannot reset the resident peak");
    struct Join {
      std::atomic<bool>& done;
      std::thread& thread;
      ~Join() {
        done.store(true);
        thread.join();
      }
    } join{done, sampler};
    const auto start = Clock::now();
    std::uint64_t bytes = 0, failed = 0;
    std::vector<std::string> errors;
    if (mode.starts_with("push")) {
      auto stats = kit.push(url, relationship);
      if (!stats) throw std::runtime_error(stats.error().text());
      bytes = stats->total_bytes;
      failed = stats->files_failed;
      errors = stats->errors;
    } else {
      auto stats = kit.pull(url, relationship);
      if (!stats) throw std::runtime_error(stats.error().text());
      bytes = stats->total_bytes;
      failed = stats->files_failed;
      errors = stats->errors;
    }
    const double seconds = seconds_since(start);
    if (failed != 0) throw std::runtime_error("failed entries" + failures(failed, errors));
    errors = {};
    std::error_code size_error;
    const auto database_bytes = fs::file_size(db, size_error);
    const long hwm = status_kib("self", "VmHWM"), rss_after = status_kib("self", "VmRSS");
    const long pass_peak = anon_peak.load(), anon_after = status_kib("self", "RssAnon");
    const long file_after = status_kib("self", "RssFile");
    // The client goes on after the pass, and so does a compaction it put off: the first sync's
    // memory is known only once that has ended too.
    anon_peak.store(anon_after);
    if (!reset_peak(::getpid())) throw std::runtime_error("cannot reset the resident peak");
    const auto settling = Clock::now();
    if (!kit.store->reclaimer().wait_idle(std::chrono::minutes(10)))
      throw std::runtime_error("the compaction after the pass did not end within 10 minutes");
    const double compaction_s = seconds_since(settling);
    std::error_code settled_error;
    const auto settled_bytes = fs::file_size(db, settled_error);
    fmt::print("RESULT {:.6f} {} {} {} {} {} {} {} {} {} {} {} {:.6f} {} {}\n", seconds, hwm,
               rss_before, bytes, rss_after, pass_peak, anon_before, anon_after, file_after,
               size_error ? 0 : database_bytes, anon_peak.load(), status_kib("self", "RssAnon"),
               compaction_s, settled_error ? 0 : settled_bytes, status_kib("self", "VmHWM"));
    return 0;
  } catch (const std::exception& e) {
    fmt::print("{} pass failed: {}\n", mode, e.what());
    return 1;
  }
}

}  // namespace
}  // namespace zelkon::bench

int main(int argc, char** argv) {
  using namespace zelkon::bench;
  // Everything goes to loopback: a proxy from the environment would only distort the figures.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
  zelkon::logging::set_filter("warn");
  // The storage engine's routine lines (block growth, shutdown) would bury the figures.
  zelkon::engine::set_log_capture(
      [](zelkon::engine::LogLevel level, std::string_view target, std::string_view message) {
        if (level >= zelkon::engine::LogLevel::kWarn)
          fmt::print(stderr, "{} {}: {}\n", zelkon::engine::log_level_name(level), target, message);
      });
  if (argc == 6 && argv[1] == kChildFlag) return transfer_child(argv);

  const int files = std::max(1, env_int("ZELKON_BENCH_FILES", 100'000));
  const int big_mib = std::max(1, env_int("ZELKON_BENCH_BIG_MIB", 1024));
  const int idle_seconds = std::max(1, env_int("ZELKON_BENCH_IDLE_SECONDS", 60));
  const int noop_passes = std::max(1, env_int("ZELKON_BENCH_NOOP_PASSES", 1));
  const int memory_files = std::max(1, env_int("ZELKON_BENCH_MEMORY_FILES", 100'000));
  const int state_files = std::max(1, env_int("ZELKON_BENCH_STATE_FILES", 20'000));
  const int state_big_files = env_int("ZELKON_BENCH_STATE_BIG_FILES", 100'000);
  const char* parts_text = std::getenv("ZELKON_BENCH_PARTS");
  const std::string parts = parts_text != nullptr && *parts_text != '\0' ? parts_text : "";
  auto wanted = [&](std::string_view part) {
    if (parts.empty()) return true;
    for (std::size_t at = 0; at <= parts.size();) {
      const std::size_t comma = std::min(parts.find(',', at), parts.size());
      if (std::string_view(parts).substr(at, comma - at) == part) return true;
      at = comma + 1;
    }
    return false;
  };
  if (!has_program("curl")) fmt::print("curl is not installed: the large-file comparison fails\n");

  bool ok = true;
  try {
    // Made before any thread starts (see StandInDisk).
    Scratch disk_scratch("zelkon-sync-bench-stand-in");
    const char* stand_in = std::getenv("ZELKON_BENCH_STAND_IN");
    StandInDisk disk(disk_scratch.root(),
                     stand_in == nullptr || std::string_view(stand_in) != "client-disk");
    fmt::print("{}\n", disk.description());
    const auto part = [&](std::string_view name, const std::function<bool(const Scratch&)>& run) {
      if (!wanted(name)) return;
      Scratch scratch("zelkon-sync-bench", disk.root());
      ok = run(scratch) && ok;
    };
    part("noop", [&](const Scratch& s) { return bench_noop_push(s, files, noop_passes); });
    part("small", bench_small_files);
    part("edit", bench_edit_in_big_folder);
    part("memory", [&](const Scratch& s) { return bench_memory(s, memory_files); });
    part("instance-memory",
         [&](const Scratch& s) { return bench_instance_memory(s, memory_files); });
    part("state-file",
         [&](const Scratch& s) { return bench_state_file(s, state_files, state_big_files); });
    part("big", [&](const Scratch& s) { return bench_big_file(s, big_mib); });
    part("burst", bench_bursts);
    part("idle", [&](const Scratch& s) { return bench_idle(s, idle_seconds); });
  } catch (const std::exception& e) {
    fmt::print(stderr, "sync_bench: {}\n", e.what());
    return 1;
  }
  return ok ? 0 : 1;
}

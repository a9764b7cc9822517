// End-to-end tests of syncing through the real executable against the stand-in remote
// server process: trees in every direction, delete propagation, the watcher and remote
// events, and a kill in the middle of a pass. Both sides are compared with `b3sum`.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "state/state_store.h"
#include "sync/activity.h"
#include "sync/local_write.h"
#include "sync_e2e_support.h"

namespace {

namespace fs = std::filesystem;
namespace model = zelkon::model;
using zelkon::e2e::ClientProcess;
using zelkon::e2e::edit_file;
using zelkon::e2e::EventStream;
using zelkon::e2e::kSyncDeadline;
using zelkon::e2e::RemoteProcess;
using zelkon::e2e::Sandbox;
using zelkon::e2e::wait_until;
using zelkon::e2e::write_file;

constexpr std::string_view kApiKey = "e2e-secret-key";
constexpr std::string_view kName = "docs";
constexpr std::string_view kRelationshipId = "11111111-0000-4000-8000-000000000001";

// Every regular file of a tree by relative path with its BLAKE3 digest as `b3sum` prints it,
// and every symbolic link as "-> target". Directories are left out.
using Manifest = std::map<std::string, std::string>;

Manifest manifest(const fs::path& root) {
  Manifest out;
  if (!fs::exists(root)) return out;
  const std::string command =
      "cd '" + root.string() + "' && find . -type f -print0 | xargs -0 -r b3sum 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ::pclose(pipe);
  // Lines are "<64 hex digits>  ./<path>".
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() > 66) out[line.substr(66)] = line.substr(0, 64);
  }
  // Entries can vanish under a running sync while the tree is read; such a reading is
  // marked so that it never equals a wanted tree, and the caller's poll reads again.
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_symlink(error)) {
      const auto target = fs::read_symlink(it->path(), error);
      if (error) break;
      out["./" + it->path().lexically_relative(root).string()] = "-> " + target.string();
    }
  }
  if (error) out["(tree changed while read)"] = error.message();
  return out;
}

std::string describe(const Manifest& m) {
  std::string out;
  for (const auto& [path, digest] : m) out += "  " + path + " " + digest + "\n";
  return out;
}

// A file of `size` bytes whose content depends on `seed`.
std::string bytes_of(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

// One relationship between `local` and the remote directory "/docs/" of one connection.
class SyncFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = sandbox_.root() / "local";
    remote_root_ = sandbox_.root() / "remote";
    remote_ = remote_root_ / "docs";
    fs::create_directories(local_);
    fs::create_directories(remote_);
  }

  // Starts the stand-in server (once) and writes the configuration file.
  void configure(model::SyncDirection direction, model::DeletePropagation deletes,
                 std::uint64_t interval_seconds = 1) {
    if (!server_) {
      server_.emplace(sandbox_, remote_root_, std::string(kApiKey));
      auto url = server_->wait_for_url();
      ASSERT_TRUE(url.has_value()) << server_->log();
      url_ = *url;
    }
    config_file_ = sandbox_.root() / "config" / "zelkon-client" / "config.yaml";
    zelkon::e2e::write_config(config_file_,
                              {.connection_id = "0c0c0c0c-0000-4000-8000-000000000001",
                               .relationship_id = std::string(kRelationshipId),
                               .name = std::string(kName),
                               .url = url_,
                               .api_key = std::string(kApiKey),
                               .local = local_,
                               .direction = direction,
                               .deletes = deletes,
                               .interval_seconds = interval_seconds});
  }

  std::unique_ptr<ClientProcess> start_client() {
    auto client = std::make_unique<ClientProcess>(sandbox_, config_file_,
                                                  sandbox_.root() / "data" / "state.zelkon");
    EXPECT_TRUE(client->process().started());
    return client;
  }

  ::testing::AssertionResult sides_become(const Manifest& want_local, const Manifest& want_remote,
                                          ClientProcess& client,
                                          std::chrono::milliseconds deadline = kSyncDeadline) {
    return zelkon::e2e::sides_become(manifest, describe, local_, remote_, want_local, want_remote,
                                     client, deadline);
  }
  ::testing::AssertionResult both_sides_become(const Manifest& wanted, ClientProcess& client,
                                               std::chrono::milliseconds deadline = kSyncDeadline) {
    return sides_become(wanted, wanted, client, deadline);
  }

  void sync_trees_in_each_direction(bool with_links);

  Sandbox sandbox_;
  fs::path local_, remote_root_, remote_, config_file_;
  std::optional<RemoteProcess> server_;
  std::string url_;
};

// Local tree: files, nested folders and a relative link; the remote holds another tree.
void make_local_tree(const fs::path& local, bool with_links) {
  write_file(local / "a.txt", "alpha\n");
  write_file(local / "dir" / "b.bin", bytes_of(200 * 1024, 1));
  write_file(local / "dir" / "sub" / "deeper" / "c.txt", "gamma\n");
  write_file(local / "empty.txt", "");
  if (with_links) fs::create_symlink("dir/b.bin", local / "link-to-b");
}

void make_remote_tree(const fs::path& remote, bool with_links) {
  write_file(remote / "r.txt", "remote one\n");
  write_file(remote / "rdir" / "x.txt", bytes_of(70 * 1024, 2));
  write_file(remote / "rdir" / "nested" / "y.md", "# y\n");
  if (with_links) fs::create_symlink("rdir/x.txt", remote / "link-to-x");
}

Manifest merged(Manifest a, const Manifest& b) {
  a.insert(b.begin(), b.end());
  return a;
}

struct DirectionCase {
  model::SyncDirection direction;
  bool local_reaches_remote;
  bool remote_reaches_local;
};

// Syncs a local and a remote tree with one direction, then edits on both sides.
void SyncFixture::sync_trees_in_each_direction(bool with_links) {
  const DirectionCase cases[] = {
      {model::SyncDirection::kBidirectional, true, true},
      {model::SyncDirection::kPushOnly, true, false},
      {model::SyncDirection::kPullOnly, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(model::debug_name(c.direction)));
    fs::remove_all(local_);
    fs::remove_all(remote_);
    fs::remove_all(sandbox_.root() / "data");
    fs::create_directories(sandbox_.root() / "data");
    fs::create_directories(local_);
    fs::create_directories(remote_);
    make_local_tree(local_, with_links);
    make_remote_tree(remote_, with_links);
    const Manifest local_before = manifest(local_), remote_before = manifest(remote_);
    ASSERT_EQ(local_before.size(), with_links ? 5u : 4u) << describe(local_before);
    ASSERT_EQ(remote_before.size(), with_links ? 4u : 3u) << describe(remote_before);

    configure(c.direction, {});
    auto client = start_client();
    const Manifest everything = merged(local_before, remote_before);
    Manifest want_local = c.remote_reaches_local ? everything : local_before;
    Manifest want_remote = c.local_reaches_remote ? everything : remote_before;
    if (auto synced = sides_become(want_local, want_remote, *client); !synced) {
      // The other directions still run, so one report shows every failing one.
      ADD_FAILURE() << synced.message();
      continue;
    }

    // Edits on both sides: each reaches the other side only in its direction.
    edit_file(local_ / "dir" / "sub" / "deeper" / "c.txt", "gamma, edited locally\n");
    edit_file(remote_ / "r.txt", "remote one, edited remotely\n");
    if (c.remote_reaches_local) {
      edit_file(remote_ / "rdir" / "x.txt", bytes_of(90 * 1024, 3));
    }
    want_local = local_before;
    want_local["./dir/sub/deeper/c.txt"] = manifest(local_)["./dir/sub/deeper/c.txt"];
    want_remote = remote_before;
    want_remote["./r.txt"] = manifest(remote_)["./r.txt"];
    if (c.remote_reaches_local) want_remote["./rdir/x.txt"] = manifest(remote_)["./rdir/x.txt"];
    if (c.local_reaches_remote && c.remote_reaches_local) {
      want_local = want_remote = merged(want_local, want_remote);
    } else if (c.local_reaches_remote) {
      want_remote = merged(want_local, want_remote);
    } else {
      want_local = merged(want_remote, want_local);
    }
    ASSERT_NE(want_local["./dir/sub/deeper/c.txt"], local_before.at("./dir/sub/deeper/c.txt"));
    if (auto synced = sides_become(want_local, want_remote, *client); !synced) {
      // The other directions still run, so one report shows every failing one.
      ADD_FAILURE() << synced.message();
      continue;
    }

    client->process().signal(SIGTERM);
    const auto status = client->process().wait_exit(zelkon::e2e::kExitDeadline);
    ASSERT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << client->log();
    EXPECT_EQ(client->count_in_log("ERROR"), 0u) << client->log();
  }
}

TEST_F(SyncFixture, TreesAndEditsSyncInEachDirection) { sync_trees_in_each_direction(false); }

// A link pushed to the remote comes back in the next pull of a two-way relationship; taken for
// a local change, it would be renamed to a conflict copy that is pushed, pulled and renamed
// again, multiplying copies on both sides every pass.
TEST_F(SyncFixture, TreesWithSymbolicLinksSyncInEachDirection) {
  sync_trees_in_each_direction(true);
}

struct DeleteCase {
  bool local_to_remote;
  bool remote_to_local;
};

TEST_F(SyncFixture, DeletesPropagateOnlyWhereTheSettingAllows) {
  const DeleteCase cases[] = {{true, true}, {false, false}, {true, false}, {false, true}};
  const std::string connected = "SSE connected to '";
  const std::string watching = "filesystem watcher started for '" + std::string(kName) + "'";
  std::size_t connected_before = 0, watching_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "local_to_remote=" << c.local_to_remote
                                      << " remote_to_local=" << c.remote_to_local);
    fs::remove_all(local_);
    fs::remove_all(remote_);
    fs::remove_all(sandbox_.root() / "data");
    fs::create_directories(sandbox_.root() / "data");
    make_local_tree(local_, false);
    make_remote_tree(remote_, false);
    const Manifest everything = merged(manifest(local_), manifest(remote_));
    configure(model::SyncDirection::kBidirectional, {c.local_to_remote, c.remote_to_local});
    auto client = start_client();
    ASSERT_TRUE(both_sides_become(everything, *client));
    // A local delete made before the watcher runs is only seen by the next full pass, whose
    // pull fetches the file again as the first pass left it. The log file goes on across the
    // cases, so this client's lines are the ones past what the earlier clients logged.
    ASSERT_TRUE(client->wait_for_log(connected, kSyncDeadline, connected_before + 1))
        << client->log();
    ASSERT_TRUE(client->wait_for_log(watching, kSyncDeadline, watching_before + 1))
        << client->log();

    const std::string pushes = "push for '" + std::string(kName) + "'";
    const std::string pulls = "pull for '" + std::string(kName) + "'";
    const std::size_t pushes_before = client->count_in_log(pushes);
    const std::size_t pulls_before = client->count_in_log(pulls);
    // Each delete is followed by a new file on the same side: the pass that carries the new
    // file across has seen the delete too, so once it has logged its summary the delete has
    // been decided either way.
    fs::remove(local_ / "dir" / "b.bin");
    fs::remove(remote_ / "rdir" / "nested" / "y.md");
    write_file(local_ / "marker-local.txt", "new here\n");
    write_file(remote_ / "marker-remote.txt", "new there\n");

    Manifest want = everything;
    want["./marker-local.txt"] = manifest(local_)["./marker-local.txt"];
    want["./marker-remote.txt"] = manifest(remote_)["./marker-remote.txt"];
    ASSERT_TRUE(wait_until(
        [&] {
          return fs::exists(remote_ / "marker-local.txt") &&
                 fs::exists(local_ / "marker-remote.txt") &&
                 client->count_in_log(pushes) > pushes_before &&
                 client->count_in_log(pulls) > pulls_before;
        },
        kSyncDeadline))
        << client->log();
    // A file deleted on one side is gone from the other only when that direction is on;
    // otherwise the other side's copy stays intact.
    const Manifest local = manifest(local_), remote = manifest(remote_);
    // With the direction off, the pull may bring the file back to the side that deleted it
    // (the remote still has it); if it does, the copy must be intact.
    for (const std::string path : {"./dir/b.bin"}) {
      SCOPED_TRACE(path);
      if (c.local_to_remote) {
        EXPECT_FALSE(local.contains(path));
        EXPECT_FALSE(remote.contains(path));
      } else {
        ASSERT_TRUE(remote.contains(path)) << describe(remote);
        EXPECT_EQ(remote.at(path), everything.at(path));
        if (local.contains(path)) {
          EXPECT_EQ(local.at(path), everything.at(path));
        }
      }
    }
    for (const std::string path : {"./rdir/nested/y.md"}) {
      SCOPED_TRACE(path);
      if (c.remote_to_local) {
        EXPECT_FALSE(remote.contains(path));
        EXPECT_FALSE(local.contains(path));
      } else {
        ASSERT_TRUE(local.contains(path)) << describe(local);
        EXPECT_EQ(local.at(path), everything.at(path));
        if (remote.contains(path)) {
          EXPECT_EQ(remote.at(path), everything.at(path));
        }
      }
    }
    // Everything else is unchanged and equal on both sides.
    for (const auto& [path, digest] : want) {
      if (path == "./dir/b.bin" || path == "./rdir/nested/y.md") continue;
      EXPECT_EQ(local.count(path) ? local.at(path) : "missing", digest) << "local " << path;
      EXPECT_EQ(remote.count(path) ? remote.at(path) : "missing", digest) << "remote " << path;
    }
    if (HasFailure()) ADD_FAILURE() << "the client's log:\n" << client->log();
    client->process().signal(SIGTERM);
    EXPECT_TRUE(client->process().wait_exit(zelkon::e2e::kExitDeadline).has_value());
    connected_before = client->count_in_log(connected);
    watching_before = client->count_in_log(watching);
  }
}

TEST_F(SyncFixture, WatcherPushesALocalChangeAndARemoteEventTriggersAPull) {
  write_file(local_ / "seed.txt", "seed\n");
  // The interval is an hour: after the first pass only the watcher and the event stream can
  // start a pass within the test's deadline.
  configure(model::SyncDirection::kBidirectional, {}, 3600);
  auto client = start_client();
  const Manifest seed = manifest(local_);
  ASSERT_TRUE(both_sides_become(seed, *client));
  ASSERT_TRUE(client->wait_for_log("SSE connected to '", kSyncDeadline)) << client->log();
  ASSERT_TRUE(client->wait_for_log("filesystem watcher started for '" + std::string(kName) + "'",
                                   kSyncDeadline))
      << client->log();
  const auto port = client->wait_for_port();
  ASSERT_TRUE(port.has_value()) << client->log();
  EventStream events(*port);

  write_file(local_ / "watched" / "new.txt", "made while running\n");
  Manifest want = manifest(local_);
  ASSERT_TRUE(both_sides_become(want, *client));
  const std::string relationship = R"("relationship_name":"docs")";
  EXPECT_TRUE(events.wait_for_activity({relationship, R"("event_type":"push")",
                                        R"("summary":"pushed=1, deleted=0, skipped=1, failed=0")",
                                        R"("files_affected":1)", R"("bytes_transferred":19)"}))
      << events.text();

  // Uploaded through the server's own API, which announces it on the event stream.
  const auto colon = url_.rfind(':');
  httplib::Client http("127.0.0.1", std::stoi(url_.substr(colon + 1)));
  const std::string content = bytes_of(30 * 1024, 9);
  auto put = http.Put("/files/docs/from-remote/pushed.bin",
                      {{"Authorization", "Bearer " + std::string(kApiKey)}}, content,
                      "application/octet-stream");
  ASSERT_TRUE(put);
  ASSERT_LT(put->status, 300) << put->body;
  want = manifest(remote_);
  ASSERT_TRUE(want.contains("./from-remote/pushed.bin"));
  ASSERT_TRUE(both_sides_become(want, *client));
  EXPECT_EQ(zelkon::e2e::read_file(local_ / "from-remote" / "pushed.bin"), content);
  EXPECT_TRUE(events.wait_for_activity(
      {relationship, R"("event_type":"pull")", R"("files_affected":1)",
       R"("summary":"pulled=1, deleted=0, skipped=0, failed=0, symlinks=0")",
       fmt::format(R"("bytes_transferred":{})", content.size())}))
      << events.text();

  client->process().signal(SIGTERM);
  ASSERT_TRUE(client->process().wait_exit(zelkon::e2e::kExitDeadline).has_value());
  // Each kind of pass leaves its own line.
  for (const std::string line : {
           "sync loop active for 'docs' (Bidirectional)",
           "pull sync complete for 'docs': 0 pulled, 0 skipped, 0 failed, 0 deleted, 0 symlinks",
           "push for 'docs': pushed=1, deleted=0, skipped=0, failed=0",
           "push for 'docs': pushed=1, deleted=0, skipped=1, failed=0",
           "pull sync complete for 'docs': 1 pulled, 0 skipped, 0 failed, 0 deleted, 0 symlinks",
           "pull for 'docs': pulled=1, deleted=0, skipped=0, failed=0",
       }) {
    EXPECT_GE(client->count_in_log(line), 1u) << line << "\n" << client->log();
  }
  EXPECT_EQ(client->count_in_log("ERROR"), 0u) << client->log();

  // The stored records, newest first: the initial pass, the watcher's push, the event's pull.
  auto store =
      zelkon::state::StateStore::open((sandbox_.root() / "data" / "state.zelkon").string());
  ASSERT_TRUE(store.has_value()) << store.error().text();
  auto records = zelkon::sync::list_sync_activity(*store, kRelationshipId, 50);
  ASSERT_TRUE(records.has_value()) << records.error().text();
  std::vector<std::string> kinds;
  for (auto it = records->rbegin(); it != records->rend(); ++it) {
    EXPECT_EQ(it->relationship_name, kName);
    if (it->files_affected > 0) kinds.push_back(it->event_type + ":" + it->summary);
  }
  EXPECT_EQ(
      kinds,
      (std::vector<std::string>{
          "full_sync:pull(pulled=0, deleted=0, failed=0), push(pushed=1, deleted=0, failed=0)",
          "push:pushed=1, deleted=0, skipped=1, failed=0",
          "pull:pulled=1, deleted=0, skipped=0, failed=0, symlinks=0",
      }));
}

struct TransferCounts {
  std::size_t pushed = 0;
  std::size_t pulled = 0;
};

// The files each pass summary of the log says were sent or fetched.
TransferCounts transfers_in(const std::string& log) {
  TransferCounts out;
  const auto sum = [&](const std::string& marker) {
    std::size_t total = 0;
    for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
      total += std::stoul(log.substr(at + marker.size(), 12));
    }
    return total;
  };
  out.pushed = sum("push for '" + std::string(kName) + "': pushed=");
  out.pulled = sum("pull for '" + std::string(kName) + "': pulled=");
  return out;
}

struct KillCase {
  const char* name;
  bool files_start_local;  // else they start on the remote side
};

// Kills the instance once the first files of its first pass have crossed, restarts it on
// the same database and waits until both sides hold the original files and nothing else: a
// download's temporary file that a kill leaves behind is removed by the restart.
TEST_F(SyncFixture, AKillInThePassThenARestartLosesNothing) {
  constexpr int kFiles = 400;
  const KillCase cases[] = {{"push", true}, {"pull", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(local_);
    fs::remove_all(remote_);
    fs::remove_all(sandbox_.root() / "data");
    fs::create_directories(sandbox_.root() / "data");
    fs::create_directories(local_);
    fs::create_directories(remote_);
    const fs::path source = c.files_start_local ? local_ : remote_;
    const fs::path target = c.files_start_local ? remote_ : local_;
    for (int i = 0; i < kFiles; ++i) {
      write_file(source / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".bin"),
                 bytes_of(16 * 1024 + i, 100 + i));
    }
    const Manifest wanted = manifest(source);
    ASSERT_EQ(wanted.size(), static_cast<std::size_t>(kFiles));
    configure(model::SyncDirection::kBidirectional, {true, true});

    auto first = start_client();
    // Killed once the first files have reached the other side, before all of them have.
    std::size_t arrived = 0;
    ASSERT_TRUE(wait_until(
        [&] {
          arrived = 0;
          if (fs::exists(target)) {
            for (const auto& e : fs::recursive_directory_iterator(target))
              arrived += e.is_regular_file() ? 1 : 0;
          }
          return arrived >= 5;
        },
        kSyncDeadline))
        << first->log();
    first->process().signal(SIGKILL);
    first->process().wait_exit(zelkon::e2e::kExitDeadline);
    // Whole files only: a transfer cut by the kill leaves a temporary file behind.
    std::size_t at_kill = 0;
    for (const auto& e : fs::recursive_directory_iterator(target)) {
      const bool temporary = e.path().filename().string().starts_with(".");
      at_kill += e.is_regular_file() && !temporary ? 1 : 0;
    }
    ASSERT_LT(at_kill, static_cast<std::size_t>(kFiles))
        << "the pass ended before the kill; use more files";

    // The source side is untouched by the kill; the restart completes the pass.
    EXPECT_EQ(manifest(source), wanted);
    // What a kill during a download leaves (the kill above lands between files as often as
    // not, so one is planted to be sure).
    const fs::path cut = local_ / "d0" / zelkon::sync::new_download_temp_name();
    write_file(cut, "half a file");
    fs::last_write_time(cut, fs::last_write_time(cut) - std::chrono::hours(1));
    const std::size_t log_before = first->log().size();
    auto second = start_client();
    // Hundreds of whole transfers: a sanitised build on a machine busy with a parallel suite
    // needs more than the usual deadline to finish them.
    ASSERT_TRUE(both_sides_become(wanted, *second, kSyncDeadline * 3));
    // The records of files that crossed before the kill were lost with the unfinished batch:
    // the restart finds them equal on both sides instead of sending them again.
    const std::size_t missing = kFiles - at_kill;
    TransferCounts sent;
    const bool counted = wait_until(
        [&] {
          sent = transfers_in(second->log().substr(log_before));
          return (c.files_start_local ? sent.pushed : sent.pulled) >= missing;
        },
        kSyncDeadline);
    EXPECT_TRUE(counted) << second->log();
    EXPECT_EQ(c.files_start_local ? sent.pushed : sent.pulled, missing);
    EXPECT_EQ(c.files_start_local ? sent.pulled : sent.pushed, 0u);
    second->process().signal(SIGTERM);
    EXPECT_TRUE(second->process().wait_exit(zelkon::e2e::kExitDeadline).has_value());
  }
}

}  // namespace

// End-to-end tests of the ways a sync could lose data, through the real executable against an
// in-process stand-in server that tests can script: an unmounted drive, a remote edit that
// lands between the pull's diff and the push, a conflict on a long name, user files that look
// like the client's own temporary files, a download that keeps failing, and a name that is a
// file on one side and a folder on the other. Both sides are compared byte for byte.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_remote.h"
#include "sync_e2e_support.h"

namespace {

namespace fs = std::filesystem;
using zelkon::e2e::ClientProcess;
using zelkon::e2e::edit_file;
using zelkon::e2e::kSyncDeadline;
using zelkon::e2e::Sandbox;
using zelkon::e2e::wait_until;
using zelkon::e2e::write_file;
using zelkon::fake_remote::FakeRemote;
using zelkon::fake_remote::RouteMatch;

constexpr std::string_view kApiKey = "e2e-data-loss-key";

using Tree = zelkon::e2e::FileTree;
using zelkon::e2e::describe_tree;
using zelkon::e2e::file_tree;

// The tree with each conflict copy's time left out of its name ("k (local conflict)").
Tree without_conflict_times(const Tree& tree) {
  static const std::regex time(R"( \(local conflict [^)]*\))");
  Tree out;
  for (const auto& [path, content] : tree)
    out[std::regex_replace(path, time, " (local conflict)")] = content;
  return out;
}

class DataLossFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = sandbox_.root() / "local";
    remote_root_ = sandbox_.root() / "remote";
    remote_ = remote_root_ / "docs";
    fs::create_directories(local_);
    fs::create_directories(remote_);
    auto started = FakeRemote::start({.root = remote_root_, .api_key = std::string(kApiKey)});
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);

    config_file_ = sandbox_.root() / "config" / "zelkon-client" / "config.yaml";
    zelkon::e2e::write_config(config_file_,
                              {.connection_id = "0c0c0c0c-0000-4000-8000-000000000002",
                               .relationship_id = "11111111-0000-4000-8000-000000000002",
                               .url = server_->base_url(),
                               .api_key = std::string(kApiKey),
                               .local = local_});
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  std::unique_ptr<ClientProcess> start_client() {
    auto client = std::make_unique<ClientProcess>(sandbox_, config_file_,
                                                  sandbox_.root() / "data" / "state.zelkon");
    EXPECT_TRUE(client->process().started());
    return client;
  }
  void stop_client(ClientProcess& client) {
    client.process().signal(SIGTERM);
    EXPECT_TRUE(client.process().wait_exit(zelkon::e2e::kExitDeadline).has_value());
  }

  ::testing::AssertionResult both_sides_become(const Tree& wanted, ClientProcess& client) {
    return zelkon::e2e::sides_become(file_tree, describe_tree, local_, remote_, wanted, wanted,
                                     client);
  }
  // The one conflict copy of `name`'s stem on both sides, with the content expected of it.
  ::testing::AssertionResult both_sides_hold_versions(const std::string& name,
                                                      const std::string& theirs,
                                                      const std::string& mine,
                                                      ClientProcess& client) {
    const std::string stem = name.substr(0, name.rfind('.'));
    Tree local, remote;
    const bool agreed = wait_until(
        [&] {
          local = file_tree(local_);
          remote = file_tree(remote_);
          if (local != remote || local.size() != 2 || local[name] != theirs) return false;
          for (const auto& [path, content] : local)
            if (path != name && content == mine && path.find(" (local conflict ") != path.npos)
              return true;
          return false;
        },
        kSyncDeadline);
    if (agreed) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "local:\n"
                                         << describe_tree(local) << "remote:\n"
                                         << describe_tree(remote) << "client log:\n"
                                         << client.log();
  }

  // Both sides hold `wanted` once the times of the conflict copies' names are left out.
  ::testing::AssertionResult both_sides_become_untimed(const Tree& wanted, ClientProcess& client) {
    const auto read = [](const fs::path& root) { return without_conflict_times(file_tree(root)); };
    return zelkon::e2e::sides_become(read, describe_tree, local_, remote_, wanted, wanted, client);
  }
  // The checkpoints of the diff asked for before the first request for `path`, and of the one
  // after it ("" for none; nothing when there is no such pair).
  std::optional<std::pair<std::string, std::string>> checkpoints_around(const std::string& path) {
    std::vector<std::string> before, after;
    bool passed = false;
    for (const auto& request : server_->requests()) {
      if (request.method == "GET" && request.path == path) passed = true;
      if (request.method != "POST" || request.path != "/sync/diff") continue;
      auto body = nlohmann::json::parse(request.body, nullptr, false);
      const auto since =
          body.is_object() ? body.value("since_root_hash", nlohmann::json()) : nlohmann::json();
      (passed ? after : before).push_back(since.is_string() ? since.get<std::string>() : "");
    }
    if (before.empty() || after.empty()) return std::nullopt;
    return std::pair{before.back(), after.front()};
  }

  Sandbox sandbox_;
  fs::path local_, remote_root_, remote_, config_file_;
  std::unique_ptr<FakeRemote> server_;
};

TEST_F(DataLossFixture, AnUnmountedDriveDeletesNothingRemotelyAndIsNotFilled) {
  if (::mount("tmpfs", local_.c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    bool done = false;
    void now() {
      if (!done) ::umount2(at.c_str(), MNT_DETACH);
      done = true;
    }
    ~Unmount() { now(); }
  } unmount{local_};
  Tree files;
  for (int i = 0; i < 8; ++i) files[fmt::format("f{}.txt", i)] = fmt::format("file {}", i);
  for (const auto& [path, content] : files) write_file(local_ / path, content);
  auto client = start_client();
  ASSERT_TRUE(both_sides_become(files, *client));
  stop_client(*client);

  unmount.now();
  ASSERT_TRUE(fs::is_empty(local_));
  client = start_client();
  ASSERT_TRUE(
      client->wait_for_log("is no longer on the device it was synced on; is its drive "
                           "mounted?",
                           kSyncDeadline, 3))
      << client->log();
  EXPECT_EQ(file_tree(remote_), files) << "nothing is deleted remotely";
  EXPECT_TRUE(file_tree(local_).empty()) << "the bare mount point is not filled";
  stop_client(*client);
}

TEST_F(DataLossFixture, ARemoteEditRightAfterTheDiffSurvivesBesideTheLocalEdit) {
  write_file(local_ / "notes.txt", "version 1");
  auto client = start_client();
  ASSERT_TRUE(both_sides_become({{"notes.txt", "version 1"}}, *client));
  stop_client(*client);

  edit_file(local_ / "notes.txt", "edited here while stopped");
  // The remote edit lands just after the first pull's diff was computed.
  server_->after_answer(RouteMatch{"POST", "/sync/diff"},
                        [&] { write_file(remote_ / "notes.txt", "edited there, a moment later"); });
  client = start_client();
  EXPECT_TRUE(both_sides_hold_versions("notes.txt", "edited there, a moment later",
                                       "edited here while stopped", *client));
  stop_client(*client);
}

TEST_F(DataLossFixture, AConflictOnALongNameKeepsBothVersions) {
  std::string name;
  while (name.size() < 236) name += "\xc3\xa9";
  name += ".txt";
  write_file(local_ / name, "version 1");
  auto client = start_client();
  ASSERT_TRUE(both_sides_become({{name, "version 1"}}, *client));
  stop_client(*client);

  edit_file(local_ / name, "edited here");
  edit_file(remote_ / name, "edited there");
  client = start_client();
  EXPECT_TRUE(both_sides_hold_versions(name, "edited there", "edited here", *client));
  stop_client(*client);
}

TEST_F(DataLossFixture, UserFilesNamedLikeTemporaryFilesSyncAndSurviveARestart) {
  write_file(local_ / ".zelkon-pull-mine.txt", "mine");
  write_file(remote_ / ".zelkon-pull-theirs.txt", "theirs");
  const Tree both = {{".zelkon-pull-mine.txt", "mine"}, {".zelkon-pull-theirs.txt", "theirs"}};
  auto client = start_client();
  ASSERT_TRUE(both_sides_become(both, *client));
  stop_client(*client);

  // The start-up clean-up runs, then a few passes.
  client = start_client();
  ASSERT_TRUE(client->wait_for_log("pull sync complete for 'docs'", kSyncDeadline, 3))
      << client->log();
  EXPECT_EQ(file_tree(local_), both);
  EXPECT_EQ(file_tree(remote_), both);
  stop_client(*client);
}

// The server fails b.txt's download for a while. The pull deletes a.txt, deleted on the server,
// and the user makes a.txt again while the client is stopped: a checkpoint held back by b.txt
// listed that deletion again, and the new a.txt lost its name on both sides.
TEST_F(DataLossFixture, AFailingDownloadHoldsNothingBackAndNoDeletionIsAppliedTwice) {
  write_file(remote_ / "a.txt", "a, first");
  write_file(remote_ / "b.txt", "b, first");
  auto client = start_client();
  ASSERT_TRUE(both_sides_become_untimed({{"a.txt", "a, first"}, {"b.txt", "b, first"}}, *client));

  const RouteMatch download_b{"GET", "/files/docs/b.txt"};
  for (int i = 0; i < 2; ++i) server_->queue_status(download_b, 500, "down for now");
  server_->clear_requests();
  write_file(remote_ / "b.txt", "b, second");
  fs::remove(remote_ / "a.txt");
  ASSERT_TRUE(wait_until([&] { return !fs::exists(local_ / "a.txt"); }, kSyncDeadline))
      << client->log();
  // The pass that failed b.txt and deleted a.txt has ended (a pass stopped before its end
  // stores no checkpoint, whatever the failures).
  ASSERT_TRUE(client->wait_for_log("1 failed, 1 deleted", kSyncDeadline)) << client->log();
  stop_client(*client);

  write_file(local_ / "a.txt", "a, made again here");
  client = start_client();
  EXPECT_TRUE(both_sides_become_untimed({{"a.txt", "a, made again here"}, {"b.txt", "b, second"}},
                                        *client));
  stop_client(*client);

  // The pass that failed b.txt moved the checkpoint on.
  const auto since = checkpoints_around("/files/docs/b.txt");
  ASSERT_TRUE(since.has_value());
  EXPECT_NE(since->first, since->second) << "the diff after the failing pass asks from a new "
                                            "checkpoint";
}

// Remote folder "k" against a local file "k", and local folder "m" against a remote file "m":
// each file becomes a conflict copy beside its folder, and both sides end alike.
TEST_F(DataLossFixture, ANameThatIsAFileOnOneSideAndAFolderOnTheOtherKeepsBoth) {
  write_file(local_ / "k", "a local file named k");
  write_file(remote_ / "k" / "inner.txt", "inside the remote folder k");
  write_file(local_ / "m" / "inside.txt", "inside the local folder m");
  write_file(remote_ / "m", "a remote file named m");
  auto client = start_client();
  EXPECT_TRUE(both_sides_become_untimed({{"k (local conflict)", "a local file named k"},
                                         {"k/inner.txt", "inside the remote folder k"},
                                         {"m (local conflict)", "a remote file named m"},
                                         {"m/inside.txt", "inside the local folder m"}},
                                        *client));
  stop_client(*client);
}

}  // namespace

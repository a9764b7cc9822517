// End-to-end tests, through the executable and the stand-in server, of the ordinary actions
// that must delete no file on either side: pointing a relationship at another folder (by the
// API or by editing config.yaml), a drive mounted anew or a folder replaced under a running
// sync, a remote folder emptied behind the client's back, hostile paths sent to the local
// API, a connection changed or deleted under running loops, and nested relationships.
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sync_safety_fixture.h"
#include "tmpfs_mount.h"

namespace zelkon::e2e {
namespace {

constexpr auto kDeadline = kSafetyDeadline;
using Tree = FileTree;

// Deletions are carried both ways in this configuration, so an empty folder compared with the
// state of the previous one would look like four files deleted locally.
TEST_F(SyncSafetyTest, PointingTheRelationshipAtAnEmptyFolderDeletesNoRemoteFile) {
  const Tree files = some_files(4);
  ASSERT_NO_FATAL_FAILURE(start_synced(files));
  const fs::path empty = sandbox_.root() / "empty";
  fs::create_directories(empty);
  // In the format string "{{" and "}}" stand for single braces and the middle "{}" takes the path,
  // giving {"local_path":"..."}.
  const Answer patched =
      call("PATCH", sync_path(), fmt::format(R"({{"local_path":"{}"}})", empty.string()));
  ASSERT_EQ(patched.status, 200) << patched.body;
  // The restarted loop starts afresh: it fills the new folder and deletes nothing.
  EXPECT_TRUE(becomes(empty, files));
  EXPECT_EQ(file_tree(remote_root_ / "docs"), files);
  // The folder left behind must keep its files too.
  EXPECT_EQ(file_tree(local_), files);
  EXPECT_EQ(deletions_heard(), 0u);
}

// The same move as in the previous test, but made while the client is stopped, so it learns of the
// new folder only at its next start and no PATCH announces the change.
TEST_F(SyncSafetyTest, AConfigEditedByHandToAnEmptyFolderDeletesNoRemoteFile) {
  const Tree files = some_files(4);
  ASSERT_NO_FATAL_FAILURE(start_synced(files));
  stop_client();
  const fs::path empty = sandbox_.root() / "empty";
  fs::create_directories(empty);
  // Built from the same configuration as the first start, so the local path is the only difference
  // between the two runs.
  auto edited = sync_config();
  edited.relationships[0].local_path = empty.string();
  ASSERT_NO_FATAL_FAILURE(start_client(edited));
  EXPECT_TRUE(becomes(empty, files));
  EXPECT_EQ(file_tree(remote_root_ / "docs"), files);
  EXPECT_EQ(deletions_heard(), 0u);
}

using zelkon::testing::TmpfsMount;

TEST_F(SyncSafetyTest, AFreshTmpfsMountedAtTheSyncFolderDeletesNoRemoteFile) {
  // Mounted before the files are written, so they live on this drive and disappear from the path
  // with it. Mounting may not be permitted where the tests run, hence the skip.
  TmpfsMount drive(local_);
  if (!drive.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << drive.error;
  const Tree files = some_files(6);
  ASSERT_NO_FATAL_FAILURE(start_synced(files));
  // The client keeps running through the swap. The second mount puts an empty file system at the
  // same path, which a path comparison alone cannot tell from a folder whose six files were
  // deleted.
  drive.unmount();
  TmpfsMount again(local_);
  ASSERT_TRUE(again.mounted) << again.error;
  expect_refused_pass("local folder " + local_.string());
  EXPECT_EQ(file_tree(remote_root_ / "docs"), files);
  EXPECT_TRUE(file_tree(local_).empty()) << "the new drive is not filled";
  EXPECT_EQ(deletions_heard(), 0u);
  stop_client();  // before the mount goes
}

TEST_F(SyncSafetyTest, ASyncFolderReplacedByALinkToAnotherFolderDeletesNoRemoteFile) {
  const Tree files = some_files(5);
  ASSERT_NO_FATAL_FAILURE(start_synced(files));
  const fs::path other = sandbox_.root() / "other";
  fs::create_directories(other);
  std::ofstream(other / "unrelated.txt") << "unrelated";
  // The path stays valid throughout the configuration, but now leads through a link to a directory
  // with other contents.
  fs::rename(local_, sandbox_.root() / "moved-away");
  fs::create_directory_symlink(other, local_);
  expect_refused_pass("is not the folder synced before");
  EXPECT_EQ(file_tree(remote_root_ / "docs"), files);
  // Nothing may be pulled into the linked folder either, and its unrelated file must be neither
  // removed nor pushed to the remote.
  EXPECT_EQ(file_tree(other), (Tree{{"unrelated.txt", "unrelated"}}));
  EXPECT_EQ(deletions_heard(), 0u);
}

TEST_F(SyncSafetyTest, ARemoteFolderEmptiedBehindTheClientsBackDeletesNoLocalFile) {
  const Tree files = some_files(4);
  ASSERT_NO_FATAL_FAILURE(start_synced(files));
  // The files are removed directly on disk, not through the server's routes. Only the contents go:
  // the docs folder itself stays, now empty.
  for (const auto& entry : fs::directory_iterator(remote_root_ / "docs"))
    fs::remove_all(entry.path());
  expect_refused_pass("remote folder /docs/ of 'docs' is gone, empty or holds none");
  // The refusal above came from a manual pass. This event makes the running loop pull by itself,
  // and that way in must be refused as well. It names one file, yet all four must remain locally.
  remote_->publish_event("entries_deleted", {"/docs/f0.txt"});
  ASSERT_TRUE(client_->wait_for_log("pull failed for 'docs': configuration error: remote folder",
                                    kDeadline))
      << client_->log();
  EXPECT_EQ(file_tree(local_), files);
}

TEST_F(SyncSafetyTest, HostileRequestsAreRefusedAndTheServerHearsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_client());
  write_local("seed.txt", "seed");
  write_remote("docs/seed.txt", "seed");
  const std::string id(kRelationshipId);
  struct Case {
    std::string method, path, body;
    int status;
  };
  const std::vector<Case> cases{
      // The relationship's root folder itself, however it is spelled.
      {"DELETE", files_path("%2F"), "", 400},
      {"DELETE", files_path("."), "", 400},
      {"DELETE", files_path("%2E"), "", 400},
      {"DELETE", files_path(".%2F.%2F"), "", 400},
      {"DELETE", files_path("%2F%2E"), "", 400},
      {"PUT", files_path("%2F"), "replacement", 400},
      {"PUT", files_path("%2E%2F"), "replacement", 400},
      {"POST", "/api/v1/files/" + id + "/rename", R"({"from":"/.","to":"/elsewhere"})", 400},
      {"POST", "/api/v1/files/" + id + "/rename", R"({"from":"seed.txt","to":"/"})", 400},
      // Snapshot ids that would reach another route of the server.
      {"POST", "/api/v1/snapshots/" + id + "/%2E/restore", R"({"path":"/seed.txt"})", 400},
      {"POST", "/api/v1/snapshots/" + id + "/%2E%2E/restore", R"({"path":"/seed.txt"})", 400},
      // A NUL byte anywhere: path, query or body.
      {"GET", files_path("seed.txt%00.html?source=local"), "", 400},
      {"GET", files_path("seed.txt%00.html"), "", 400},
      {"DELETE", files_path("seed.txt%00x"), "", 400},
      {"GET", "/api/v1/browse/" + id + "/deleted?path=%2Fseed.txt%00", "", 400},
      {"GET", "/api/v1/versions/" + id + "/history/seed.txt%00.html", "", 400},
      {"POST", "/api/v1/files/" + id + "/open", R"({"path":"seed.txt\u0000.html"})", 400},
      {"POST", "/api/v1/files/" + id + "/restore", R"({"path":"seed.txt\u0000"})", 400},
  };
  // Requests made while the client was starting are dropped here, so what is counted below was
  // sent during the cases.
  remote_->clear_requests();
  for (const auto& c : cases) {
    const Answer answer = call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << ": " << answer.body;
  }
  // Requests are gathered as text instead of counted, so that a failure shows which ones got
  // through.
  std::string heard;
  for (const auto& request : remote_->requests()) {
    if (request.path == "/system/health") continue;  // the connection's health, polled apart
    heard += fmt::format("  {} {}\n", request.method, request.path);
  }
  EXPECT_TRUE(heard.empty()) << "the stand-in heard:\n" << heard;
  EXPECT_EQ(read_file(remote_root_ / "docs" / "seed.txt"), "seed");
  EXPECT_EQ(file_tree(remote_root_ / "docs"), (Tree{{"seed.txt", "seed"}}));
}

// The connection is first pointed at a second server and then deleted, so one loop is followed
// through a restart and a stop. The second server's docs folder starts empty, while three files
// are in place locally and on the first server.
TEST_F(SyncSafetyTest, AChangedOrDeletedConnectionRestartsOrStopsItsLoops) {
  const Tree files = some_files(3);
  ASSERT_NO_FATAL_FAILURE(start_synced(files));
  fake_remote::Options options;
  options.root = sandbox_.root() / "second-remote";
  options.api_key = std::string(kRemoteKey);
  fs::create_directories(options.root / "docs");
  auto second = fake_remote::FakeRemote::start(options);
  ASSERT_TRUE(second.has_value()) << second.error();
  // The first dereference opens the result, which the assertion above has shown to hold a server,
  // and the second follows the pointer inside. The reference is valid as long as `second` lives.
  auto& other = **second;

  const Answer patched = call("PATCH", "/api/v1/connections/" + std::string(kConnectionId),
                              fmt::format(R"({{"url":"{}"}})", other.base_url()));
  ASSERT_EQ(patched.status, 200) << patched.body;
  // Only a restarted loop asks the new server this soon: the interval is an hour.
  EXPECT_TRUE(other.wait_for_requests(1, std::chrono::milliseconds(60'000), [](const auto& r) {
    return r.path == "/sync/diff";
  })) << client_->log();
  // Waiting for the subscription also gives the check for zero subscribers further down its
  // meaning: without it, that count could be zero because nobody had connected yet.
  EXPECT_TRUE(other.wait_for_event_subscribers(1, std::chrono::milliseconds(60'000)));

  const Answer deleted = call("DELETE", "/api/v1/connections/" + std::string(kConnectionId));
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  const Answer status = get("/api/v1/sync/runner/status");
  ASSERT_EQ(status.status, 200);
  ASSERT_TRUE(status.json().is_array() && status.json().size() == 1) << status.body;
  // The relationship outlives its connection: its row remains, with a stopped loop. The default of
  // true makes a missing `running` member fail the check.
  EXPECT_FALSE(status.json()[0].value("running", true)) << status.body;
  // The stopped loop's event stream is closed (the server notices a hang-up when it writes).
  EXPECT_TRUE(wait_until(
      [&] {
        // Published again at each poll, since each write is a chance for the server to notice the
        // closed stream. The path lies outside /docs/.
        other.publish_event("entries_created", {"/elsewhere/ping.txt"});
        return other.event_subscribers() == 0;
      },
      kDeadline));
  EXPECT_EQ(file_tree(local_), files);
  EXPECT_EQ(file_tree(remote_root_ / "docs"), files);
  other.stop();
}

TEST_F(SyncSafetyTest, NestedLocalFoldersAreRefusedNamingTheOtherRelationship) {
  ASSERT_NO_FATAL_FAILURE(start_client());
  // The two literals join into one template. The name fills both `name` and the remote path, so
  // every case has a remote folder of its own and only the local one can collide. As the template
  // is a run-time string, it has to go through fmt::runtime.
  const std::string body_of = R"({{"name":"{}","remote_connection_id":"{}","remote_path":"/{}",)"
                              R"("local_path":"{}","direction":"bidirectional"}})";
  struct Case {
    std::string name;
    fs::path local;
    int status;
  };
  // "inner/.." leads back to the folder itself, so the spelling of a path must not hide an
  // overlap. "beside" must be created, because the change of folder below collides with it.
  const std::vector<Case> cases{
      {"inside", local_ / "inner", 400},
      {"same", local_, 400},
      {"same-with-slash", fs::path(local_.string() + "/"), 400},
      {"same-by-dots", local_ / "inner" / "..", 400},
      {"containing", local_.parent_path(), 400},
      {"beside", sandbox_.root() / "local-2", 201},
  };
  for (const auto& c : cases) {
    const Answer answer =
        call("POST", "/api/v1/sync",
             fmt::format(fmt::runtime(body_of), c.name, kConnectionId, c.name, c.local.string()));
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    if (c.status == 400) {
      // A 400 could also come from a malformed body. The name of the other relationship in the
      // text ties the refusal to the overlap.
      EXPECT_NE(answer.body.find("sync relationship 'docs'"), std::string::npos) << answer.body;
    }
  }
  // A change of folder is held to the same rule.
  const Answer patched =
      call("PATCH", sync_path(),
           fmt::format(R"({{"local_path":"{}"}})", (sandbox_.root() / "local-2" / "sub").string()));
  EXPECT_EQ(patched.status, 400) << patched.body;
  // 'docs' is being moved into a subfolder of local-2, so the error must name 'beside', the holder
  // of that folder, and not the relationship being changed.
  EXPECT_NE(patched.body.find("sync relationship 'beside'"), std::string::npos) << patched.body;
}

}  // namespace
}  // namespace zelkon::e2e

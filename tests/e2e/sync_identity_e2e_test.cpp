// End-to-end tests, through the executable and the stand-in server, of folders and servers that
// look like the ones synced before and are not: a FUSE mount replaced by another at the same
// place, a remote folder replaced or emptied down to a sub-folder, another server behind a
// connection, a relationship deleted and put back, and a user's file named like a download's
// temporary. None of them may delete a user's file on either side.
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/mount.h>

#include <csignal>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "process_util.h"
#include "sync/local_write.h"
#include "sync_safety_fixture.h"

namespace zelkon::e2e {
namespace {

// The magic number statfs gives for a FUSE file system.
constexpr long kFuseSuperMagic = 0x65735546;

// The test's own FUSE file system (tests/support/fuse_mirror_main.cpp) showing `backing` at
// `at` while the object lives. `mounted` is false, with the reason in `error`, where FUSE
// cannot be used here: the test then skips.
class FuseMirror {
 public:
  FuseMirror(const fs::path& backing, const fs::path& at, const fs::path& log) : at_(at) {
#ifndef FUSE_MIRROR_BINARY
    error = "fuse-mirror was not built (libfuse3-dev is missing)";
    return;
#else
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      error = "no usable /dev/fuse here";
      return;
    }
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = test_support::spawn_process({FUSE_MIRROR_BINARY, backing.string(), at.string()},
                                       test_support::current_environment(), out, out);
    ::close(out);
    if (pid_ < 0) {
      error = "fuse-mirror could not be started";
      return;
    }
    mounted = wait_until(
                  [&] {
                    struct statfs info {};
                    if (::statfs(at.c_str(), &info) == 0 && info.f_type == kFuseSuperMagic)
                      return true;
                    return exited(false);
                  },
                  std::chrono::seconds(10)) &&
              !ended_;
    if (!mounted) {
      error = "fuse-mirror did not mount: " + read_file(log);
      stop();
    }
#endif
  }
  FuseMirror(const FuseMirror&) = delete;
  FuseMirror& operator=(const FuseMirror&) = delete;
  ~FuseMirror() { stop(); }

  // Unmounts (detached, as a drive pulled out) and waits for the server to end.
  void stop() {
    if (mounted) ::umount2(at_.c_str(), MNT_DETACH);
    mounted = false;
    if (pid_ <= 0 || ended_) return;
    // The server notices a detached unmount only once the kernel lets the mount go; asked to
    // end, it does so at once.
    ::kill(pid_, SIGTERM);
    if (!wait_until([&] { return exited(false); }, std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      exited(true);
    }
  }

  bool mounted = false;
  std::string error;

 private:
  // True once the server process has ended (reaped here).
  bool exited(bool block) {
    if (ended_) return true;
    int status = 0;
    ended_ = ::waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_;
    return ended_;
  }

  fs::path at_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

using SyncIdentityTest = SyncSafetyTest;

// Every FUSE root has inode 1 and no file system id, and the anonymous device number is handed
// out again: the second mount looks like the first in all three. It holds none of the synced
// files, so the pass refuses and nothing is deleted on the server.
TEST_F(SyncIdentityTest, ALookAlikeFuseMountAtTheSyncFolderDeletesNoRemoteFile) {
  const fs::path first_backing = sandbox_.root() / "fuse-a";
  const fs::path second_backing = sandbox_.root() / "fuse-b";
  fs::create_directories(first_backing);
  fs::create_directories(second_backing);
  write_file(second_backing / "unrelated.txt", "unrelated");
  FuseMirror first(first_backing, local_, sandbox_.root() / "fuse-a.log");
  if (!first.mounted) GTEST_SKIP() << "cannot mount a FUSE file system here: " << first.error;
  const FileTree files = some_files(6);
  ASSERT_NO_FATAL_FAILURE(start_synced(files));
  EXPECT_EQ(file_tree(first_backing), files);

  first.stop();
  FuseMirror second(second_backing, local_, sandbox_.root() / "fuse-b.log");
  ASSERT_TRUE(second.mounted) << second.error;
  expect_refused_pass("holds none of the files synced there");
  EXPECT_EQ(file_tree(remote_root_ / "docs"), files);
  EXPECT_EQ(deletions_heard(), 0u);
  EXPECT_EQ(file_tree(second_backing), (FileTree{{"unrelated.txt", "unrelated"}}))
      << "the look-alike is neither filled nor emptied";
  EXPECT_EQ(file_tree(first_backing), files);
  stop_client();  // before the mount goes
}

// A remote folder that holds none of the files synced from it is not the folder synced before,
// even when it is not empty; the local files stay.
TEST_F(SyncIdentityTest, ARemoteFolderReplacedOrLeftWithAnEmptySubFolderDeletesNoLocalFile) {
  const FileTree files = some_files(4);
  ASSERT_NO_FATAL_FAILURE(start_synced(files));
  const fs::path docs = remote_root_ / "docs";
  const fs::path aside = remote_root_ / "docs-aside";
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases{
      {"renamed away, and another folder made at its name holding other files",
       [&] {
         fs::rename(docs, aside);
         write_file(docs / "other.txt", "other");
       }},
      {"every file gone but an empty sub-folder",
       [&] {
         fs::create_directories(aside);
         for (const auto& [name, content] : files) fs::rename(docs / name, aside / name);
         fs::create_directories(docs / "sub");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    expect_refused_pass("remote folder /docs/ of 'docs' is gone, empty or holds none");
    // Every synced file stays (what the other folder holds may have come down beside them).
    const FileTree local = file_tree(local_);
    for (const auto& [name, content] : files)
      EXPECT_EQ(local.contains(name) ? local.at(name) : "(deleted)", content) << name;
    // The folder put back as it was: the next case starts from the synced state.
    fs::remove_all(docs);
    fs::rename(aside, docs);
    const Answer again = call("POST", sync_path("/trigger"), "{}");
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(file_tree(local_), files);
  }
  EXPECT_EQ(deletions_heard(), 0u);
}

// The connection's URL changed to a server that holds an older copy of the folder: the
// relationship starts afresh. Nothing is deleted on either side, the files the old server had
// and the new one lacks are uploaded, and a file that differs is kept in both versions.
TEST_F(SyncIdentityTest, AConnectionPointedAtAnotherServerDeletesNothingAndUploadsWhatItLacks) {
  FileTree files = some_files(4);
  ASSERT_NO_FATAL_FAILURE(start_synced(files));
  // The last pass against the first server sends a new file.
  write_local("new.txt", "pushed last");
  files["new.txt"] = "pushed last";
  const Answer pushed = call("POST", sync_path("/trigger"), "{}");
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  ASSERT_TRUE(becomes(remote_root_ / "docs", files));

  fake_remote::Options options;
  options.root = sandbox_.root() / "older-remote";
  options.api_key = std::string(kRemoteKey);
  write_file(options.root / "docs" / "f0.txt", "file 0");
  write_file(options.root / "docs" / "f1.txt", "an older f1");
  write_file(options.root / "docs" / "f2.txt", "file 2");
  auto started = fake_remote::FakeRemote::start(options);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& older = **started;
  const Answer patched = call("PATCH", "/api/v1/connections/" + std::string(kConnectionId),
                              fmt::format(R"({{"url":"{}"}})", older.base_url()));
  ASSERT_EQ(patched.status, 200) << patched.body;

  // Both sides end with every file, the older f1 under its name and the local one beside it.
  FileTree local, remote;
  const bool converged = wait_until(
      [&] {
        local = file_tree(local_);
        remote = file_tree(options.root / "docs");
        std::size_t copies = 0;
        for (const auto& [name, content] : local)
          copies += name.starts_with("f1 (local conflict ") && content == "file 1";
        const auto at = [&](const std::string& name) {
          return local.contains(name) ? local.at(name) : "(missing)";
        };
        return local == remote && copies == 1 && local.size() == files.size() + 1 &&
               at("f0.txt") == "file 0" && at("f1.txt") == "an older f1" &&
               at("f2.txt") == "file 2" && at("f3.txt") == "file 3" &&
               at("new.txt") == "pushed last";
      },
      kSafetyDeadline);
  EXPECT_TRUE(converged) << "local:\n"
                         << describe_tree(local) << "new server:\n"
                         << describe_tree(remote) << "client log:\n"
                         << client_->log();
  std::size_t deletions = 0;
  for (const auto& request : older.requests()) deletions += request.method == "DELETE";
  EXPECT_EQ(deletions, 0u);
  EXPECT_EQ(deletions_heard(), 0u);
  EXPECT_EQ(file_tree(remote_root_ / "docs"), files) << "the first server keeps every file";
  stop_client();
  older.stop();
}

// A relationship deleted (through the API, or removed from config.yaml while the client was not
// running) and put back under the same id starts afresh: a file deleted locally meanwhile comes
// back from the server instead of being deleted there.
TEST_F(SyncIdentityTest, ARelationshipDeletedAndPutBackDeletesNoRemoteFile) {
  const FileTree files = some_files(3);
  ASSERT_NO_FATAL_FAILURE(start_synced(files));
  struct Case {
    std::string name;
    std::function<void()> remove;
  };
  const std::vector<Case> cases{
      {"deleted through the API",
       [&] {
         const Answer deleted = call("DELETE", sync_path());
         ASSERT_EQ(deleted.status, 204) << deleted.body;
         stop_client();
       }},
      {"removed from config.yaml by hand",
       [&] {
         stop_client();
         auto without = sync_config();
         without.relationships.clear();
         ASSERT_NO_FATAL_FAILURE(start_client(without));
         EXPECT_TRUE(client_->wait_for_log(
             fmt::format("removed the sync state of deleted relationship {}", kRelationshipId),
             kSafetyDeadline))
             << client_->log();
         stop_client();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.remove());
    fs::remove(local_ / "f0.txt");
    // config.yaml restored by hand, with the relationship under its old id.
    ASSERT_NO_FATAL_FAILURE(start_client(sync_config()));
    EXPECT_TRUE(becomes(local_, files));
    EXPECT_EQ(file_tree(remote_root_ / "docs"), files);
    EXPECT_EQ(deletions_heard(), 0u);
  }
  stop_client();
}

// The start-up clean-up removes a download's temporary left by a killed run, and nothing that
// merely looks like one: the user's file stays and is synced like any other.
TEST_F(SyncIdentityTest, AUsersFileNamedLikeATemporaryDownloadSurvivesTheStartUp) {
  const std::string users = ".zelkon-pull-0123456789abcdef";
  const std::string leftover = zelkon::sync::new_download_temp_name();
  write_local(users, "a user's file");
  write_local(leftover, "half a download");
  for (const auto& name : {users, leftover})
    fs::last_write_time(local_ / name, fs::last_write_time(local_ / name) - std::chrono::hours(1));
  ASSERT_NO_FATAL_FAILURE(start_client(sync_config()));
  const FileTree wanted{{users, "a user's file"}};
  EXPECT_TRUE(becomes(remote_root_ / "docs", wanted));
  EXPECT_TRUE(becomes(local_, wanted));
  stop_client();
}

}  // namespace
}  // namespace zelkon::e2e

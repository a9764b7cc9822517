// The guards that keep a pass from deleting a relationship's files: a local folder that is not
// the one synced before, a relationship pointed at other folders, a remote folder gone or
// emptied, and a server refusing one download for good.
#include "sync/root_guard.h"

#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "state/state_store.h"
#include "state/sync_records.h"
#include "sync/pull_pass.h"
#include "sync/pull_pass_test_util.h"
#include "sync/pull_retries.h"
#include "sync/push_pass.h"
#include "tmpfs_mount.h"

namespace zelkon::sync {
namespace {

namespace fs = std::filesystem;
using fake_remote::RouteMatch;
using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;

using Tree = std::map<std::string, std::string>;

Tree tree_of(const fs::path& root) {
  Tree out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      out[entry.path().lexically_relative(root).string()] = read_file(entry.path());
  return out;
}

using zelkon::testing::TmpfsMount;

class RootGuardTest : public testing::PullPassFixture {
 protected:
  void SetUp() override {
    PullPassFixture::SetUp();
    relationship.delete_propagation = {true, true};
  }
  // Four files synced both ways; the tree they make.
  Tree sync_four_files() {
    Tree files;
    for (int i = 0; i < 4; ++i) files[fmt::format("f{}.txt", i)] = fmt::format("file {}", i);
    for (const auto& [name, content] : files) write_file(local_root / name, content);
    EXPECT_EQ(push_ok().files_pushed, 4u);
    EXPECT_EQ(pull_ok().files_failed, 0u);
    return files;
  }
  Tree remote_tree() { return tree_of(remote_root / "docs"); }
  // Each case of a table gets a relationship of its own on a fresh local folder, and an empty
  // remote folder.
  void start_case(int round) {
    relationship.id = fmt::format("rel-{}", round);
    local_root = folder.path() / fmt::format("local-{}", round);
    relationship.local_path = local_root.string();
    fs::create_directories(local_root);
    fs::create_directories(remote_root / "docs");
    for (const auto& entry : fs::directory_iterator(remote_root / "docs"))
      fs::remove_all(entry.path());
  }
};

// Both passes refuse, before any request, naming what the user can do; nothing changes.
void expect_refused(const std::expected<PushStats, ApiError>& pushed,
                    const std::expected<PullStats, ApiError>& pulled, std::string_view why) {
  ASSERT_FALSE(pushed.has_value()) << why;
  ASSERT_FALSE(pulled.has_value()) << why;
  for (const ApiError& error : {pushed.error(), pulled.error()}) {
    EXPECT_EQ(error.kind(), ApiError::Kind::kConfiguration) << why;
    EXPECT_THAT(error.text(), HasSubstr(kRootGuardAdvice)) << why;
  }
}

TEST_F(RootGuardTest, AFolderThatIsNotTheOneSyncedBeforeDeletesNothingOnEitherSide) {
  struct Case {
    std::string name;
    // Replaces or empties the local folder; the text it gives is the reason to skip the case.
    std::function<std::string(const fs::path& local, const fs::path& elsewhere)> change;
    std::string says;
  };
  const std::vector<Case> cases{
      {"every file deleted by hand",
       [](const fs::path& local, const fs::path&) {
         for (const auto& entry : fs::directory_iterator(local)) fs::remove(entry.path());
         return std::string();
       },
       "is empty while files were synced there"},
      {"the folder replaced by an empty one",
       [](const fs::path& local, const fs::path& elsewhere) {
         fs::rename(local, elsewhere);
         fs::create_directory(local);
         return std::string();
       },
       "is not the folder synced before"},
      {"the folder replaced by a link to another folder on the same disk",
       [](const fs::path& local, const fs::path& elsewhere) {
         fs::rename(local, elsewhere);
         fs::create_directory(elsewhere.string() + "-other");
         write_file(elsewhere.string() + "-other/unrelated.txt", "unrelated");
         fs::create_directory_symlink(elsewhere.string() + "-other", local);
         return std::string();
       },
       "is not the folder synced before"},
      // A look-alike root (another FUSE mount, say) gives the same device, inode and no file
      // system id: only the files it holds tell it apart.
      {"the synced files replaced by another file",
       [](const fs::path& local, const fs::path&) {
         for (const auto& entry : fs::directory_iterator(local)) fs::remove(entry.path());
         write_file(local / "unrelated.txt", "unrelated");
         return std::string();
       },
       "holds none of the files synced there"},
      {"every file deleted but an empty sub-folder",
       [](const fs::path& local, const fs::path&) {
         for (const auto& entry : fs::directory_iterator(local)) fs::remove(entry.path());
         fs::create_directory(local / "sub");
         return std::string();
       },
       "holds none of the files synced there"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(++round);
    const Tree files = sync_four_files();

    ASSERT_EQ(c.change(local_root, folder.path() / fmt::format("moved-{}", round)), "");
    const Tree local_before = tree_of(local_root);
    server->clear_requests();
    auto pushed = push();
    auto pulled = pull();
    expect_refused(pushed, pulled, c.name);
    EXPECT_THAT(pushed.error().text(), HasSubstr(c.says));
    EXPECT_TRUE(server->requests().empty()) << "nothing is asked or sent";
    EXPECT_EQ(remote_tree(), files) << "nothing is deleted remotely";
    EXPECT_EQ(tree_of(local_root), local_before) << "nothing is written or deleted locally";

    // A forced resync starts afresh: it deletes nothing and brings every file back.
    ASSERT_TRUE(state::clear_sync_state(*store, relationship.id).has_value());
    EXPECT_EQ(pull_ok().files_deleted, 0u);
    EXPECT_EQ(push_ok().files_deleted, 0u);
    if (c.name.find("link") != std::string::npos) continue;  // the link's folder stays as is
    for (const auto& [name, content] : files) EXPECT_EQ(read_file(local_root / name), content);
  }
}

TEST_F(RootGuardTest, AFreshTmpfsMountedAtTheSamePlaceDeletesNothing) {
  TmpfsMount drive(local_root);
  if (!drive.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << drive.error;
  const Tree files = sync_four_files();
  drive.unmount();
  // Another, empty file system at the same mount point: the same device number is likely.
  TmpfsMount other(local_root);
  ASSERT_TRUE(other.mounted) << other.error;
  server->clear_requests();
  expect_refused(push(), pull(), "a fresh tmpfs");
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(remote_tree(), files);
  EXPECT_TRUE(fs::is_empty(local_root));
}

TEST_F(RootGuardTest, PointingARelationshipAtOtherFoldersStartsItAfreshAndDeletesNothing) {
  struct Case {
    std::string name;
    std::function<void(model::SyncRelationship&, model::RemoteConnection&)> change;
  };
  const std::vector<Case> cases{
      {"an empty local folder",
       [&](model::SyncRelationship& r, model::RemoteConnection&) {
         fs::create_directories(folder.path() / "new-local");
         r.local_path = (folder.path() / "new-local").string();
       }},
      {"a local folder holding a different version",
       [&](model::SyncRelationship& r, model::RemoteConnection&) {
         fs::create_directories(folder.path() / "other-local");
         write_file(folder.path() / "other-local" / "f1.txt", "my own f1");
         r.local_path = (folder.path() / "other-local").string();
       }},
      {"another remote folder", [&](model::SyncRelationship& r,
                                    model::RemoteConnection&) { r.remote_path = "/elsewhere/"; }},
      {"another connection to the same server",
       [&](model::SyncRelationship& r, model::RemoteConnection& c) {
         c.id = "conn-2";
         r.remote_connection_id = c.id;
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(++round);
    relationship.remote_path = "/docs/";
    connection.id = relationship.remote_connection_id = "conn-1";
    fs::remove_all(remote_root / "elsewhere");
    const Tree files = sync_four_files();

    c.change(relationship, connection);
    const PushStats pushed = push_ok();
    const PullStats pulled = pull_ok();
    EXPECT_EQ(pushed.files_deleted, 0u);
    EXPECT_EQ(pulled.files_deleted, 0u);
    EXPECT_EQ(remote_tree(), files) << "the old remote folder keeps every file";
    EXPECT_EQ(tree_of(local_root), files) << "the old local folder keeps every file";
    const fs::path local_now = relationship.local_path;
    const Tree there = tree_of(local_now);
    for (const auto& [name, content] : files) {
      if (c.name.find("different version") != std::string::npos && name == "f1.txt") continue;
      EXPECT_EQ(there.contains(name) ? there.at(name) : "(missing)", content) << name;
    }
    if (c.name.find("different version") != std::string::npos) {
      // Both versions are kept: the remote one under the name, the local one beside it.
      auto copies = conflict_copies(local_now);
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(read_file(local_now / copies[0]), "my own f1");
      EXPECT_EQ(read_file(local_now / "f1.txt"), "file 1");
    }
  }
}

TEST_F(RootGuardTest, ARemoteFolderGoneOrEmptiedDeletesNothingLocally) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& docs)> change;
  };
  const std::vector<Case> cases{
      {"the remote folder removed", [](const fs::path& docs) { fs::remove_all(docs); }},
      {"every remote file removed",
       [](const fs::path& docs) {
         for (const auto& entry : fs::directory_iterator(docs)) fs::remove_all(entry.path());
       }},
      {"every remote file removed but an empty sub-folder",
       [](const fs::path& docs) {
         for (const auto& entry : fs::directory_iterator(docs)) fs::remove_all(entry.path());
         fs::create_directory(docs / "sub");
       }},
      {"the remote folder renamed away and another made at its name",
       [](const fs::path& docs) {
         fs::rename(docs, docs.string() + "-old");
         write_file(docs / "other.txt", "other");
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(++round);
    const Tree files = sync_four_files();

    c.change(remote_root / "docs");
    auto pulled = pull();
    ASSERT_FALSE(pulled.has_value());
    EXPECT_EQ(pulled.error().kind(), ApiError::Kind::kConfiguration);
    EXPECT_THAT(pulled.error().text(),
                HasSubstr("remote folder /docs/ of 'Docs' is gone, empty or holds none of the "
                          "files synced from it; nothing was deleted locally"));
    EXPECT_EQ(tree_of(local_root), files);
    fs::remove_all(remote_root / "docs-old");
  }
}

// The guard knows the folder synced before by a file of it that has its record: the records of
// the other files are not read (a big folder's took a listing of every record at every pass).
// Unreadable records spread over the listing, far more than the real ones, show a read of them.
TEST_F(RootGuardTest, AFolderHoldingItsSyncedFilesIsKnownWithoutReadingEveryRecord) {
  sync_four_files();
  auto dir = state::relationship_files_dir(relationship.id);
  ASSERT_TRUE(dir);
  std::vector<state::StateStore::Document> unreadable;
  for (int i = 0; i < 256; ++i) {
    std::string name;
    for (int k = 0; k < 32; ++k) name += fmt::format("{:02x}", (i + k) % 256);
    unreadable.push_back({*dir + name + ".json", "not a record"});
  }
  ASSERT_TRUE(store->store_documents(std::move(unreadable)));
  struct stat info {};
  ASSERT_EQ(::stat(local_root.c_str(), &info), 0);
  logging::CaptureLines capture;
  ASSERT_TRUE(
      check_sync_root(*store, relationship, connection.url, local_root.string(), info).has_value());
  EXPECT_FALSE(capture.contains(logging::Level::kWarn, state::kLogTarget, "corrupt JSON"));
  // The listing of every record reads that one first.
  ASSERT_TRUE(holds_none_of_synced_files(*store, relationship.id, [](const auto&) { return true; }));
  EXPECT_TRUE(capture.contains(logging::Level::kWarn, state::kLogTarget, "corrupt JSON"));
}

// A memo of an earlier check says where to look first, never what to decide: a folder changed
// since is refused as a check without the memo refuses it, and a root record cleared while the
// lock was let go is written again by the first check after the memo forgot it.
TEST_F(RootGuardTest, AMemoOfAnEarlierCheckNeverHidesWhatChangedSince) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& local, const fs::path& elsewhere)> change;
    std::string says;  // empty: the check passes
  };
  const std::vector<Case> cases{
      {"nothing changed", [](const fs::path&, const fs::path&) {}, ""},
      {"the file found before deleted, the others kept",
       [](const fs::path& local, const fs::path&) { fs::remove(local / "f0.txt"); }, ""},
      {"every file deleted by hand",
       [](const fs::path& local, const fs::path&) {
         for (const auto& entry : fs::directory_iterator(local)) fs::remove(entry.path());
       },
       "is empty while files were synced there"},
      {"the folder replaced by an empty one",
       [](const fs::path& local, const fs::path& elsewhere) {
         fs::rename(local, elsewhere);
         fs::create_directory(local);
       },
       "is not the folder synced before"},
      {"the synced files replaced by another file",
       [](const fs::path& local, const fs::path&) {
         for (const auto& entry : fs::directory_iterator(local)) fs::remove(entry.path());
         write_file(local / "unrelated.txt", "unrelated");
       },
       "holds none of the files synced there"},
      {"the records of the files found gone, the files kept",
       [this](const fs::path&, const fs::path&) {
         for (int i = 0; i < 4; ++i) {
           ASSERT_TRUE(state::delete_file_sync_meta(*store, relationship.id,
                                                    fmt::format("/docs/f{}.txt", i)));
         }
         ASSERT_TRUE(state::put_file_sync_meta(
             *store, relationship.id,
             model::FileSyncMeta{"/docs/gone.txt", "h", 1, 1, model::FileSyncStatus::kSynced, 1}));
       },
       "holds none of the files synced there"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(++round);
    sync_four_files();
    const auto check = [&](RootGuardMemo* memo) {
      struct stat info {};
      EXPECT_EQ(::stat(local_root.c_str(), &info), 0);
      return check_sync_root(*store, relationship, connection.url, local_root.string(), info, memo);
    };
    RootGuardMemo memo;
    ASSERT_TRUE(check(&memo).has_value());
    c.change(local_root, folder.path() / fmt::format("moved-{}", round));
    const auto without = check(nullptr);
    const auto with = check(&memo);
    ASSERT_EQ(without.has_value(), c.says.empty());
    ASSERT_EQ(with.has_value(), c.says.empty());
    if (!c.says.empty()) {
      EXPECT_THAT(without.error().text(), HasSubstr(c.says));
      EXPECT_EQ(with.error().text(), without.error().text());
      continue;
    }
    // The root record cleared (as a forced resync does, under the pass lock): whoever takes
    // the lock next forgets the root, and its check records the folder again.
    ASSERT_TRUE(check(&memo).has_value());
    ASSERT_TRUE(state::clear_sync_state(*store, relationship.id).has_value());
    memo.forget_root();
    ASSERT_TRUE(check(&memo).has_value());
    auto root = state::get_sync_root(*store, relationship.id);
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(root->has_value()) << "the check after the clearing records the folder again";
  }
}

// The rule both guards share, on its own: records of synced files, no recorded file present.
TEST(HoldsNoneOfSyncedFiles, NeedsASyncedRecordAndStopsAtTheFirstPresent) {
  testing::TempFolder folder("holds-none");
  auto store = state::StateStore::open((folder.path() / "state.zelkon").string()).value();
  auto record = [](std::string path, model::FileSyncStatus status) {
    return model::FileSyncMeta{std::move(path), "h", 1, 1, status, 1};
  };
  ASSERT_TRUE(state::put_file_sync_meta(store, "r", record("/a", model::FileSyncStatus::kSynced)));
  ASSERT_TRUE(state::put_file_sync_meta(store, "r", record("/b", model::FileSyncStatus::kSynced)));
  ASSERT_TRUE(
      state::put_file_sync_meta(store, "r", record("/new", model::FileSyncStatus::kPendingPush)));
  ASSERT_TRUE(
      state::put_file_sync_meta(store, "only-new", record("/n", model::FileSyncStatus::kError)));
  struct Case {
    std::string id;
    std::set<std::string> present;
    bool none;
  };
  const std::vector<Case> cases{
      {"r", {}, true},
      {"r", {"/new"}, false},  // a file this client saw there, though never sent
      {"r", {"/b"}, false},
      {"r", {"/a", "/b"}, false},
      {"only-new", {}, false},  // nothing was synced yet
      {"no-records", {}, false},
  };
  for (const auto& c : cases) {
    std::size_t asked = 0;
    auto none = holds_none_of_synced_files(store, c.id, [&](const model::FileSyncMeta& r) {
      ++asked;
      return c.present.contains(r.path);
    });
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, c.none) << c.id << " with " << c.present.size() << " present";
    if (c.present.size() == 2) {
      EXPECT_EQ(asked, 1u) << "reads stop at the first present";
    }
  }
}

// A connection pointed at another server holding an older copy of the folder starts afresh:
// nothing is deleted on either side, the newer files go to the new server, and a file that
// differs is kept in both versions.
TEST_F(RootGuardTest, AConnectionPointedAtAnotherServerStartsAfreshAndDeletesNothing) {
  Tree files = sync_four_files();
  write_file(local_root / "new.txt", "pushed last");
  ASSERT_EQ(push_ok().files_pushed, 1u);
  files["new.txt"] = "pushed last";
  ASSERT_EQ(remote_tree(), files);

  const fs::path other_root = folder.path() / "other-remote";
  fs::create_directories(other_root / "docs");
  write_file(other_root / "docs" / "f0.txt", "file 0");
  write_file(other_root / "docs" / "f1.txt", "an older f1");
  write_file(other_root / "docs" / "f2.txt", "file 2");
  auto other = fake_remote::FakeRemote::start({.root = other_root, .api_key = "key"});
  ASSERT_TRUE(other.has_value()) << other.error();
  connection.url = (*other)->base_url();

  const PullStats pulled = pull_ok();
  const PushStats pushed = push_ok();
  EXPECT_EQ(pulled.files_deleted, 0u);
  EXPECT_EQ(pushed.files_deleted, 0u);
  const Tree local = tree_of(local_root);
  for (const auto& name : {"f0.txt", "f2.txt", "f3.txt", "new.txt"})
    EXPECT_EQ(local.contains(name) ? local.at(name) : "(missing)", files.at(name)) << name;
  // Both versions of f1 are kept on both sides.
  EXPECT_EQ(read_file(local_root / "f1.txt"), "an older f1");
  auto copies = conflict_copies(local_root);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(local_root / copies[0]), "file 1");
  EXPECT_EQ(tree_of(other_root / "docs"), local);
  (*other)->stop();
}

TEST_F(RootGuardTest, ARemoteDeletionOfSomeFilesStillReachesTheLocalFolder) {
  const Tree files = sync_four_files();
  fs::remove(remote_root / "docs" / "f0.txt");
  EXPECT_EQ(pull_ok().files_deleted, 1u);
  EXPECT_FALSE(fs::exists(local_root / "f0.txt"));
  fs::remove(local_root / "f1.txt");
  EXPECT_EQ(push_ok().files_deleted, 1u);
  EXPECT_FALSE(fs::exists(remote_root / "docs" / "f1.txt"));
}

// No failed download holds the checkpoint back. A refusal is tried by a few passes and then
// given up; a failure that may pass later is tried again, after a growing pause, for as long as
// it fails (here at the first, second, fourth and eighth pass).
TEST_F(RootGuardTest, AFailedDownloadNeverHoldsTheCheckpointAndOnlyARefusalIsGivenUp) {
  struct Case {
    int status;
    bool gives_up;
    std::size_t tries;
  };
  int round = 0;
  for (const Case c :
       {Case{403, true, kPassesBeforeGivingUp}, Case{404, true, kPassesBeforeGivingUp},
        Case{503, false, 4}, Case{429, false, 4}, Case{408, false, 4}}) {
    SCOPED_TRACE(c.status);
    start_case(++round);
    pull_ok();
    const auto before = checkpoint_hash();
    ASSERT_TRUE(before.has_value());
    const std::string name = fmt::format("refused-{}.txt", c.status);
    write_remote("docs/" + name, fmt::format("refused with {}", c.status));
    const RouteMatch download{"GET", "/files/docs/" + name};
    for (int i = 0; i < 10; ++i) server->queue_status(download, c.status, "no");
    const PullStats first = pull_ok();
    EXPECT_EQ(first.files_failed, 1u);
    EXPECT_NE(checkpoint_hash(), before) << "the checkpoint moves at once";
    std::size_t given_up = 0;
    for (int pass = 2; pass <= 8; ++pass) {
      for (const auto& error : pull_ok().errors)
        given_up += error.find("given up after 3 passes") != std::string::npos;
    }
    EXPECT_EQ(given_up, c.gives_up ? 1u : 0u);
    EXPECT_EQ(server->requests_to("GET", download.path).size(), c.tries);
    EXPECT_FALSE(fs::exists(local_root / name));
    server->clear_scripts();
  }
}

}  // namespace
}  // namespace zelkon::sync

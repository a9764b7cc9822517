// The push pass in a hostile world: an unmounted drive, edits on both sides close together, a
// file saved again during its upload, trees deeper than PATH_MAX and folder names not in UTF-8.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "state/sync_records.h"
#include "sync/file_blake3.h"
#include "sync/pull_pass.h"
#include "sync/pull_pass_test_util.h"
#include "sync/push_pass.h"
#include "sync/remote_change_log.h"
#include "tmpfs_mount.h"

namespace zelkon::sync {
namespace {

namespace fs = std::filesystem;
using fake_remote::RouteMatch;
using testing::b3sum;
using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;
using namespace std::chrono_literals;

class PushFaultsTest : public testing::PullPassFixture {
 protected:
  void SetUp() override {
    PullPassFixture::SetUp();
    relationship.delete_propagation.local_to_remote = true;
  }
  std::size_t requests_other_than(std::string_view method, std::string_view path_prefix) {
    std::size_t count = 0;
    for (const auto& request : server->requests())
      if (request.method != method || !request.path.starts_with(path_prefix)) ++count;
    return count;
  }
};

using zelkon::testing::TmpfsMount;

TEST_F(PushFaultsTest, AnUnmountedDriveDeletesNothingOnEitherSide) {
  TmpfsMount drive(local_root);
  if (!drive.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << drive.error;
  for (int i = 0; i < 5; ++i) write_file(local_root / fmt::format("f{}.txt", i), "on the drive");
  ASSERT_EQ(push_ok().files_pushed, 5u);
  ASSERT_EQ(pull_ok().files_failed, 0u);

  drive.unmount();  // the bare, empty mount point remains
  server->clear_requests();
  auto pushed = push();
  auto pulled = pull();
  ASSERT_FALSE(pushed.has_value());
  ASSERT_FALSE(pulled.has_value());
  for (const ApiError& error : {pushed.error(), pulled.error()}) {
    EXPECT_THAT(error.text(), HasSubstr("is no longer on the device it was synced on; is its "
                                        "drive mounted?"));
  }
  EXPECT_TRUE(server->requests().empty()) << "nothing is asked or sent";
  EXPECT_EQ(read_file(remote_root / "docs" / "f0.txt"), "on the drive");
  EXPECT_TRUE(fs::is_empty(local_root));

  // A forced resync accepts the folder where it now is.
  ASSERT_TRUE(state::clear_sync_state(*store, relationship.id).has_value());
  EXPECT_EQ(pull_ok().files_pulled, 5u);
  EXPECT_EQ(push_ok().files_deleted, 0u);
}

TEST_F(PushFaultsTest, FilesDeletedByHandOnTheSameDriveStillReachTheServer) {
  write_file(local_root / "a.txt", "a");
  write_file(local_root / "b.txt", "b");
  write_file(local_root / "c.txt", "c");
  ASSERT_EQ(push_ok().files_pushed, 3u);
  fs::remove(local_root / "a.txt");
  fs::remove(local_root / "b.txt");
  EXPECT_EQ(push_ok().files_deleted, 2u);
  EXPECT_FALSE(fs::exists(remote_root / "docs" / "a.txt"));
  EXPECT_EQ(read_file(remote_root / "docs" / "c.txt"), "c");
}

TEST_F(PushFaultsTest, ARemoteEditBetweenTheDiffAndTheUploadIsKeptBesideTheLocalOne) {
  write_file(local_root / "a.txt", "version 1");
  ASSERT_EQ(push_ok().files_pushed, 1u);
  ASSERT_EQ(pull_ok().files_failed, 0u);
  write_file(local_root / "a.txt", "local edit");
  // The remote edit lands just after the pull's diff was computed: the pull sees nothing.
  server->after_answer(RouteMatch{"POST", "/sync/diff"},
                       [&] { write_file(remote_root / "docs" / "a.txt", "remote edit, newer"); });
  EXPECT_EQ(pull_ok().files_pulled, 0u);
  PushStats pushed = push_ok();
  EXPECT_EQ(pushed.files_pushed, 0u);
  EXPECT_EQ(read_file(remote_root / "docs" / "a.txt"), "remote edit, newer");

  // The next pull keeps both versions, and the push after it sends the local one as a copy.
  EXPECT_EQ(pull_ok().files_pulled, 1u);
  EXPECT_EQ(read_file(local_root / "a.txt"), "remote edit, newer");
  auto copies = conflict_copies(local_root);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(local_root / copies[0]), "local edit");
  EXPECT_EQ(push_ok().files_pushed, 1u);
  EXPECT_EQ(read_file(remote_root / "docs" / copies[0]), "local edit");
  EXPECT_EQ(read_file(remote_root / "docs" / "a.txt"), "remote edit, newer");
}

TEST_F(PushFaultsTest, TheCheckListsEachFolderOncePerPassAndNothingForUnchangedFiles) {
  fs::create_directories(local_root / "sub");
  for (int i = 0; i < 20; ++i) {
    write_file(local_root / fmt::format("f{}.txt", i), "same");
    write_file(local_root / "sub" / fmt::format("g{}.txt", i), "same");
  }
  ASSERT_EQ(push_ok().files_pushed, 40u);
  server->clear_requests();
  EXPECT_EQ(push_ok().files_skipped, 40u);
  EXPECT_TRUE(server->requests().empty());

  for (int i : {3, 7, 11}) {
    write_file(local_root / fmt::format("f{}.txt", i), "changed");
    write_file(local_root / "sub" / fmt::format("g{}.txt", i), "changed");
  }
  server->clear_requests();
  EXPECT_EQ(push_ok().files_pushed, 6u);
  EXPECT_EQ(server->requests_to("GET", "/files/docs").size(), 1u);
  EXPECT_EQ(server->requests_to("GET", "/files/docs/sub").size(), 1u);
  EXPECT_EQ(server->requests_to("PUT", "/files/docs/f3.txt").size(), 1u);
}

// Pages asked for by offset agree with each other only while their folder's names do not
// change. An edit of a file that an arrived page names as the record left it replaces it in
// place, which changes no name, so it is sent before the rest of the listing has arrived; a
// remote file changed since its record is still left alone, and a file new here (a name added)
// waits for the whole listing. The pages are answered slowly, and the uploads counted at each
// answer: the second page is answered well after the first.
TEST_F(PushFaultsTest, AnEditNamedOnAnArrivedPageGoesOutBeforeTheListingEndsAndNothingElseDoes) {
  struct Case {
    const char* name;
    bool remote_changed;  // r0000.txt was changed on the server since its record
    bool new_file;        // a file the server does not hold is made here too
    std::size_t early;    // uploads made before the second page's answer
    std::size_t uploads;  // uploads made by the push
  };
  const Case cases[] = {
      {"edits named on the first and the second page", false, false, 1, 2},
      {"an edit whose remote file changed since its record", true, false, 0, 1},
      {"an edit beside a new file", false, true, 1, 3},
  };
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own, so that no case starts from what the one before left on the server.
    const std::string sub = fmt::format("case{}", folder++);
    for (int i = 0; i < 1500; ++i)
      write_remote(fmt::format("docs/{}/r{:04}.txt", sub, i), "version 1");
    // The first push finds them on the server as they are here, and records them.
    const char* const names[] = {"r0000.txt", "r1499.txt"};
    fs::create_directories(local_root / sub);
    for (const char* name : names) write_file(local_root / sub / name, "version 1");
    ASSERT_EQ(push_ok().files_pushed, 0u);
    for (const char* name : names) {
      write_file(local_root / sub / name, "version 2");
      fs::last_write_time(local_root / sub / name,
                          fs::last_write_time(local_root / sub / name) + 5s);
    }
    if (c.remote_changed) write_remote(fmt::format("docs/{}/r0000.txt", sub), "remote edit");
    if (c.new_file) write_file(local_root / sub / "new.txt", "made here");
    auto uploads = [&] {
      std::size_t count = 0;
      for (const auto& request : server->requests()) count += request.method == "PUT";
      return count;
    };
    std::mutex mu;
    std::vector<std::size_t> uploads_at_answers;
    const RouteMatch pages{"GET", "/files/docs/" + sub};
    server->set_delay(pages, 500ms);
    for (int page = 0; page < 2; ++page) {
      server->after_answer(pages, [&] {
        std::lock_guard lock(mu);
        uploads_at_answers.push_back(uploads());
      });
    }
    server->clear_requests();
    const PushStats pushed = push_ok();
    EXPECT_EQ(pushed.files_pushed, c.uploads);
    EXPECT_EQ(uploads(), c.uploads);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(uploads_at_answers, (std::vector<std::size_t>{0, c.early}));
    }
    const fs::path remote = remote_root / "docs" / sub;
    EXPECT_EQ(read_file(remote / "r0000.txt"), c.remote_changed ? "remote edit" : "version 2");
    EXPECT_EQ(read_file(remote / "r1499.txt"), "version 2");
    EXPECT_EQ(fs::exists(remote / "new.txt"), c.new_file);
    server->clear_scripts();
  }
}

// Edits of many files of a big folder go out while its listing is read again: a listing of
// several pages is complete only once two readings agree, and the push's own uploads changed
// digests between any two of them. They must not fail the listing, and with it the uploads that
// wait for it (here the new file, which needs the whole listing). The pages and the uploads are
// answered slowly, so that the uploads go on over all the readings.
TEST_F(PushFaultsTest, ThePushsOwnUploadsDuringItsFoldersListingFailNone) {
  relationship.delete_propagation.local_to_remote = false;
  std::vector<std::string> names;
  for (int i = 0; i < 1500; i += 50) names.push_back(fmt::format("r{:04}.txt", i));
  for (int i = 0; i < 1500; ++i) write_remote(fmt::format("docs/big/r{:04}.txt", i), "version 1");
  fs::create_directories(local_root / "big");
  for (const auto& name : names) write_file(local_root / "big" / name, "version 1");
  ASSERT_EQ(push_ok().files_pushed, 0u);  // found on the server as they are here: recorded
  for (const auto& name : names) {
    write_file(local_root / "big" / name, "version 2");
    fs::last_write_time(local_root / "big" / name,
                        fs::last_write_time(local_root / "big" / name) + 5s);
  }
  write_file(local_root / "big" / "new.txt", "made here");
  server->set_delay(RouteMatch{"GET", "/files/docs/big"}, 100ms);
  server->set_delay(RouteMatch{"PUT", "/files/docs/big/", true}, 50ms);

  const PushStats pushed = push_ok();
  EXPECT_EQ(pushed.files_failed, 0u) << (pushed.errors.empty() ? "" : pushed.errors.front());
  EXPECT_EQ(pushed.files_pushed, names.size() + 1);
  for (const auto& name : names)
    EXPECT_EQ(read_file(remote_root / "docs" / "big" / name), "version 2") << name;
  EXPECT_EQ(read_file(remote_root / "docs" / "big" / "new.txt"), "made here");
}

// The listing kept for a pass must not hide a remote edit made after it was read. Both files
// are edited on both sides, the remote edits landing right after the first listing's answer
// was made, before any file is checked against it: once the server announced their change (or
// their folder's), neither is overwritten; without that, both are (the API has no conditional
// upload).
TEST_F(PushFaultsTest, ARemoteEditAfterTheFolderWasListedIsNotOverwrittenByALaterUpload) {
  struct Case {
    const char* name;
    std::vector<std::string> announced;  // below the case's folder, announced as changed
    bool kept;                           // whether the remote edits survive the push
  };
  const Case cases[] = {
      {"the files announced", {"/a.txt", "/b.txt"}, true},
      {"their folder announced", {"/"}, true},
      {"another file announced", {"/other.txt"}, false},
      {"nothing announced", {}, false},
  };
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own, so that no case starts from what the one before left on the server.
    const std::string sub = fmt::format("sub{}", folder++);
    fs::create_directories(local_root / sub);
    for (const char* name : {"a.txt", "b.txt"}) write_file(local_root / sub / name, "version 1");
    ASSERT_EQ(push_ok().files_pushed, 2u);
    for (const char* name : {"a.txt", "b.txt"}) {
      // Later than the recorded time, however quickly the edit follows the push.
      write_file(local_root / sub / name, "local edit");
      fs::last_write_time(local_root / sub / name,
                          fs::last_write_time(local_root / sub / name) + 5s);
    }
    RemoteChangeLog changes;
    server->after_answer(RouteMatch{"GET", "/files/docs/" + sub}, [&] {
      for (const char* name : {"a.txt", "b.txt"})
        write_file(remote_root / "docs" / sub / name, "remote edit");
      for (const auto& path : c.announced) changes.note("/docs/" + sub + path);
    });
    server->clear_requests();
    auto pushed = push_pass(*store, connection, relationship, http, jwt_cache, cancel,
                            PushOptions{.remote_changes = &changes});
    ASSERT_TRUE(pushed.has_value()) << pushed.error().text();
    int remote_edits_left = 0;
    for (const char* name : {"a.txt", "b.txt"})
      remote_edits_left += read_file(remote_root / "docs" / sub / name) == "remote edit";
    EXPECT_EQ(remote_edits_left, c.kept ? 2 : 0);
    EXPECT_EQ(pushed->files_pushed, c.kept ? 0u : 2u);
    EXPECT_EQ(server->requests_to("GET", "/files/docs/" + sub).size(), c.kept ? 2u : 1u);
    server->clear_scripts();
  }
}

// A kill loses the records of the unfinished batch, not the uploads they described: the new
// file's record is gone, the edited file's record still names the content before the edit.
// The next passes find both unchanged by content on the server and only record them again.
TEST_F(PushFaultsTest, RecordsLostWithAnUnfinishedBatchCostNoSecondUploadAndNoConflictCopy) {
  write_file(local_root / "edited.txt", "before the edit");
  ASSERT_EQ(push_ok().files_pushed, 1u);
  ASSERT_EQ(pull_ok().files_failed, 0u);
  const auto before_edit = record("/docs/edited.txt");
  ASSERT_TRUE(before_edit.has_value());
  write_file(local_root / "edited.txt", "after the edit");
  write_file(local_root / "new.txt", "brand new");
  ASSERT_EQ(push_ok().files_pushed, 2u);

  ASSERT_TRUE(state::delete_file_sync_meta(*store, relationship.id, "/docs/new.txt").has_value());
  ASSERT_TRUE(state::put_file_sync_meta(*store, relationship.id, *before_edit).has_value());
  server->clear_requests();
  PushStats again = push_ok();
  EXPECT_EQ(again.files_pushed, 0u);
  EXPECT_EQ(again.files_failed, 0u);
  EXPECT_TRUE(server->requests_to("PUT", "/files/docs/edited.txt").empty());
  EXPECT_TRUE(server->requests_to("PUT", "/files/docs/new.txt").empty());
  EXPECT_EQ(record("/docs/edited.txt")->content_hash, b3sum(local_root / "edited.txt"));
  EXPECT_EQ(record("/docs/new.txt")->content_hash, b3sum(local_root / "new.txt"));

  PullStats pulled = pull_ok();
  EXPECT_EQ(pulled.files_pulled, 0u);
  EXPECT_TRUE(conflict_copies(local_root).empty());
  EXPECT_EQ(read_file(local_root / "edited.txt"), "after the edit");
  EXPECT_EQ(push_ok().files_pushed, 0u);
}

TEST_F(PushFaultsTest, ANewFileIsNotSentOverOtherContentAlreadyAtItsPath) {
  write_remote("docs/a.txt", "made on another machine");
  write_remote("docs/b.txt", "same on both");
  write_file(local_root / "a.txt", "made here");
  write_file(local_root / "b.txt", "same on both");
  PushStats pushed = push_ok();
  EXPECT_EQ(pushed.files_pushed, 0u);
  EXPECT_EQ(read_file(remote_root / "docs" / "a.txt"), "made on another machine");
  EXPECT_EQ(record("/docs/b.txt")->content_hash, b3sum(local_root / "b.txt"));
  EXPECT_FALSE(record("/docs/a.txt").has_value());
}

TEST_F(PushFaultsTest, AFileSavedAgainDuringItsUploadIsRecordedAsTheServerGotIt) {
  write_file(local_root / "a.txt", "what the digest read");
  // Between the digest and the upload's read (the upload's token exchange comes in between).
  server->after_answer(RouteMatch{"POST", "/auth/token"}, [&] {
    write_file(local_root / "a.txt", "saved again, longer than before, while it was sent");
  });
  ASSERT_EQ(push_ok().files_pushed, 1u);
  EXPECT_EQ(record("/docs/a.txt")->content_hash, b3sum(remote_root / "docs" / "a.txt"));
  EXPECT_EQ(record("/docs/a.txt")->size, fs::file_size(remote_root / "docs" / "a.txt"));
}

TEST_F(PushFaultsTest, AFolderMovedOutDuringThePushSendsNothingFromWhereItWent) {
  fs::create_directories(local_root / "sub");
  write_file(local_root / "sub" / "a.txt", "a, first");
  write_file(local_root / "sub" / "b.txt", "b, first");
  ASSERT_EQ(push_ok().files_pushed, 2u);
  write_file(local_root / "sub" / "a.txt", "a, edited before the move");
  write_file(local_root / "sub" / "b.txt", "b, edited before the move");
  // Once the first of the two edits is sent, the folder leaves the sync folder and another
  // takes its name: the second edit's bytes are no longer in the sync folder.
  const fs::path away = local_root.parent_path() / "moved-away";
  server->after_answer(RouteMatch{"PUT", "/files/docs/sub/", true}, [&] {
    fs::rename(local_root / "sub", away);
    fs::create_directories(local_root / "sub");
    write_file(local_root / "sub" / "a.txt", "a, in the folder that took the name");
    write_file(local_root / "sub" / "b.txt", "b, in the folder that took the name");
  });
  push_ok();
  int sent_from_away = 0;
  for (const char* name : {"a.txt", "b.txt"}) {
    const std::string there = read_file(remote_root / "docs" / "sub" / name);
    if (there.ends_with("edited before the move")) ++sent_from_away;
    // Whatever the server holds, the record says so: the next pass sends what differs.
    EXPECT_EQ(record(fmt::format("/docs/sub/{}", name))->content_hash,
              b3sum(remote_root / "docs" / "sub" / name));
  }
  EXPECT_EQ(sent_from_away, 1) << "only the edit sent before the move may come from there";
  push_ok();
  EXPECT_EQ(read_file(remote_root / "docs" / "sub" / "a.txt"),
            "a, in the folder that took the name");
  EXPECT_EQ(read_file(remote_root / "docs" / "sub" / "b.txt"),
            "b, in the folder that took the name");
}

TEST_F(PushFaultsTest, APathDeeperThanPathMaxDoesNotStopThePush) {
  write_file(local_root / "fine.txt", "fine");
  // 20 folders of 250 bytes: 5,000 bytes, beyond PATH_MAX (4,096); made relative to each
  // other, since no call can take the whole path.
  int fd = ::open(local_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < 20; ++level) {
    const std::string name = fmt::format("{:03}", level) + std::string(247, 'd');
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << std::strerror(errno);
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(child, 0);
    fd = child;
  }
  const int file = ::openat(fd, "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "deep", 4), 4);
  ::close(file);
  ::close(fd);
  struct RemoveDeepTree {
    fs::path root;
    ~RemoveDeepTree() { std::system(fmt::format("rm -rf '{}'", root.string()).c_str()); }
  } cleanup{local_root};

  PushStats pushed = push_ok();
  EXPECT_EQ(read_file(remote_root / "docs" / "fine.txt"), "fine");
  EXPECT_EQ(pushed.files_pushed, 1u);
  EXPECT_EQ(push_ok().files_deleted, 0u);
}

TEST_F(PushFaultsTest, FilesBeyondPathMaxAreReadSentAndDeletedRelativeToTheirFolder) {
  // A local root of about 3,800 bytes: a file two folders below it lies beyond PATH_MAX
  // (4,096) locally, while its remote path stays short enough for the stand-in's disk.
  const testing::RootNearPathMax deep(local_root);
  const fs::path& deep_root = deep.path;
  relationship.local_path = deep_root.string();
  int fd = ::open(deep_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string folder(250, 'f');
  ASSERT_EQ(::mkdirat(fd, folder.c_str(), 0755), 0) << std::strerror(errno);
  const int inner = ::openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(fd);
  ASSERT_GE(inner, 0);
  auto put = [&](const char* name, std::string_view bytes) {
    const int file = ::openat(inner, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(file);
  };
  put("deep.txt", "deep content");
  put("gone.txt", "deleted soon");
  ASSERT_EQ(::symlinkat("deep.txt", inner, "link"), 0);
  ASSERT_GT((deep_root / folder / "deep.txt").native().size(), std::size_t{PATH_MAX});

  PushStats pushed = push_ok();
  EXPECT_EQ(pushed.files_failed, 0u) << (pushed.errors.empty() ? "" : pushed.errors[0]);
  EXPECT_EQ(pushed.files_pushed, 3u);
  EXPECT_EQ(read_file(remote_root / "docs" / folder / "deep.txt"), "deep content");
  EXPECT_EQ(fs::read_symlink(remote_root / "docs" / folder / "link"), "deep.txt");
  ASSERT_TRUE(record("/docs/" + folder + "/deep.txt").has_value());
  EXPECT_EQ(record("/docs/" + folder + "/deep.txt")->content_hash,
            b3sum(remote_root / "docs" / folder / "deep.txt"));

  ASSERT_EQ(::unlinkat(inner, "gone.txt", 0), 0);
  ::close(inner);
  EXPECT_EQ(push_ok().files_deleted, 1u);
  EXPECT_FALSE(fs::exists(remote_root / "docs" / folder / "gone.txt"));
  EXPECT_TRUE(fs::exists(remote_root / "docs" / folder / "deep.txt"));
}

TEST_F(PushFaultsTest, FoldersNotNamedInUtf8AreSkippedWithAWarningAndCountAsPresent) {
  fs::create_directories(local_root / "dir\xfe");
  fs::create_directories(local_root / "dir\xff");
  write_file(local_root / "dir\xfe" / "inside.txt", "first folder");
  write_file(local_root / "dir\xff" / "inside.txt", "second folder");
  write_file(local_root / "fine.txt", "fine");
  logging::CaptureLines lines;
  PushStats pushed = push_ok();
  EXPECT_EQ(pushed.files_pushed, 1u);
  EXPECT_EQ(pushed.files_skipped, 2u);
  EXPECT_TRUE(lines.contains(logging::Level::kWarn, kPushLogTarget, "is not valid UTF-8"));
  EXPECT_EQ(server->requests_to("PUT", "/files/docs/dir\xef\xbf\xbd/inside.txt").size(), 0u);
  EXPECT_FALSE(fs::exists(remote_root / "docs" / "dir\xef\xbf\xbd"));
}

// Writes a file, making its folders first.
void write_new(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  write_file(path, content);
}

// Every regular file below `root` by relative path, with its content.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).string()] = read_file(entry);
  return out;
}

TEST_F(PushFaultsTest, ARenamedFolderIsMovedRemotelyWithNothingLostOrDuplicated) {
  const std::map<std::string, std::string> before = {{"old/a.txt", "a"},
                                                     {"old/twin1.txt", "same"},
                                                     {"old/twin2.txt", "same"},
                                                     {"old/sub/c.txt", "c"}};
  for (const auto& [path, content] : before) write_new(local_root / path, content);
  ASSERT_EQ(push_ok().files_pushed, 4u);
  ASSERT_EQ(pull_ok().files_failed, 0u);

  fs::rename(local_root / "old", local_root / "new");
  std::map<std::string, std::string> after;
  for (const auto& [path, content] : before) after["new" + path.substr(3)] = content;
  server->clear_requests();
  PushStats pushed = push_ok();
  EXPECT_EQ(pushed.files_failed, 0u) << (pushed.errors.empty() ? "" : pushed.errors[0]);
  EXPECT_EQ(pushed.files_pushed, 4u);
  EXPECT_EQ(pushed.total_bytes, 0u) << "moved on the server, not sent again";
  EXPECT_EQ(files_below(remote_root / "docs"), after);
  EXPECT_FALSE(fs::exists(remote_root / "docs" / "old" / "a.txt"));
  for (const auto& [path, content] : after) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(record("/docs/" + path).has_value());
    EXPECT_EQ(record("/docs/" + path)->content_hash, b3sum(local_root / path));
  }
  for (const auto& [path, content] : before) EXPECT_FALSE(record("/docs/" + path).has_value());

  // The pull that lists the moves changes nothing here, and the passes after it are idle.
  PullStats pulled = pull_ok();
  EXPECT_EQ(pulled.files_pulled, 0u);
  EXPECT_EQ(pulled.files_failed, 0u) << (pulled.errors.empty() ? "" : pulled.errors[0]);
  EXPECT_EQ(files_below(local_root), after);
  EXPECT_FALSE(fs::exists(local_root / "old"));
  PushStats idle = push_ok();
  EXPECT_EQ(idle.files_pushed + idle.files_deleted + idle.files_failed, 0u);
  EXPECT_EQ(files_below(remote_root / "docs"), after);
}

TEST_F(PushFaultsTest, AFileOrLinkReplacedByAFolderHereBecomesAFolderOnTheRemote) {
  write_file(local_root / "was-file", "a file first");
  fs::create_symlink("somewhere", local_root / "was-link");
  ASSERT_EQ(push_ok().files_pushed, 2u);
  ASSERT_EQ(pull_ok().files_failed, 0u);  // records the link the push sent
  ASSERT_TRUE(record("/docs/was-link").has_value());

  fs::remove(local_root / "was-file");
  fs::remove(local_root / "was-link");
  write_new(local_root / "was-file" / "inside.txt", "in the folder that was a file");
  write_new(local_root / "was-link" / "inside.txt", "in the folder that was a link");
  const auto here = files_below(local_root);
  PushStats pushed = push_ok();
  EXPECT_EQ(pushed.files_failed, 0u) << (pushed.errors.empty() ? "" : pushed.errors[0]);
  EXPECT_EQ(pushed.files_pushed, 2u);
  EXPECT_EQ(files_below(remote_root / "docs"), here);
  EXPECT_FALSE(record("/docs/was-file").has_value());
  EXPECT_FALSE(record("/docs/was-link").has_value());

  // The pull that lists the change leaves the folders alone; nothing is left to do after it.
  PullStats pulled = pull_ok();
  EXPECT_EQ(pulled.files_failed, 0u) << (pulled.errors.empty() ? "" : pulled.errors[0]);
  EXPECT_EQ(files_below(local_root), here);
  EXPECT_TRUE(conflict_copies(local_root).empty());
  PushStats idle = push_ok();
  EXPECT_EQ(idle.files_pushed + idle.files_deleted + idle.files_failed, 0u);
  EXPECT_EQ(files_below(remote_root / "docs"), here);
}

TEST_F(PushFaultsTest, AFileEditedThereIsNotRemovedToPlaceAFolderMadeHere) {
  write_file(local_root / "name", "a file first");
  ASSERT_EQ(push_ok().files_pushed, 1u);
  write_file(remote_root / "docs" / "name", "edited there since");
  fs::remove(local_root / "name");
  write_new(local_root / "name" / "inside.txt", "made here");
  PushStats pushed = push_ok();
  EXPECT_EQ(pushed.files_pushed, 0u);
  EXPECT_EQ(read_file(remote_root / "docs" / "name"), "edited there since");
}

// A remote folder is replaced by a file made here only when the records vouch for all of it.
// A rename on the server between two pages of its listing keeps the count and shows the
// renamed entry in no page: the folder looked vouched for, and the entry went with it.
TEST_F(PushFaultsTest, AFolderRenamedInBetweenItsListingsPagesIsNotReplacedByAFile) {
  relationship.delete_propagation.local_to_remote = false;  // only the replacement is looked at
  const fs::path big = remote_root / "docs" / "k";
  fs::create_directories(big);
  std::vector<model::FileSyncMeta> records;
  const std::int64_t now = 1'700'000'000'000;
  for (int i = 0; i < 1001; ++i) {
    const std::string name = fmt::format("f{:05}.txt", i);
    std::ofstream(big / name) << "x";
    records.push_back(
        {"/docs/k/" + name, blake3_hex("x"), 1, now, model::FileSyncStatus::kSynced, now});
  }
  ASSERT_TRUE(state::put_file_sync_metas(*store, relationship.id, records).has_value());
  write_file(local_root / "k", "a file made here in the folder's place");
  server->after_answer(RouteMatch{"GET", "/files/docs/k"},
                       [big] { fs::rename(big / "f01000.txt", big / "a-new.txt"); });

  push_ok();
  EXPECT_TRUE(fs::is_directory(big));
  EXPECT_TRUE(fs::exists(big / "a-new.txt")) << "a name no record vouches for went";
  EXPECT_TRUE(server->requests_to("DELETE", "/files/docs/k").empty());
}

TEST_F(PushFaultsTest, ALinkWhoseTargetHoldsALineBreakIsNotSent) {
  // The target travels in a header: sent as it is, it would add a header of its own.
  fs::create_symlink("a\r\nX-Injected: 1", local_root / "evil");
  fs::create_symlink("a.txt", local_root / "fine");
  PushStats pushed = push_ok();
  EXPECT_EQ(pushed.files_pushed, 1u);
  EXPECT_EQ(pushed.files_failed, 1u);
  ASSERT_EQ(pushed.errors.size(), 1u);
  EXPECT_THAT(pushed.errors[0], HasSubstr("line break"));
  EXPECT_TRUE(server->requests_to("PUT", "/files/docs/evil").empty());
  EXPECT_EQ(fs::read_symlink(remote_root / "docs" / "fine"), "a.txt");
}

}  // namespace
}  // namespace zelkon::sync

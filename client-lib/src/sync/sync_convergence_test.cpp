// Passes that converge on hostile input: bodies that are not what the diff announced, edits that
// keep a file's size and time, permission bits, filters that change, deletions on either side,
// paths deeper than PATH_MAX and entries that change kind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/sync_records.h"
#include "sync/pull_pass.h"
#include "sync/pull_pass_test_util.h"
#include "sync/push_pass.h"

namespace zelkon::sync {
namespace {

namespace fs = std::filesystem;
using fake_remote::RouteMatch;
using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;

class ConvergenceTest : public testing::PullPassFixture {
 protected:
  // One replication: the pull, then the push, as the loop runs them.
  void pass() {
    PullStats pulled = pull_ok();
    EXPECT_EQ(pulled.files_failed, 0u) << (pulled.errors.empty() ? "" : pulled.errors[0]);
    PushStats pushed = push_ok();
    EXPECT_EQ(pushed.files_failed, 0u) << (pushed.errors.empty() ? "" : pushed.errors[0]);
  }
  // The state store closed and opened again, as by a restart of the client.
  void restart() {
    store.reset();
    auto opened = state::StateStore::open((folder.path() / "state.zelkon").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    store.emplace(std::move(*opened));
  }
  static std::uint32_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
  }
  static void set_time(const fs::path& path, timespec when) {
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  static timespec time_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mtim;
  }
};

TEST_F(ConvergenceTest, ABodyThatIsNotTheAnnouncedContentIsNotWritten) {
  struct Case {
    const char* name;
    std::string served;  // what the server holds by the time the body is asked for
  } cases[] = {
      {"same length, other bytes", "VERSION 2!"},
      {"shorter", "v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = fmt::format("docs/{}.txt", c.served.size());
    const std::string remote = "/" + file;
    const fs::path local = local_root / fs::path(file).filename();
    write_remote(file, "original");
    ASSERT_EQ(pull_ok().files_pulled, 1u);
    const auto old_record = record(remote);
    const auto old_checkpoint = checkpoint_hash();

    write_remote(file, "version 2!");
    // Changed again right after the diff announced "version 2!": the body is something else.
    server->after_answer(RouteMatch{"POST", "/sync/diff"}, [&] { write_remote(file, c.served); });
    PullStats stats = pull_ok();
    EXPECT_EQ(stats.files_failed, 1u);
    EXPECT_EQ(stats.files_pulled, 0u);
    ASSERT_EQ(stats.errors.size(), 1u);
    EXPECT_THAT(stats.errors[0], HasSubstr("failed to download " + remote));
    EXPECT_EQ(read_file(local), "original");
    EXPECT_EQ(record(remote), old_record);
    EXPECT_NE(checkpoint_hash(), old_checkpoint) << "the rest of the diff was applied";
    auto waiting = state::get_pull_retries(*store, relationship.id);
    ASSERT_TRUE(waiting.has_value());
    ASSERT_EQ(waiting->entries.size(), 1u) << "retried by a later pass";
    EXPECT_EQ(waiting->entries[0].path, remote);
    EXPECT_TRUE(testing::leftover_temp_files(local_root).empty());

    // The next pass is announced what the server now holds, and takes it.
    EXPECT_EQ(pull_ok().files_failed, 0u);
    EXPECT_EQ(read_file(local), c.served);
    EXPECT_EQ(record(remote)->content_hash, testing::b3sum(local));
  }
}

TEST_F(ConvergenceTest, ALocalEditThatKeptSizeAndTimeIsKeptAsAConflictCopy) {
  write_remote("docs/notes.txt", "first");
  ASSERT_EQ(pull_ok().files_pulled, 1u);
  const fs::path local = local_root / "notes.txt";
  const timespec synced_time = time_of(local);
  // As `cp -p`, `rsync -t` or `touch -r` leave it: new bytes, same size, the recorded time.
  write_file(local, "MINE!");
  set_time(local, synced_time);
  write_remote("docs/notes.txt", "third");

  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_failed, 0u);
  EXPECT_EQ(read_file(local), "third");
  auto copies = conflict_copies(local_root);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(local_root / copies[0]), "MINE!");
}

TEST_F(ConvergenceTest, AReplacedFileKeepsItsPermissionBitsAndANewOneGetsTheDefault) {
  for (std::uint32_t mode : {0600u, 0755u, 0640u}) {
    SCOPED_TRACE(fmt::format("{:o}", mode));
    const std::string name = fmt::format("f{:o}", mode);
    write_remote("docs/" + name, "one");
    ASSERT_EQ(pull_ok().files_pulled, 1u);
    fs::permissions(local_root / name, static_cast<fs::perms>(mode));
    write_remote("docs/" + name, "two");
    ASSERT_EQ(pull_ok().files_pulled, 1u);
    EXPECT_EQ(read_file(local_root / name), "two");
    EXPECT_EQ(mode_of(local_root / name), mode);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  write_remote("docs/new.txt", "new");
  ASSERT_EQ(pull_ok().files_pulled, 1u);
  EXPECT_EQ(mode_of(local_root / "new.txt"), 0666u & ~mask);
}

TEST_F(ConvergenceTest, FilesDatedBefore1970AreSyncedBothWays) {
  relationship.delete_propagation.local_to_remote = true;
  write_file(local_root / "old.txt", "from an old archive");
  set_time(local_root / "old.txt", timespec{-86'400 * 365, 0});
  pass();
  EXPECT_EQ(read_file(remote_root / "docs" / "old.txt"), "from an old archive");

  write_remote("docs/older.txt", "also old");
  set_time(remote_root / "docs" / "older.txt", timespec{-1000, 500'000'000});
  pass();
  EXPECT_EQ(read_file(local_root / "older.txt"), "also old");
  PushStats idle = push_ok();
  EXPECT_EQ(idle.files_pushed + idle.files_failed, 0u);
}

TEST_F(ConvergenceTest, AChangedFilterBringsWhatItNowAdmitsAndDeletesNothingItHides) {
  relationship.delete_propagation.local_to_remote = true;
  relationship.filter = "*.txt";
  write_remote("docs/a.txt", "text");
  write_remote("docs/b.md", "markdown");
  pass();
  EXPECT_TRUE(fs::exists(local_root / "a.txt"));
  EXPECT_FALSE(fs::exists(local_root / "b.md"));

  relationship.filter.reset();
  pass();
  EXPECT_EQ(read_file(local_root / "b.md"), "markdown");
  EXPECT_TRUE(conflict_copies(local_root).empty());

  // A filter that now hides files already synced leaves them where they are, on both sides.
  relationship.filter = "*.md";
  pass();
  pass();
  EXPECT_TRUE(fs::exists(local_root / "a.txt"));
  EXPECT_TRUE(fs::exists(remote_root / "docs" / "a.txt"));
  EXPECT_TRUE(fs::exists(local_root / "b.md"));
}

// Deletions made between two passes, or while the client was stopped, under every setting.
TEST_F(ConvergenceTest, DeletionsConvergeUnderEverySetting) {
  struct Case {
    bool local_to_remote, remote_to_local;
    bool deleted_here;  // else deleted on the server
    bool while_stopped;
    bool local_after, remote_after;
  };
  std::vector<Case> cases;
  for (bool stopped : {false, true}) {
    for (bool l2r : {false, true}) {
      for (bool r2l : {false, true}) {
        // Deleted here: sent to the server only with local_to_remote; without it the server's
        // copy comes back, since the server still lists it.
        cases.push_back({l2r, r2l, true, stopped, !l2r, !l2r});
        // Deleted on the server: removed here only with remote_to_local; without it the local
        // copy stays and is not sent again (its record says it is synced).
        cases.push_back({l2r, r2l, false, stopped, !r2l, false});
      }
    }
  }
  // One file stays on both sides: an emptied folder is refused as a replaced one, not synced.
  write_file(local_root / "kept.txt", "kept");
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = fmt::format("c{}.txt", n++);
    SCOPED_TRACE(fmt::format("{} local_to_remote {} remote_to_local {} deleted {}{}", name,
                             c.local_to_remote, c.remote_to_local,
                             c.deleted_here ? "here" : "on the server",
                             c.while_stopped ? " while stopped" : ""));
    relationship.delete_propagation.local_to_remote = c.local_to_remote;
    relationship.delete_propagation.remote_to_local = c.remote_to_local;
    write_file(local_root / name, "made here");
    pass();
    ASSERT_TRUE(fs::exists(remote_root / "docs" / name));
    if (c.deleted_here) {
      fs::remove(local_root / name);
    } else {
      fs::remove(remote_root / "docs" / name);
    }
    if (c.while_stopped) restart();
    pass();
    pass();
    EXPECT_EQ(fs::exists(local_root / name), c.local_after);
    EXPECT_EQ(fs::exists(remote_root / "docs" / name), c.remote_after);
    EXPECT_TRUE(conflict_copies(local_root).empty());
  }
}

// A local root near PATH_MAX: every entry two folders below it lies beyond, locally only.
TEST_F(ConvergenceTest, PathsBeyondPathMaxAreCreatedUpdatedAndDeletedFolderByFolder) {
  const testing::RootNearPathMax deep(local_root);
  const fs::path& deep_root = deep.path;
  relationship.local_path = deep_root.string();
  const std::string outer(200, 'o'), inner(200, 'i');
  const std::string file = "docs/" + outer + "/" + inner + "/deep.txt";
  ASSERT_GT((deep_root / outer / inner / "deep.txt").native().size(), std::size_t{PATH_MAX});
  auto read_deep = [&]() -> std::string {
    auto dir = open_entry_dir(deep_root, outer + "/" + inner + "/deep.txt", false);
    if (!dir) return "<" + dir.error().message() + ">";
    const int fd = ::openat(dir->fd(), dir->name().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    std::string text(64, '\0');
    const ssize_t got = ::read(fd, text.data(), text.size());
    ::close(fd);
    text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return text;
  };

  write_remote(file, "created");
  // A second file stays: a remote folder left with none of its synced files (only empty
  // folders) is taken for another one, and its deletion is refused.
  write_remote("docs/keep.txt", "kept");
  PullStats created = pull_ok();
  EXPECT_EQ(created.files_failed, 0u) << (created.errors.empty() ? "" : created.errors[0]);
  EXPECT_EQ(read_deep(), "created");

  write_remote(file, "updated");
  PullStats updated = pull_ok();
  EXPECT_EQ(updated.files_failed, 0u) << (updated.errors.empty() ? "" : updated.errors[0]);
  EXPECT_EQ(read_deep(), "updated");

  fs::remove(remote_root / file);
  PullStats deleted = pull_ok();
  EXPECT_EQ(deleted.files_failed, 0u) << (deleted.errors.empty() ? "" : deleted.errors[0]);
  EXPECT_EQ(deleted.files_deleted, 1u);
  EXPECT_EQ(read_deep(), "<missing>");
}

TEST_F(ConvergenceTest, AFolderOrLinkReplacedHereByAFileOrLinkReachesTheServer) {
  struct Case {
    const char* name;
    bool was_folder;  // else a link
    bool becomes_link;
  } cases[] = {
      {"folder-to-file", true, false},
      {"folder-to-link", true, true},
      {"link-to-file", false, false},
  };
  relationship.delete_propagation.local_to_remote = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path here = local_root / c.name;
    const fs::path there = remote_root / "docs" / c.name;
    if (c.was_folder) {
      fs::create_directories(here / "sub");
      write_file(here / "inside.txt", "inside");
      write_file(here / "sub" / "deeper.txt", "deeper");
    } else {
      fs::create_symlink("somewhere", here);
    }
    pass();
    ASSERT_TRUE(fs::exists(fs::symlink_status(there)));

    fs::remove_all(here);
    if (c.becomes_link) {
      fs::create_symlink("elsewhere", here);
    } else {
      write_file(here, "a file now");
    }
    for (int i = 0; i < 3; ++i) pass();
    if (c.becomes_link) {
      ASSERT_TRUE(fs::is_symlink(there));
      EXPECT_EQ(fs::read_symlink(there), "elsewhere");
    } else {
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(there)));
      EXPECT_EQ(read_file(there), "a file now");
    }
    EXPECT_TRUE(conflict_copies(local_root).empty());
  }

  // An unchanged link is not sent again.
  server->clear_requests();
  PushStats idle = push_ok();
  EXPECT_EQ(idle.files_pushed, 0u);
  EXPECT_TRUE(server->requests_to("PUT", "/files/docs/folder-to-link").empty());
}

TEST_F(ConvergenceTest, AFolderChangedOnTheServerIsNotRemovedForAFileMadeHere) {
  fs::create_directories(local_root / "name");
  write_file(local_root / "name" / "inside.txt", "inside");
  pass();
  write_remote("docs/name/added-there.txt", "made on the server since");
  fs::remove_all(local_root / "name");
  write_file(local_root / "name", "a file now");
  PushStats pushed = push_ok();
  EXPECT_EQ(pushed.files_pushed, 0u);
  EXPECT_EQ(read_file(remote_root / "docs" / "name" / "added-there.txt"),
            "made on the server since");
}

}  // namespace
}  // namespace zelkon::sync

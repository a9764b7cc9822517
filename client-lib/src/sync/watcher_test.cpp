// Tests of the inotify watcher on real temporary folders.
#include "sync/watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "sync/sync_test_util.h"

namespace zelkon::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Collected;
using testing::count_descriptors;
using testing::eventually;
using ::testing::IsEmpty;
using testing::TempFolder;
using testing::write_file;
using Kind = FsChangeKind;

// Every watcher in these tests starts with these times, so a change arrives only after a delay.
// That is why the tests wait with eventually() and do not look at the list at once.
constexpr DebounceTimes kTimes{100ms, 500ms};
// No case may use this name for a file of its own: changes_of drops it from its result.
constexpr std::string_view kFence = "zz-fence";

// Append mode creates a missing file and writes no bytes to it, so the cases expect kCreated after
// touch where write_file gives kModified.
void touch(const fs::path& path) { std::ofstream out(path, std::ios::app); }

// Runs `action` under a watch of a fresh folder prepared by `prepare`, then writes a fence file
// and waits for it: every change the action caused has been handed over by then. Returns the
// changes other than the fence, by path relative to the folder.
std::map<std::string, Kind> changes_of(const std::function<void(const fs::path&)>& prepare,
                                       const std::function<void(const fs::path&)>& action) {
  TempFolder folder("watch");
  const fs::path root = folder.path() / "root";
  fs::create_directories(root);
  // Runs before the watch starts, so what it creates is not part of the result. "a file removed"
  // can therefore expect kRemoved alone.
  prepare(root);
  // Declared before the watcher and so destroyed after it: the sink writes here from the watcher's
  // thread until the watcher's destructor has waited for that thread.
  Collected<LocalChange> seen;
  auto watcher = FsWatcher::start(root, kTimes, [&](LocalChange change, std::stop_token) {
    seen.add(std::move(change));
    return true;
  });
  EXPECT_TRUE(watcher.has_value());
  // An ASSERT needs a function returning void, so the failed start is recorded by the EXPECT and
  // left here.
  if (!watcher) return {};
  action(root);
  touch(root / kFence);
  const bool fenced = eventually([&] {
    auto items = seen.items();
    return std::any_of(items.begin(), items.end(),
                       [&](const auto& c) { return c.path == (root / kFence).string(); });
  });
  EXPECT_TRUE(fenced) << "the fence never arrived";
  std::map<std::string, Kind> result;
  for (const auto& change : seen.items()) {
    // Purely a computation on the text, so it also works for a file that is already gone:
    // root/d/f.txt becomes d/f.txt.
    const auto relative = fs::path(change.path).lexically_relative(root).string();
    // A rescan stands for lost events and not for one path, so the map could not be compared with
    // an expected one.
    EXPECT_FALSE(change.rescan) << change.path;
    // A path handed over twice keeps the kind of the later item, so the map says how a path ended
    // up, not how many changes it had.
    if (relative != kFence) result[relative] = change.kind;
  }
  return result;
}

void nothing(const fs::path&) {}

TEST(FsWatcherTest, ReportsFilesNotFoldersWithTheKindOfTheirLatestEvent) {
  // `expected` is the whole outcome. Map equality also fails on a path that is not listed, so an
  // empty map checks that nothing but the fence was reported.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::function<void(const fs::path&)> action;
    std::map<std::string, Kind> expected;
  };
  // Some outcomes are less obvious. A removed folder is reported under its own path, a rename
  // gives a modification of both names, and a link to a folder gives nothing while a link to a
  // file counts as created.
  const Case cases[] = {
      {"a new folder alone", nothing, [](const fs::path& r) { fs::create_directory(r / "d"); }, {}},
      {"a file created in a new folder",
       nothing,
       [](const fs::path& r) {
         // The file may be made before the new folder has its watch. Whether it is then found by a
         // look into the folder or seen as an event, the kind must be kCreated.
         fs::create_directory(r / "d");
         touch(r / "d" / "f.txt");
       },
       {{"d/f.txt", Kind::kCreated}}},
      {"a file created and written",
       nothing,
       [](const fs::path& r) { write_file(r / "a.txt", "hello"); },
       {{"a.txt", Kind::kModified}}},
      {"a file created and removed",
       nothing,
       [](const fs::path& r) {
         // Both events fall on one path in quick succession, and the later one decides: kRemoved
         // here, kCreated in the next case, where the order is reversed.
         touch(r / "a.txt");
         fs::remove(r / "a.txt");
       },
       {{"a.txt", Kind::kRemoved}}},
      {"a file removed and created again",
       [](const fs::path& r) { touch(r / "a.txt"); },
       [](const fs::path& r) {
         fs::remove(r / "a.txt");
         touch(r / "a.txt");
       },
       {{"a.txt", Kind::kCreated}}},
      {"a file removed",
       [](const fs::path& r) { write_file(r / "a.txt", "x"); },
       [](const fs::path& r) { fs::remove(r / "a.txt"); },
       {{"a.txt", Kind::kRemoved}}},
      {"an empty folder removed",
       [](const fs::path& r) { fs::create_directory(r / "sub"); },
       [](const fs::path& r) { fs::remove(r / "sub"); },
       {{"sub", Kind::kRemoved}}},
      {"a rename",
       [](const fs::path& r) { write_file(r / "old.txt", "x"); },
       [](const fs::path& r) { fs::rename(r / "old.txt", r / "new.txt"); },
       {{"old.txt", Kind::kModified}, {"new.txt", Kind::kModified}}},
      {"a file only read",
       [](const fs::path& r) { write_file(r / "a.txt", "content"); },
       [](const fs::path& r) {
         // Opens and really reads the file, so the case covers the read as well as the open and
         // close around it.
         std::ifstream in(r / "a.txt");
         std::string text;
         in >> text;
       },
       {}},
      {"a file deep in a folder that existed at the start",
       [](const fs::path& r) {
         // Both levels exist before the start, so the write is only seen if the start put watches
         // below the root's direct children.
         fs::create_directories(r / "x" / "y");
         write_file(r / "x" / "y" / "deep.txt", "1");
       },
       [](const fs::path& r) { write_file(r / "x" / "y" / "deep.txt", "2"); },
       {{"x/y/deep.txt", Kind::kModified}}},
      {"a file in a folder made inside a new folder",
       nothing,
       [](const fs::path& r) {
         // By the time n1 is noticed, n2 and f may already exist, so the look into a new folder
         // has to go down into the folders it finds.
         fs::create_directories(r / "n1" / "n2");
         touch(r / "n1" / "n2" / "f");
       },
       {{"n1/n2/f", Kind::kCreated}}},
      {"a link to a folder",
       [](const fs::path& r) { fs::create_directory(r / "target"); },
       [](const fs::path& r) { fs::create_directory_symlink(r / "target", r / "link"); },
       {}},
      {"a link to a file",
       [](const fs::path& r) { write_file(r / "target.txt", "x"); },
       [](const fs::path& r) { fs::create_symlink(r / "target.txt", r / "link.txt"); },
       {{"link.txt", Kind::kCreated}}},
  };
  for (const auto& c : cases) {
    // An EXPECT, so one failing case does not hide the others; the name tells which one failed.
    EXPECT_EQ(changes_of(c.prepare, c.action), c.expected) << c.name;
  }
}

TEST(FsWatcherTest, AFolderMovedInIsWatchedAndItsFilesReported) {
  TempFolder outside("watch-outside");
  fs::create_directories(outside.path() / "album");
  write_file(outside.path() / "album" / "p1.jpg", "1");
  auto changes = changes_of(nothing, [&](const fs::path& r) {
    // The move is one event on the folder and none on p1.jpg, which can only be found by listing
    // the folder. A rename cannot cross file systems, so both temporary folders must lie on the
    // same one.
    fs::rename(outside.path() / "album", r / "album");
    write_file(r / "album" / "p2.jpg", "2");
  });
  // Only the presence of the files is checked. The kind of p2.jpg depends on whether the write
  // came before or after the folder's watch.
  EXPECT_EQ(changes.count("album/p1.jpg"), 1u);
  EXPECT_EQ(changes.count("album/p2.jpg"), 1u);
  EXPECT_EQ(changes.count("album"), 0u);
}

TEST(FsWatcherTest, AFolderMovedOutIsNoLongerWatched) {
  TempFolder outside("watch-outside");
  auto changes = changes_of(
      [](const fs::path& r) {
        fs::create_directory(r / "gone");
        write_file(r / "gone" / "f.txt", "1");
      },
      [&](const fs::path& r) {
        fs::rename(r / "gone", outside.path() / "gone");
        // An inotify watch follows the folder itself and not its path. Had the watch been kept,
        // this write would still be delivered and show up as gone/f.txt.
        write_file(outside.path() / "gone" / "f.txt", "2");
      });
  // The folder's own path no longer exists, so it is not a folder now: a modification.
  EXPECT_EQ(changes, (std::map<std::string, Kind>{{"gone", Kind::kModified}}));
}

TEST(FsWatcherTest, AFolderThatDoesNotExistCannotBeWatched) {
  TempFolder folder("watch");
  // Compared with a count taken beforehand, since only the difference made by the failed start
  // matters.
  const int before = count_descriptors("inotify");
  auto watcher = FsWatcher::start(folder.path() / "missing", kTimes,
                                  [](LocalChange, std::stop_token) { return true; });
  ASSERT_FALSE(watcher.has_value());
  EXPECT_THAT(watcher.error(), ::testing::HasSubstr((folder.path() / "missing").string()));
  EXPECT_THAT(watcher.error(), ::testing::HasSubstr("No such file or directory"));
  // The failed start must leave no inotify descriptor open.
  EXPECT_EQ(count_descriptors("inotify"), before);
}

TEST(FsWatcherTest, FoldersBeyondTheWatchLimitAreCountedInOneWarning) {
  TempFolder folder("watch");
  // The six are the root, a, a/x, a/y, b and b/z; with a limit of 3, the warning must say 6 - 3 =
  // 3.
  for (const char* dir : {"a/x", "a/y", "b/z"}) fs::create_directories(folder.path() / dir);
  // Set up before the start, because the warning is expected to be there as soon as start()
  // returns.
  logging::CaptureLines log;
  Collected<LocalChange> seen;
  // Six folders, room for three: whichever three are watched, three are left over.
  auto watcher = FsWatcher::start(
      folder.path(), kTimes,
      [&](LocalChange change, std::stop_token) {
        seen.add(std::move(change));
        return true;
      },
      3);
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  // Reads the log afresh at each call, so the second check also sees lines added after the first.
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
      if (line.level == logging::Level::kWarn && line.target == kWatcherLogTarget)
        out.push_back(line.message);
    return out;
  };
  ASSERT_EQ(warnings().size(), 1u);
  // The match ends before the limit's value, which differs between machines.
  EXPECT_THAT(warnings()[0], ::testing::StartsWith("3 folder(s) under " + folder.path().string() +
                                                   " are beyond the inotify watch limit "
                                                   "(fs.inotify.max_user_watches = "));
  // The root is still watched; a folder made later, also over the limit, adds no warning.
  fs::create_directory(folder.path() / "later");
  // Written after the folder "later" was made. Events of one inotify instance come in order, so
  // once this file is reported the watcher has already read the new folder's event, and the last
  // count would show a second warning.
  write_file(folder.path() / "top.txt", "1");
  EXPECT_TRUE(eventually([&] {
    auto items = seen.items();
    return std::any_of(items.begin(), items.end(), [&](const auto& c) {
      return c.path == (folder.path() / "top.txt").string();
    });
  }));
  EXPECT_EQ(warnings().size(), 1u);
}

TEST(FsWatcherTest, DestroyingTheWatcherReleasesItsDescriptors) {
  TempFolder folder("watch");
  fs::create_directories(folder.path() / "a" / "b");
  const int inotify_before = count_descriptors("inotify");
  const int eventfd_before = count_descriptors("eventfd");
  {
    auto watcher =
        FsWatcher::start(folder.path(), kTimes, [](LocalChange, std::stop_token) { return true; });
    ASSERT_TRUE(watcher.has_value());
    EXPECT_EQ(count_descriptors("inotify"), inotify_before + 1);  // one instance, many watches
  }
  // No waiting is needed: the destructor at the end of the block returns only after the thread has
  // ended.
  EXPECT_EQ(count_descriptors("inotify"), inotify_before);
  EXPECT_EQ(count_descriptors("eventfd"), eventfd_before);
}

TEST(FsWatcherTest, DestroyingTheWatcherEndsASinkThatWaitsForRoom) {
  TempFolder folder("watch");
  // Set on the watcher's thread and read on the test's, hence atomic; declared before the watcher
  // so that they outlive its thread.
  std::atomic<bool> waiting = false;
  std::atomic<bool> gave_up = false;
  auto watcher = FsWatcher::start(folder.path(), kTimes, [&](LocalChange, std::stop_token stop) {
    waiting = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);  // a receiver that is full
    gave_up = true;
    return false;
  });
  ASSERT_TRUE(watcher.has_value());
  touch(folder.path() / "a");
  // The sink must be inside its loop before the watcher is destroyed, or it might never be called
  // and the test would show nothing.
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  // Resets the unique_ptr inside the expected, which destroys the watcher and waits for its
  // thread. The next line can therefore read gave_up without polling.
  watcher->reset();
  EXPECT_TRUE(gave_up);
}

TEST(FsWatcherTest, ASinkWhoseReceiverIsGoneEndsTheWatcher) {
  TempFolder folder("watch");
  auto watcher =
      FsWatcher::start(folder.path(), kTimes, [](LocalChange, std::stop_token) { return false; });
  ASSERT_TRUE(watcher.has_value());
  // The sink has had no change to refuse yet, so the thread must still be running.
  EXPECT_TRUE((*watcher)->running());
  touch(folder.path() / "a");
  // The thread ends only after the change has been debounced and refused, so this has to wait.
  EXPECT_TRUE(eventually([&] { return !(*watcher)->running(); }));
}

// A watch whose receiver is full: the first hand-over (of the file "first") blocks until
// released, while the kernel queues what happens meanwhile.
class WatchBehindAFullReceiver {
 public:
  WatchBehindAFullReceiver() {
    // Once release_ is set it stays set, so only calls made before release() are held up. A stop
    // also ends the wait, which lets the destructor finish when a test fails early.
    watcher_ = FsWatcher::start(root(), kTimes, [this](LocalChange change, std::stop_token stop) {
      blocked_ = true;
      while (!release_ && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
      seen_.add(std::move(change));
      return true;
    });
  }
  const fs::path& root() const { return folder_.path(); }
  // False when the watcher did not start or never blocked.
  bool block() {
    if (!watcher_) return false;
    touch(root() / "first");
    // Once blocked_ is set, the watcher's thread sits in the sink and reads no more events until
    // release().
    return eventually([&] { return blocked_.load(); });
  }
  void release() { release_ = true; }
  // Waits until a change that `wanted` accepts has been handed over; false at the deadline.
  bool handed_over(const std::function<bool(const LocalChange&)>& wanted) {
    // Searches everything handed over so far, so a change that arrived before this call counts
    // too.
    return eventually([&] {
      auto items = seen_.items();
      return std::any_of(items.begin(), items.end(), wanted);
    });
  }
  std::vector<LocalChange> seen() { return seen_.items(); }

 private:
  TempFolder folder_{"watch"};
  std::atomic<bool> release_ = false;
  std::atomic<bool> blocked_ = false;
  Collected<LocalChange> seen_;
  // Declared last and so destroyed first: its thread uses the members above until it has ended.
  std::expected<std::unique_ptr<FsWatcher>, std::string> watcher_;
};

bool is_rescan(const LocalChange& change) { return change.rescan; }

TEST(FsWatcherTest, LostEventsAreReportedAsOneRescanOfTheFolder) {
  WatchBehindAFullReceiver watch;
  // Blocked until the kernel's queue of events has overflowed.
  ASSERT_TRUE(watch.block());
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  // Stays in force when the limit file cannot be opened.
  int limit = 16384;
  limit_file >> limit;
  // Makes limit + 101 files, each with at least a creation event: 16485 files for a limit of
  // 16384. The differing names keep the kernel from merging neighbouring events.
  for (int i = 0; i <= limit + 100; ++i) {
    const int fd = ::open((watch.root() / ("f" + std::to_string(i))).c_str(),
                          O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    // With files missing, the queue might not overflow and the wait below would fail for the wrong
    // reason.
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  watch.release();
  ASSERT_TRUE(watch.handed_over(is_rescan));
  for (const auto& change : watch.seen()) {
    if (change.rescan) {
      // A rescan names the watched folder and not one of the lost files.
      EXPECT_EQ(change.path, watch.root().string());
    }
  }
}

// A folder filled while the receiver was full (as a pull fills the folders it creates before the
// loop takes the watcher's changes) is found full when its creation is read: its files are
// more than the debouncer holds, and they come as one rescan, not one change each.
TEST(FsWatcherTest, AFolderFoundFullOfFilesIsOneRescan) {
  WatchBehindAFullReceiver watch;
  ASSERT_TRUE(watch.block());
  const fs::path many = watch.root() / "many";
  // The watcher's thread is blocked and cannot add a watch for this folder, so the kernel queues
  // its creation but nothing about the files put into it.
  fs::create_directories(many);
  const int files = static_cast<int>(kDebouncedPathLimit) * 4;
  for (int i = 0; i < files; ++i) touch(many / ("f" + std::to_string(i)));
  watch.release();
  ASSERT_TRUE(watch.handed_over(is_rescan));
  const std::string fence = (watch.root() / kFence).string();
  // Touched only after the first rescan has come; waiting for it gives a second rescan or a stray
  // file change time to show up before the count.
  touch(fence);
  ASSERT_TRUE(watch.handed_over([&](const LocalChange& c) { return c.path == fence; }));
  int rescans = 0;
  for (const auto& change : watch.seen()) {
    // The slash limits the check to what lies inside the folder.
    EXPECT_FALSE(change.path.starts_with(many.string() + "/")) << change.path;
    if (change.rescan) {
      ++rescans;
      EXPECT_EQ(change.path, watch.root().string());
    }
  }
  EXPECT_EQ(rescans, 1);
}

}  // namespace
}  // namespace zelkon::sync

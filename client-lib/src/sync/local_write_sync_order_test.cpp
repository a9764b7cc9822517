// The order of a download's rename and its folder's sync, as the kernel sees it: a child run of
// this test binary commits one download as the pull does (rename, then the folder synced with
// the others of its batch before the records are stored) under strace, and the trace is read
// back. A stored record must never outlive the new name in a power cut.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "process_util.h"
#include "sync/folder_syncs.h"
#include "sync/local_write.h"

namespace zelkon::sync {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCommitIntoVariable = "ZELKON_TEST_COMMIT_INTO";

// Run only as the child of the test below, which names the folder.
TEST(LocalWriteInChild, CommitsOneDownload) {
  const char* folder = std::getenv(kCommitIntoVariable);
  if (folder == nullptr) GTEST_SKIP() << "the child step of TheFolderIsSyncedAfterTheRename";
  auto dir = open_entry_dir(folder, "target.txt", false);
  ASSERT_TRUE(dir.has_value());
  auto pending = PendingFile::create(*dir);
  ASSERT_TRUE(pending.has_value());
  ASSERT_TRUE(pending->write("downloaded").has_value());
  ASSERT_TRUE(pending->finish().has_value());
  ASSERT_TRUE(pending->commit().has_value());
  FolderSyncs folders;
  ASSERT_TRUE(folders.add(*dir).has_value());
  ASSERT_TRUE(folders.sync_all().has_value());
}

TEST(LocalWriteSyncOrder, TheFolderIsSyncedAfterTheRename) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const fs::path base = fs::temp_directory_path() / fmt::format("zelkon-sync-order-{}", ::getpid());
  fs::create_directories(base / "folder");
  const fs::path trace = base / "trace.txt";
  const fs::path output = base / "child.txt";
  auto env = test_support::current_environment();
  env.push_back(fmt::format("{}={}", kCommitIntoVariable, (base / "folder").string()));
  // The leak checker cannot run under a tracer; the child's leaks are this binary's anyway.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("ASAN_OPTIONS="); });
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  const pid_t child = test_support::spawn_process(
      {"/usr/bin/strace", "-f", "-qq", "-y", "-e", "trace=renameat,renameat2,fsync", "-o",
       trace.string(), fs::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=LocalWriteInChild.CommitsOneDownload"},
      env, out, out);
  ::close(out);
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_TRUE(test_support::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                       std::chrono::seconds(60)));
  std::stringstream log;
  log << std::ifstream(trace).rdbuf();
  std::stringstream child_output;
  child_output << std::ifstream(output).rdbuf();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child_output.str();
  ASSERT_EQ(std::ifstream(base / "folder" / "target.txt").peek(), 'd') << child_output.str();

  const std::string text = log.str();
  std::smatch renamed;
  ASSERT_TRUE(std::regex_search(
      text, renamed,
      std::regex(
          R"(renameat2?\(\d+<([^>]*)>, "\.zelkon-pull-[0-9a-f]{32}", \d+<[^>]*>, "target\.txt".*= 0)")))
      << text;
  const std::string after = text.substr(renamed.position(0) + renamed.length(0));
  // Descriptors print with their paths (-y): any descriptor of the folder will do.
  EXPECT_NE(after.find(fmt::format("<{}>) = 0", renamed[1].str())), std::string::npos)
      << "the folder is not synced after the rename:\n"
      << text;
  fs::remove_all(base);
}

}  // namespace
}  // namespace zelkon::sync

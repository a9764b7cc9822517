// open_external_url's scheme table through the fake shell, and the real start of xdg-open.
#include "desktop/external_url.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/child_spawn.h"
#include "desktop/testing/fake_desktop_shell.h"

namespace zelkon::desktop {
namespace {
namespace fs = std::filesystem;

// Checks which addresses open_external_url accepts and which errors it returns, using a fake shell
// that records the calls, and then runs spawn_detached with real processes. For those, a script
// named xdg-open is put first on PATH and reports what it received through a record file that the
// test waits for. The later tests cover the arguments, descriptors and environment of the child,
// its reaping, and a program that does not exist.
TEST(OpenExternalUrl, OpensOnlyWebAndMailAddressesWithXdgOpen) {
  const std::string refused = "only http(s) and mailto: URLs are allowed; got: ";
  struct Case {
    std::string url;
    bool opened;
  };
  const Case cases[] = {
      {"https://example.com/a?b=c", true},
      {"http://example.com", true},
      {"http://", true},
      {"mailto:someone@example.com", true},
      {"mailto:", true},
      {"HTTPS://example.com", false},
      {"Mailto:someone@example.com", false},
      {"ftp://example.com/file", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {" https://example.com", false},
      {"--help", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A fresh shell for each case, so the recorded starts belong to this address alone.
    testing::FakeDesktopShell shell;
    auto result = open_external_url(shell, c.url);
    if (c.opened) {
      EXPECT_TRUE(result) << c.url;
      // Must stop the test on a mismatch, as the next line reads element 0.
      ASSERT_EQ(shell.spawned().size(), 1u) << c.url;
      EXPECT_EQ(shell.spawned()[0], (std::vector<std::string>{"xdg-open", c.url}));
    } else {
      ASSERT_FALSE(result) << c.url;
      EXPECT_EQ(result.error(), refused + c.url);
      EXPECT_TRUE(shell.spawned().empty()) << c.url;
    }
  }
}

TEST(OpenExternalUrl, ReportsAFailedStart) {
  testing::FakeDesktopShell shell;
  // The shell's cause has to come back unchanged behind the "spawn failed: " prefix.
  shell.fail_spawn("No such file or directory");
  auto result = open_external_url(shell, "https://example.com");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "spawn failed: No such file or directory");
}

// A folder with a fake xdg-open first on PATH that writes its arguments, its open descriptors
// and its variables named ZELKON_SPAWN_TEST_* to a file.
class FakeXdgOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zelkon-xdg-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    record_ = dir_ / "record";
    std::ofstream script(dir_ / "xdg-open");
    // The script writes here and renames the file at the end, so a record that exists is complete
    // and the waiting test cannot read half of it.
    const std::string temporary = (dir_ / "record.tmp").string();
    // printf repeats its format for each argument, so an address split in two would show up as two
    // "arg:" lines.
    script << "#!/bin/sh\nprintf 'arg:%s\\n' \"$@\" > '" << temporary << "'\n"
           << "ls /proc/self/fd | sed 's/^/fd:/' >> '" << temporary << "'\n"
           << "env | grep '^ZELKON_SPAWN_TEST_' | sort | sed 's/^/env:/' >> '" << temporary << "'\n"
           << "mv '" << temporary << "' '" << record_.string() << "'\n";
    // Closed before it is run: Linux refuses to execute a file that is still open for writing.
    script.close();
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    // The old PATH is kept behind the new folder, because the script itself needs ls, sed, sort
    // and mv.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Returns an empty text when no record appears within 20 seconds, so a child that never ran
  // fails the comparison and does not hang the test.
  std::string wait_for_record() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(record_) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(record_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_, record_;
  std::string old_path_;
};

TEST_F(FakeXdgOpen, GetsTheAddressAsItsOneArgumentAndNoDescriptorBeyondTheStandardThree) {
  // A descriptor opened without close-on-exec, as a careless library might: it must still not
  // reach the browser.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be one of the descriptors the child is meant to keep, and the test
  // would prove nothing.
  ASSERT_GE(leaked, 3);
  // A shell would split this at the space and the semicolon and run the touch, leaving a file "x"
  // in the working directory; the last check looks for it.
  const std::string url = "https://example.com/a b;$(touch x)'\"";
  ASSERT_TRUE(spawn_detached({"xdg-open", url}));
  const std::string record = wait_for_record();
  ::close(leaked);
  EXPECT_EQ(record, "arg:" + url + "\nfd:0\nfd:1\nfd:2\nfd:3\n")
      << "one argument, passed without a shell; fd 3 is ls's own listing of the folder";
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
}

TEST_F(FakeXdgOpen, InheritsTheEnvironmentLessTheWithheldVariables) {
  // What the window set for its own GTK and WebKit must not reach a browser; what the user
  // set, a variable whose name only begins the same, and an empty value are passed on.
  const std::vector<std::pair<std::string, std::string>> variables = {
      {"ZELKON_SPAWN_TEST_WINDOW", "1"},
      {"ZELKON_SPAWN_TEST_WINDOWS", "kept"},
      {"ZELKON_SPAWN_TEST_USER", "x=y"},
      {"ZELKON_SPAWN_TEST_EMPTY", ""},
  };
  for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
  // WINDOW is withheld but WINDOWS is not, because the name must be followed directly by "=". A
  // withheld name that is not set matches nothing and is no error.
  ASSERT_TRUE(spawn_detached({"xdg-open", "https://example.com"},
                             {"ZELKON_SPAWN_TEST_WINDOW", "ZELKON_SPAWN_TEST_ABSENT"}));
  const std::string record = wait_for_record();
  for (const auto& [name, value] : variables) ::unsetenv(name.c_str());
  // Drops the argument and descriptor lines; the script sorted the variables, so their order is
  // fixed.
  const std::string passed = record.substr(record.find("env:"));
  EXPECT_EQ(passed,
            "env:ZELKON_SPAWN_TEST_EMPTY=\n"
            "env:ZELKON_SPAWN_TEST_USER=x=y\n"
            "env:ZELKON_SPAWN_TEST_WINDOWS=kept\n");
}

TEST_F(FakeXdgOpen, ReapsTheChild) {
  ASSERT_TRUE(spawn_detached({"xdg-open", "https://example.com"}));
  wait_for_record();
  // The reaper thread waits for the child; no zombie of ours stays behind.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool zombie = true;
  // Repeated because the record appears just before the script exits, and the child can be a
  // zombie for a moment until the reaper collects it.
  while (zombie && std::chrono::steady_clock::now() < until) {
    zombie = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      // Entries that are not processes, or processes that ended since the listing, have no line to
      // read.
      if (!std::getline(stat, line)) continue;
      // The program name stands in parentheses and may contain spaces or a ")" itself, so the
      // fields are counted from the last one. From "41 (sh) Z 7" the text after ") " gives state Z
      // and parent 7.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      int ppid;
      rest >> state >> ppid;
      // Only children of this test count; zombies of other processes are not its concern.
      if (state == 'Z' && ppid == ::getpid()) zombie = true;
    }
    if (zombie) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(zombie);
}

TEST(SpawnDetached, NamesTheCauseWhenTheProgramIsMissing) {
  // The cause comes from posix_spawnp's own return value, so it is known at once without waiting
  // for a child.
  auto result = spawn_detached({"zelkon-no-such-program-here"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory");
}

}  // namespace
}  // namespace zelkon::desktop

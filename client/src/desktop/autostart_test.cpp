// The autostart entry's file and its reconciliation with the setting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "api/client_state.h"
#include "cli/command_line.h"
#include "config/config_store.h"
#include "desktop/autostart_entry.h"
#include "desktop/autostart_sync.h"
#include "desktop/testing/fake_desktop_shell.h"
#include "logging/log.h"
#include "remote/loopback_server_test_util.h"

namespace zelkon::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the autostart entry first on its own (text, quoting, folder choice, writing and removing
// the file) and then through the thread that applies the setting. The fixture gives each test a
// temporary folder, and entry(), entry_file() and config() build their paths under it. The thread
// tests change the shared flag, send the notification and watch the file, the captured log lines
// or the calls the fake shell recorded. As the thread works at its own pace, those results are
// polled with eventually() instead of being read at once.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Tests `done` before the deadline, so it runs at least once and a true result returns without a
// sleep. The 20 seconds are spent only when the condition stays false.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's in place, so it needs a writable string of its
    // own.
    std::string pattern = (fs::temp_directory_path() / "zelkon-autostart-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  AutostartEntry entry(const fs::path& executable = "/opt/zelkon/zelkon-client") const {
    // The folder is only named here, not created: enable() has to make home/.config/autostart
    // itself.
    return AutostartEntry(dir_ / "home" / ".config" / "autostart", "zelkon-client", executable,
                          {"start", "--start-minimized"});
  }
  fs::path entry_file() const {
    return dir_ / "home" / ".config" / "autostart" / "zelkon-client.desktop";
  }
  // A configuration store whose auto_start_system is `enabled`.
  std::shared_ptr<config::ConfigStore> config(bool enabled) const {
    // The setting goes into the store because reconcile_autostart reads its first value from there
    // and overwrites the shared flag with it.
    auto store = config::ConfigStore::load(dir_ / "config.yaml");
    EXPECT_TRUE(store);
    EXPECT_TRUE(
        (*store)->update([&](model::ClientConfig& c) { c.settings.auto_start_system = enabled; }));
    return *store;
  }

  fs::path dir_;
};

TEST_F(AutostartTest, EntryHasItsEightLinesInOrder) {
  EXPECT_EQ(entry().text(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=zelkon-client\n"
            "Comment=zelkon-client startup script\n"
            "Exec=\"/opt/zelkon/zelkon-client\" start --start-minimized\n"
            "StartupNotify=false\n"
            "Terminal=false\n");
}

TEST_F(AutostartTest, ExecQuotesThePathByTheDesktopEntryRules) {
  struct Case {
    std::string path;
    std::string exec;  // as written in the file
  };
  // Two passes make the doubled backslashes: a quote first becomes \" and then, with each
  // backslash doubled, \\" in the file. A single backslash grows to two and then to four. A
  // percent sign is doubled and gets no backslash.
  const Case cases[] = {
      {"/home/a b/zelkon-client", R"("/home/a b/zelkon-client")"},
      {"/opt/\"q\"/z", R"("/opt/\\"q\\"/z")"},
      {"/opt/$HOME/z", R"("/opt/\\$HOME/z")"},
      {"/opt/`id`/z", R"("/opt/\\`id\\`/z")"},
      {R"(/opt/back\slash/z)", R"("/opt/back\\\\slash/z")"},
      {"/opt/100%/z", R"("/opt/100%%/z")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_exec_argument(c.path), c.exec) << c.path;
    // Matching from "Exec=" to the line end also shows that the plain arguments stay unquoted
    // after a quoted program.
    EXPECT_NE(entry(c.path).text().find("Exec=" + c.exec + " start --start-minimized\n"),
              std::string::npos)
        << c.path;
  }
}

// A login start runs with the options of the start that wrote the entry: another port, config
// or database would otherwise make it another client. Paths are quoted as the program is.
TEST_F(AutostartTest, EntryKeepsTheOptionsTheClientRunsWith) {
  cli::Start start;
  start.port = 9555;
  start.config = "/home/u/my configs/config.yaml";
  start.database = "/data/state.zelkon";
  const auto kept = cli::kept_start_options(start);
  EXPECT_EQ(kept, (std::vector<std::string>{"--port", "9555", "--config",
                                            "/home/u/my configs/config.yaml", "--database",
                                            "/data/state.zelkon"}));
  EXPECT_EQ(cli::kept_start_options(cli::Start{}), std::vector<std::string>{})
      << "a start with the defaults repeats nothing";
  // A login start may have another working directory, so a relative path has to be stored as an
  // absolute one. Index 1 is the value after "--config", since the default port adds nothing
  // before it.
  cli::Start relative;
  relative.config = "config.yaml";
  EXPECT_EQ(cli::kept_start_options(relative).at(1), (fs::current_path() / "config.yaml").string());

  std::vector<std::string> arguments = {"start", "--start-minimized"};
  arguments.insert(arguments.end(), kept.begin(), kept.end());
  // Only the argument with a space is expected in quotes; the program is quoted even though its
  // path has no special character.
  const AutostartEntry with(dir_, "zelkon-client", "/opt/zelkon/zelkon-client", arguments);
  EXPECT_NE(with.text().find("Exec=\"/opt/zelkon/zelkon-client\" start --start-minimized --port "
                             "9555 --config \"/home/u/my configs/config.yaml\" --database "
                             "/data/state.zelkon\n"),
            std::string::npos)
      << with.text();
}

// The entry goes where the XDG base directories say: $XDG_CONFIG_HOME/autostart when that is
// absolute, else ~/.config/autostart.
TEST_F(AutostartTest, FolderFollowsXdgConfigHome) {
  struct Case {
    const char* xdg_config_home;  // null: unset
    fs::path folder;
  };
  const std::string home = (dir_ / "home").string();
  // A relative or empty XDG_CONFIG_HOME has to give the same folder as an unset one, which is why
  // three rows share the fallback under HOME.
  const Case cases[] = {
      {"/elsewhere/config", "/elsewhere/config/autostart"},
      {nullptr, dir_ / "home" / ".config" / "autostart"},
      {"relative/config", dir_ / "home" / ".config" / "autostart"},
      {"", dir_ / "home" / ".config" / "autostart"},
  };
  zelkon::testing::ScopedEnv home_variable("HOME", home);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg_config_home ? c.xdg_config_home : "(unset)");
    zelkon::testing::ScopedEnv config_variable(
        "XDG_CONFIG_HOME",
        c.xdg_config_home ? std::optional<std::string>(c.xdg_config_home) : std::nullopt);
    auto folder = autostart_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, c.folder);
    // Only the path is compared: the executable found here is the test program, so the Exec line
    // would differ from an installed client's.
    auto entry = AutostartEntry::for_this_program({});
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->file(), c.folder / "zelkon-client.desktop");
  }
}

TEST_F(AutostartTest, EnableWritesTheFileAndDisableRemovesIt) {
  ASSERT_TRUE(entry().enable());
  EXPECT_EQ(read_file(entry_file()), entry().text());
  // The second call meets an existing file, which the rename has to replace without an error.
  ASSERT_TRUE(entry().enable()) << "enabling twice keeps one entry";
  ASSERT_TRUE(entry().disable());
  EXPECT_FALSE(fs::exists(entry_file()));
  EXPECT_TRUE(entry().disable()) << "removing an absent entry is no error";
}

TEST_F(AutostartTest, EnableNamesTheFileWhenItCannotWrite) {
  // A file where the folder should be fails for root as well.
  fs::create_directories(dir_ / "home" / ".config");
  // The temporary stream is closed at the end of this statement, so the blocking file is complete
  // before enable() runs.
  std::ofstream(dir_ / "home" / ".config" / "autostart") << "not a folder";
  auto result = entry().enable();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("autostart"), std::string::npos) << result.error();
}

// The autostart thread against the real entry file, with the settings route's notification.
TEST_F(AutostartTest, ThreadReconcilesAtStartAndAppliesTheLastChange) {
  logging::CaptureLines capture;
  // Given a real entry, the fake shell changes the file on disk as well as recording the calls, so
  // both can be checked.
  testing::FakeDesktopShell shell(entry());
  auto created = api::ClientState::create({.bind = "127.0.0.1",
                                           .port = 0,
                                           .config_file = dir_ / "config.yaml",
                                           .db_file = dir_ / "state.zelkon"});
  ASSERT_TRUE(created) << created.error().text();
  api::ClientState& state = **created;
  // This must come before the thread starts: the configuration is read once at startup, and later
  // rounds look only at the shared flag.
  ASSERT_TRUE(
      state.config->update([](model::ClientConfig& c) { c.settings.auto_start_system = true; }));
  {
    // The inner scope ends the thread before the last check: its destructor requests the stop,
    // wakes the wait and joins, so the list of calls can no longer grow after the brace.
    AutostartThread thread(shell, {state.config, state.autostart_enabled, state.autostart_notify});
    ASSERT_TRUE(eventually([&] { return fs::exists(entry_file()); }));
    // Needs no polling, because the flag is stored before the entry is applied and the file
    // already exists here.
    EXPECT_TRUE(state.autostart_enabled->load()) << "the setting is stored at start";
    // The log line is written after the apply returns, so seeing the file does not yet mean the
    // line is there.
    ASSERT_TRUE(eventually([&] {
      return capture.contains(logging::Level::kInfo, "zelkon_client",
                              "autostart reconciled at startup: enabled=true");
    }));

    api::notify_autostart_change(state, false);
    ASSERT_TRUE(eventually([&] { return !fs::exists(entry_file()); }));
    ASSERT_TRUE(eventually([&] {
      return capture.contains(logging::Level::kInfo, "zelkon_client",
                              "autostart applied: enabled=false");
    }));

    // Two quick changes: whatever the thread saw of the first, it ends on the second.
    api::notify_autostart_change(state, true);
    // Depending on timing the thread may record enable then disable, disable twice, or a single
    // disable when both notifications fold into one permit. The number of calls is therefore left
    // unchecked and only the final state counts.
    api::notify_autostart_change(state, false);
    ASSERT_TRUE(eventually([&] {
      const auto calls = shell.calls();
      return !calls.empty() && calls.back() == "disable";
    }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(entry_file()));
  }
  EXPECT_EQ(shell.calls().back(), "disable") << "nothing is applied after the stop";
}

TEST_F(AutostartTest, ThreadWarnsWhenTheEntryCannotBeChanged) {
  logging::CaptureLines capture;
  testing::FakeDesktopShell shell;
  // Makes the entry operations fail with this text, which the warnings must carry on as their
  // cause.
  shell.fail_autostart("permission denied");
  auto enabled = std::make_shared<std::atomic<bool>>(false);
  auto notify = std::make_shared<api::PermitNotify>();
  // Declared after the shell it refers to, so it is destroyed and joined first. With the setting
  // false, the startup apply is a disable.
  AutostartThread thread(shell, {config(false), enabled, notify});
  ASSERT_TRUE(eventually([&] {
    return capture.contains(logging::Level::kWarn, "zelkon_client",
                            "failed to reconcile autostart at startup: permission denied");
  }));
  // The value is stored before the notification, since the thread loads it right after waking; in
  // the other order it could apply the old value and then wait again.
  enabled->store(true);
  notify->notify_one();
  ASSERT_TRUE(eventually([&] {
    return capture.contains(logging::Level::kWarn, "zelkon_client",
                            "failed to apply autostart toggle: permission denied");
  }));
  // The second call shows that a failed apply does not end the thread's loop. The exact list can
  // be compared because the startup warning was awaited before the change was sent.
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"disable", "enable"}));
}

}  // namespace
}  // namespace zelkon::desktop

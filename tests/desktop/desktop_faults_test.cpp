// Desktop mode against the faults a user meets: the page's process killed, the executable
// replaced on disk before autostart is turned on, no tray host to bring a closed window back,
// the default HTTP port, and links to other sites.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <set>

#include "desktop_support.h"

namespace zelkon::desktop_test {
namespace {
using namespace std::chrono_literals;

constexpr auto kUiLoaded = "window page loaded: http://127.0.0.1";

// Children of `parent` running WebKit's page process (its name as the kernel keeps it, cut to
// fifteen characters).
std::set<pid_t> page_processes(pid_t parent) {
  std::set<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // "pid (comm) state ppid ...": the name may hold spaces, so it is read up to the last ')'.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && comm == "WebKitWebProces") found.insert(std::stoi(name));
  }
  return found;
}

class DesktopFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      GTEST_SKIP() << "no display server: these tests run under xvfb-run";
    }
  }
  // Kills the page process of `client` that shows the current page.
  void kill_page_process(DesktopClient& client) {
    std::set<pid_t> pages;
    ASSERT_TRUE(wait_until([&] { return !(pages = page_processes(client.pid())).empty(); }, 30s))
        << client.log();
    for (pid_t pid : pages) ::kill(pid, SIGKILL);
  }
  e2e::Sandbox sandbox_;
};

// The page's process is the first the kernel's out-of-memory killer picks. Killed, the page is
// loaded again in a new one; killed each time it comes back, the window shows a message, and
// the tray's Open tries again.
TEST_F(DesktopFaultsTest, KilledPageProcessReloadsThenShowsAMessageUntilOpenedAgain) {
  DesktopClient client(sandbox_);
  ASSERT_TRUE(client.wait_for_port()) << client.log();
  ASSERT_TRUE(client.wait_for_log(kUiLoaded)) << client.log();

  for (std::size_t loads = 2; loads <= 3; ++loads) {
    kill_page_process(client);
    ASSERT_TRUE(client.wait_for_log(kUiLoaded, loads)) << "not reloaded\n" << client.log();
  }
  EXPECT_EQ(client.count("the window's page process crashed or was killed; reloading"), 2u)
      << client.log();

  kill_page_process(client);
  ASSERT_TRUE(
      client.wait_for_log("times in a row, each within 60 s of its start; showing a "
                          "message instead of reloading"))
      << client.log();
  ASSERT_TRUE(client.wait_for_log("window page loaded: about:blank")) << client.log();
  EXPECT_EQ(client.count(kUiLoaded), 3u) << "no reload loop\n" << client.log();

  ASSERT_TRUE(activate_tray_item("Open Zelkon Client")) << client.log();
  EXPECT_TRUE(client.wait_for_log(kUiLoaded, 4)) << "Open tries again\n" << client.log();
  EXPECT_TRUE(client.running());
}

// A page process that cannot start at all (WebKit aborts it when no EGL display can be
// opened, as on a system whose graphics libraries are broken; here glvnd is pointed at no
// vendor) also ends the process of the failure message. The window then waits for the user
// instead of starting one process after another, and the tray's Open tries once more.
TEST_F(DesktopFaultsTest, APageProcessThatCannotStartIsNotStartedAgainAndAgain) {
  DesktopClient client(sandbox_, {}, {"__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent/vendor.json"});
  ASSERT_TRUE(client.wait_for_port()) << client.log();
  const auto ends = [&] { return client.count("the window's page process crashed"); };
  // Three ends before the message, and the message's own.
  ASSERT_TRUE(wait_until([&] { return ends() >= 4; }, 60s)) << client.log();
  // Each start ends in well under a second; a loop would have ended several more by then.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(ends(), 4u) << client.log();
  constexpr auto kGaveUp = "the window stays empty until it is opened again";
  EXPECT_EQ(client.count(kGaveUp), 1u) << client.log();
  EXPECT_TRUE(page_processes(client.pid()).empty());
  EXPECT_EQ(client.count(kUiLoaded), 0u) << client.log();

  ASSERT_TRUE(activate_tray_item("Open Zelkon Client")) << client.log();
  ASSERT_TRUE(client.wait_for_log(kGaveUp, 2)) << "Open tries again\n" << client.log();
  EXPECT_EQ(ends(), 8u) << client.log();
  EXPECT_TRUE(client.running());
}

// A package upgrade renames a new executable over the running one; the link to the running
// program then names the old file " (deleted)". Autostart turned on afterwards must name the
// path where the program now is, with the options it runs with, in $XDG_CONFIG_HOME/autostart.
TEST_F(DesktopFaultsTest, AutostartTurnedOnAfterTheExecutableWasReplacedNamesItsPath) {
  const fs::path installed = sandbox_.root() / "opt" / "zelkon-client";
  fs::create_directories(installed.parent_path());
  fs::copy_file(ZELKON_CLIENT_BINARY, installed);
  DesktopClient client(sandbox_, {"--start-minimized"}, {}, std::nullopt, "desktop", installed);
  auto port = client.wait_for_port();
  ASSERT_TRUE(port) << client.log();

  const fs::path upgrade = installed.string() + ".dpkg-new";
  fs::copy_file(ZELKON_CLIENT_BINARY, upgrade);
  fs::rename(upgrade, installed);
  std::error_code error;
  const std::string link =
      fs::read_symlink("/proc/" + std::to_string(client.pid()) + "/exe", error).string();
  ASSERT_TRUE(link.ends_with(" (deleted)")) << link;

  httplib::Client http("127.0.0.1", *port);
  auto answer =
      http.Patch("/api/v1/settings", R"({"auto_start_system": true})", "application/json");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  ASSERT_TRUE(client.wait_for_log("autostart applied: enabled=true")) << client.log();
  // The sandbox's XDG_CONFIG_HOME is its "config" folder.
  const std::string entry =
      read_file(sandbox_.root() / "config" / "autostart" / "zelkon-client.desktop");
  EXPECT_NE(entry.find("\nExec=\"" + installed.string() +
                       "\" start --start-minimized --port 0 --config " +
                       (sandbox_.root() / "config" / "config.yaml").string() + " --database " +
                       (sandbox_.root() / "data" / "state.zelkon").string() + "\n"),
            std::string::npos)
      << entry;
  EXPECT_FALSE(fs::exists(sandbox_.root() / "home" / ".config" / "autostart"));
  EXPECT_EQ(entry.find("deleted"), std::string::npos) << entry;
}

// Without a status-notifier host (stock GNOME) the tray icon is shown nowhere: the log says
// so, and a close request minimizes the window instead of hiding it where nothing could bring
// it back. (With no window manager on the test's display, a minimized window stays mapped.)
TEST_F(DesktopFaultsTest, WithoutATrayHostCloseMinimizesAndTheLogSaysHowToGetBack) {
  DesktopClient client(sandbox_);
  ASSERT_TRUE(client.wait_for_port()) << client.log();
  ASSERT_TRUE(client.wait_for_log(kUiLoaded)) << client.log();
  ASSERT_TRUE(client.wait_for_log("is not shown: no status-notifier host is running"))
      << client.log();
  EXPECT_EQ(client.count("tray icon shown from"), 0u) << client.log();

  auto window = wait_for_window(true);
  ASSERT_TRUE(window && window->viewable);
  ASSERT_TRUE(send_close_request(window->id));
  ASSERT_TRUE(client.wait_for_log("window minimized, not hidden")) << client.log();
  EXPECT_NE(client.log().find("starting it again shows the window"), std::string::npos);
  window = find_window("Zelkon Client");
  EXPECT_TRUE(window && window->viewable) << "not hidden";
  EXPECT_TRUE(client.running());
}

// Calls the bridge from the page, then follows a link to another site from a script, and
// moves the window elsewhere by script: neither was asked by the user.
constexpr const char* kLinksScript = R"js(
(async () => {
  await window.zelkonDesktop.invoke('open_external_url', { url: 'https://bridge.example/' });
  const link = document.createElement('a');
  link.href = 'https://elsewhere.example/page';
  document.body.append(link);
  link.click();
  setTimeout(() => { location.href = 'http://localhost/scripted'; }, 200);
})();
)js";

// The page bridge answers its own page on the default HTTP port too, where the page's origin
// has no port. Links to other sites that the user did not follow are logged, not opened, and
// the window stays on its page. (A real click opens the link in the browser; a test cannot
// click as a user here.)
TEST_F(DesktopFaultsTest, BridgeServesItsPageOnPort80AndTheWindowStaysOnIt) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  const int reuse = 1;
  ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(80);
  const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  if (!free) GTEST_SKIP() << "port 80 is taken or needs privileges here";

  DesktopClient client(sandbox_, {}, {std::string("ZELKON_TEST_PAGE_SCRIPT=") + kLinksScript}, 80);
  ASSERT_TRUE(client.wait_for_port()) << client.log();
  ASSERT_TRUE(client.wait_for_log("window page loaded: http://127.0.0.1/")) << client.log();
  ASSERT_TRUE(client.wait_for_log(
      "not opening https://elsewhere.example/page: the link was not followed by the user"))
      << client.log();
  ASSERT_TRUE(client.wait_for_log("not loading http://localhost/scripted")) << client.log();
  ASSERT_TRUE(wait_until([&] { return !client.opened().empty(); }, 60s)) << client.log();
  EXPECT_EQ(client.opened(), "https://bridge.example/\n");
  EXPECT_EQ(client.count("window page loaded: "), 1u) << "the window stays on its page";
}

}  // namespace
}  // namespace zelkon::desktop_test

// The executable in desktop mode on a virtual display: the window, its page beside Chromium's,
// hiding and showing, the page bridge, the shutdown paths and takeover.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "desktop_support.h"

namespace zelkon::desktop_test {
namespace {
using namespace std::chrono_literals;

constexpr auto kLoaded = "window page loaded: http://127.0.0.1:";

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      GTEST_SKIP() << "no display server: these tests run under xvfb-run (scripts/install-deps "
                      "installs it)";
    }
    // A panel that shows the tray icon, so that closing the window hides it.
    tray_host_.emplace(sandbox_);
    ASSERT_TRUE(tray_host_->ready()) << tray_host_->errors();
  }
  // Screenshots are kept here for a look by eye.
  fs::path artifacts() const {
    const fs::path dir = fs::path(DESKTOP_TEST_ARTIFACTS) /
                         ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir);
    return dir;
  }
  e2e::Sandbox sandbox_;
  std::optional<TrayHost> tray_host_;
};

TEST_F(DesktopWindowTest, WindowHasItsTitleSizesAndShowsThePageAsChromiumDoes) {
  DesktopClient client(sandbox_);
  auto port = client.wait_for_port();
  ASSERT_TRUE(port) << client.log();
  ASSERT_TRUE(client.wait_for_log(kLoaded)) << client.log();
  auto window = wait_for_window(true);
  ASSERT_TRUE(window && window->viewable) << command_output("xwininfo -root -tree");
  EXPECT_EQ(window->width, 1200);
  EXPECT_EQ(window->height, 850);
  const std::string hints = command_output("xprop -id " + window->id);
  EXPECT_NE(hints.find("program specified minimum size: 900 by 650"), std::string::npos) << hints;
  EXPECT_NE(hints.find("WM_NAME(STRING) = \"Zelkon Client\""), std::string::npos) << hints;

  // The window's icon is the raw icon's pixels: _NET_WM_ICON holds the size, then one ARGB
  // cardinal a pixel.
  const std::string icon =
      command_output("xprop -len 1000000 -id " + window->id + " -notype 32c _NET_WM_ICON");
  std::vector<unsigned long> values;
  for (std::size_t at = icon.find('='); at != std::string::npos && at + 1 < icon.size();) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(icon.c_str() + at + 1, &end, 0);
    if (end == icon.c_str() + at + 1) break;
    values.push_back(v);
    at = icon.find(',', end - icon.c_str());
  }
  ASSERT_GE(values.size(), 2u + 256 * 256) << icon.substr(0, 200);
  EXPECT_EQ(values[0], 256u);
  EXPECT_EQ(values[1], 256u);
  const std::string raw =
      read_file(fs::path(ZELKON_SOURCE_DIR) / "client/src/desktop/icons/icon.rgba");
  ASSERT_EQ(raw.size(), 256u * 256 * 4);
  int differing = 0;
  for (std::size_t i = 0; i < 256 * 256; ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data() + i * 4);
    const unsigned long argb =
        (static_cast<unsigned long>(p[3]) << 24) | (p[0] << 16) | (p[1] << 8) | p[2];
    if (values[2 + i] != argb) ++differing;
  }
  EXPECT_EQ(differing, 0);

  // The page as the window shows it must hold more than its background. The page builds itself
  // from modules after load, which Chromium's one-shot screenshot does not wait for, so the
  // window is judged against a blank picture of its own background colour; what the shell
  // shows in the window is checked item by item by the web interface's desktop walk.
  const fs::path ours = artifacts() / "window.png";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  double to_blank = 0.0;
  do {
    std::this_thread::sleep_for(500ms);
    command_output("import -window " + window->id + " " + shell_quote(ours.string()));
    const auto a = gray_pixels(ours, 120, 85);
    ASSERT_FALSE(a.empty()) << "no window screenshot at " << ours;
    std::vector<unsigned char> sorted = a;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const std::vector<unsigned char> blank(a.size(), sorted[sorted.size() / 2]);
    to_blank = mean_difference(blank, a);
  } while (to_blank <= 0.02 && std::chrono::steady_clock::now() < deadline);
  EXPECT_GT(to_blank, 0.02) << "the window shows a blank page; see " << ours;
}

TEST_F(DesktopWindowTest, StartMinimizedMapsNothingAndACloseRequestHidesTheWindow) {
  DesktopClient client(sandbox_, {"--start-minimized"});
  auto port = client.wait_for_port();
  ASSERT_TRUE(port) << client.log();
  ASSERT_TRUE(client.wait_for_log(kLoaded)) << client.log();
  auto window = find_window("Zelkon Client");
  EXPECT_TRUE(!window || !window->viewable) << "--start-minimized maps no window";

  // "Open Zelkon Client" from the tray shows the window with the page already loaded.
  ASSERT_TRUE(client.wait_for_log("tray icon shown from")) << client.log();
  ASSERT_TRUE(activate_tray_item("Open Zelkon Client")) << client.log();
  window = wait_for_window(true);
  ASSERT_TRUE(window && window->viewable);
  EXPECT_EQ(client.count(kLoaded), 1u) << "shown, not reloaded";

  // A close request hides it; the local API goes on serving.
  ASSERT_TRUE(send_close_request(window->id));
  window = wait_for_window(false);
  EXPECT_TRUE(!window || !window->viewable);
  EXPECT_TRUE(client.running());
  httplib::Client http("127.0.0.1", *port);
  auto status = http.Get("/api/v1/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);

  // Opened again: the same page, not reloaded.
  ASSERT_TRUE(activate_tray_item("Open Zelkon Client"));
  window = wait_for_window(true);
  ASSERT_TRUE(window && window->viewable);
  EXPECT_EQ(client.count(kLoaded), 1u);

  // The pause item's text follows the local API's answer: "Resume All Sync" after a pause
  // that succeeded, unchanged after one that failed.
  ASSERT_TRUE(activate_tray_item("Pause All Sync"));
  ASSERT_TRUE(wait_until(
      [&] { return client.count("sync paused") + client.count("failed to toggle sync: ") > 0; },
      30s))
      << client.log();
  const bool paused = client.count("sync paused") > 0;
  EXPECT_TRUE(wait_until(
      [&] { return find_tray_item(paused ? "Resume All Sync" : "Pause All Sync").has_value(); },
      30s));
  EXPECT_FALSE(find_tray_item(paused ? "Pause All Sync" : "Resume All Sync"));
}

TEST_F(DesktopWindowTest, TrayIconIsTheRawIconsPixels) {
  DesktopClient client(sandbox_, {"--start-minimized"});
  ASSERT_TRUE(client.wait_for_log("tray icon shown from")) << client.log();
  const std::string text = client.log();
  const auto at = text.find("tray icon shown from ") + std::string("tray icon shown from ").size();
  const fs::path icon = text.substr(at, text.find('\n', at) - at);
  const std::string pixels =
      command_output("convert " + shell_quote(icon.string()) + " -depth 8 rgba:-");
  const std::string raw =
      read_file(fs::path(ZELKON_SOURCE_DIR) / "client/src/desktop/icons/icon.rgba");
  EXPECT_EQ(pixels.size(), raw.size());
  EXPECT_TRUE(pixels == raw) << "the tray's image decodes to the raw icon";
}

// Acts as the page: calls the bridge from the UI origin, then from a frame of another origin,
// then tries to take the window elsewhere.
constexpr const char* kBridgeScript = R"js(
(async () => {
  const open = (url) => window.zelkonDesktop.invoke('open_external_url', { url });
  await open('https://main.example/from-ui-origin');
  try { await open('ftp://main.example/'); }
  catch (e) { await open('https://report.example/refused?' + encodeURIComponent(e.message)); }
  // The page's policy keeps the frame's inline script from running at all; were it to run, it
  // would report what it reached, and that line would fail the test.
  window.addEventListener('message', async (event) => {
    await open('https://report.example/frame?' + encodeURIComponent(event.data));
  });
  setTimeout(() => { location.href = 'http://localhost:' + location.port + '/'; }, 3000);
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.srcdoc = `<script>
    const tried = [];
    try { window.zelkonDesktop.invoke('open_external_url', { url: 'https://frame.example/a' });
          tried.push('shim'); } catch (e) { tried.push('no-shim'); }
    try { window.webkit.messageHandlers.zelkonBridge.postMessage('{}'); tried.push('handler'); }
    catch (e) { tried.push('no-handler'); }
    try { parent.document.dispatchEvent(new CustomEvent('zelkon-bridge-call', { detail:
          JSON.stringify({ id: 1, command: 'open_external_url', args: { url: 'https://frame.example/b' } }) }));
          tried.push('parent'); } catch (e) { tried.push('no-parent'); }
    parent.postMessage(tried.join(','), '*');
  </scr` + `ipt>`;
  document.body.append(frame);
})();
)js";

TEST_F(DesktopWindowTest, BridgeAnswersTheUiOriginAndRefusesOtherOrigins) {
  DesktopClient client(sandbox_, {}, {std::string("ZELKON_TEST_PAGE_SCRIPT=") + kBridgeScript});
  ASSERT_TRUE(client.wait_for_port()) << client.log();
  // Each call starts its own xdg-open, so the three lines may come in any order.
  const auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream text(client.opened());
    for (std::string line; std::getline(text, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(wait_until([&] { return lines().size() >= 2; }, 60s))
      << client.opened() << client.log();
  // The page's attempt to take the window to another origin is stopped; by then the frame has
  // had its chance to call the bridge.
  ASSERT_TRUE(client.wait_for_log("the window stays on http://127.0.0.1:")) << client.log();
  std::this_thread::sleep_for(500ms);  // nothing more comes
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "https://main.example/from-ui-origin",
                         "https://report.example/refused?only%20http(s)%20and%20mailto%3A%20URLs%"
                         "20are%20allowed%3B%20got%3A%20ftp%3A%2F%2Fmain.example%2F",
                     }));
  EXPECT_EQ(client.count(kLoaded), 1u);
}

// The environment of the page's process below `client` (the kernel cuts its name,
// WebKitWebProcess, to 15 characters); empty while there is none.
std::map<std::string, std::string> page_process_environment(pid_t client) {
  std::vector<pid_t> tree = {client};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_file(entry.path() / "stat");
      const auto after_name = stat.rfind(')');
      if (after_name == std::string::npos) continue;
      std::istringstream rest(stat.substr(after_name + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == tree[i]) tree.push_back(std::stoi(name));
    }
  }
  for (pid_t pid : tree) {
    if (read_file(fs::path("/proc") / std::to_string(pid) / "comm") != "WebKitWebProces\n") {
      continue;
    }
    std::map<std::string, std::string> vars;
    std::istringstream environ(read_file(fs::path("/proc") / std::to_string(pid) / "environ"));
    for (std::string entry; std::getline(environ, entry, '\0');) {
      const auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return vars;
  }
  return {};
}

TEST_F(DesktopWindowTest, PageScriptsStopAtTheBaselineCompilerUnlessTheUserSaysOtherwise) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string optimizing_compiler, marking_threads;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, "0", "1"},
      {"user-values", {"JSC_useDFGJIT=1", "JSC_numberOfGCMarkers=3"}, "1", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopClient client(sandbox_, {}, c.env, std::nullopt, "engine-" + c.name);
    ASSERT_TRUE(client.wait_for_log(kLoaded)) << client.log();
    std::map<std::string, std::string> page;
    ASSERT_TRUE(
        wait_until([&] { return !(page = page_process_environment(client.pid())).empty(); }, 30s));
    EXPECT_EQ(page["JSC_useDFGJIT"], c.optimizing_compiler);
    EXPECT_EQ(page["JSC_numberOfGCMarkers"], c.marking_threads);
  }
}

TEST_F(DesktopWindowTest, EveryShutdownPathExitsZeroAfterStoppingTheLoops) {
  for (const std::string path : {"request", "sigterm", "tray quit"}) {
    SCOPED_TRACE(path);
    DesktopClient client(sandbox_, {}, {}, std::nullopt, "shutdown-" + path);
    auto port = client.wait_for_port();
    ASSERT_TRUE(port) << client.log();
    ASSERT_TRUE(client.wait_for_log(kLoaded)) << client.log();
    std::string cause;
    if (path == "request") {
      httplib::Client http("127.0.0.1", *port);
      auto answer = http.Post("/api/v1/shutdown");
      ASSERT_TRUE(answer);
      cause = "shutdown requested via API — desktop application exiting";
    } else if (path == "sigterm") {
      client.signal(SIGTERM);
      cause = "received OS signal — desktop application exiting";
    } else {
      ASSERT_TRUE(client.wait_for_log("tray icon shown from")) << client.log();
      ASSERT_TRUE(activate_tray_item("Quit")) << client.log();
      cause = "quit requested from tray — shutting down gracefully";
    }
    auto status = client.wait_exit(60s);
    ASSERT_TRUE(status) << "still running\n" << client.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << client.log();
    const std::string log = client.log();
    const auto cause_at = log.find(cause);
    const auto stopping_at = log.find("stopping all sync runners...");
    EXPECT_NE(cause_at, std::string::npos) << log;
    EXPECT_NE(stopping_at, std::string::npos) << log;
    EXPECT_LT(cause_at, stopping_at) << log;
  }
}

TEST_F(DesktopWindowTest, SecondStartTakesOverFromADesktopInstance) {
  DesktopClient first(sandbox_, {}, {}, std::nullopt, "first");
  auto port = first.wait_for_port();
  ASSERT_TRUE(port) << first.log();
  ASSERT_TRUE(first.wait_for_log(kLoaded)) << first.log();
  DesktopClient second(sandbox_, {"--start-minimized"}, {}, *port, "second");
  auto status = first.wait_exit(60s);
  ASSERT_TRUE(status) << first.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << first.log();
  EXPECT_TRUE(second.wait_for_log("zelkon-client listening on 127.0.0.1:" + std::to_string(*port)))
      << second.log();
}

TEST_F(DesktopWindowTest, WithoutADisplayDesktopModeSaysSoAndFails) {
  DesktopClient client(sandbox_, {}, {"DISPLAY=", "WAYLAND_DISPLAY="});
  auto status = client.wait_exit(30s);
  ASSERT_TRUE(status) << "hangs without a display\n" << client.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(client.log().find("Error: no display"), std::string::npos) << client.log();
}

}  // namespace
}  // namespace zelkon::desktop_test

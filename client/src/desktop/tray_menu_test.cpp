// The tray's items through the fake shell, the pause item against a stand-in of the local API.
#include "desktop/tray_menu.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "desktop/testing/fake_desktop_shell.h"
#include "logging/log.h"

namespace zelkon::desktop {
namespace {
using namespace std::chrono_literals;

// The local API's two routes, answering with `status`; records the paths asked for.
class LocalApiStandIn {
 public:
  // Both routes share one handler that keeps only the path, so the recorded list alone tells a
  // pause from a resume and shows their order.
  explicit LocalApiStandIn(int status) {
    auto answer = [this, status](const httplib::Request& request, httplib::Response& response) {
      {
        // httplib runs handlers on its own threads while the test thread may be reading paths(),
        // so the list is touched only under the mutex.
        std::lock_guard lock(mutex_);
        paths_.push_back(request.path);
      }
      response.status = status;
      response.set_content("{}", "application/json");
    };
    server_.Post("/api/v1/sync/pause-all", answer);
    server_.Post("/api/v1/sync/resume-all", answer);
    // The kernel picks a free port. Binding here rather than in the thread means base() already
    // holds the right port when the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: requests wait in the backlog until the thread serves them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The stop comes before the join because listen_after_bind() keeps serving until it is stopped,
  // and the join waits for it to return.
  ~LocalApiStandIn() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so the caller can compare it while the server goes on
  // running.
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

// A port that accepts connections (the kernel's backlog) and never answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port asks the kernel for any free port; getsockname() then writes the chosen
    // one back into `addr`.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    // The port comes back in network byte order and is turned into host order before base() prints
    // it as a decimal number.
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The 300 ms limit is what ends a request to a SilentPort: the connection is accepted by the
// kernel, no answer follows, and the transfer fails well inside the 20 s the tests wait.
PostRequest short_post() {
  return [](const std::string& url) { return post_without_body(url, 300ms); };
}

// Each row builds a new menu, so paused() starts false and the single click asks for pause-all. An
// answer such as 500 arrives normally but must change as little as no answer at all.
TEST(TrayMenu, PauseFlipsFlagAndTextOnlyOnASuccessfulAnswer) {
  struct Case {
    const char* name;
    int status;  // 0: nobody answers
    bool toggles;
    const char* log_text;
  };
  const Case cases[] = {
      {"2xx", 200, true, "sync paused"},
      {"204", 204, true, "sync paused"},
      {"500", 500, false, "failed to toggle sync: "},
      {"404", 404, false, "failed to toggle sync: "},
      {"no answer", 0, false, "failed to toggle sync: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::CaptureLines capture;
    // One of the two servers is filled per row. Both are declared before the menu, so the menu is
    // destroyed first and its destructor waits for a running request while the server still
    // exists.
    std::optional<LocalApiStandIn> api;
    std::optional<SilentPort> silent;
    std::string base;
    if (c.status != 0) {
      api.emplace(c.status);
      base = api->base();
    } else {
      silent.emplace();
      base = silent->base();
    }
    testing::FakeDesktopShell shell;
    TrayMenu menu(shell, base, short_post(), [] {});
    menu.on_menu_event(kPauseItem);
    // on_menu_event() returns before the answer is in, so flag, text and log may be checked only
    // after the request thread has finished.
    ASSERT_TRUE(menu.wait_idle(20s));
    EXPECT_EQ(menu.paused(), c.toggles);
    // A failed toggle must leave the item's text unset in the shell, which the fake reports as an
    // empty string.
    EXPECT_EQ(shell.item_text(kPauseItem), c.toggles ? std::string(kResumeText) : "");
    const auto level = c.toggles ? logging::Level::kInfo : logging::Level::kError;
    EXPECT_TRUE(capture.contains(level, "zelkon_client", c.log_text));
    if (api) {
      // The exact list also proves that one click sends one request, with no retry after a 404 or
      // 500.
      EXPECT_EQ(api->paths(), (std::vector<std::string>{"/api/v1/sync/pause-all"}));
    }
  }
}

TEST(TrayMenu, SecondClickResumesAfterASuccessfulPause) {
  logging::CaptureLines capture;
  LocalApiStandIn api(200);
  testing::FakeDesktopShell shell;
  TrayMenu menu(shell, api.base(), short_post(), [] {});
  menu.on_menu_event(kPauseItem);
  ASSERT_TRUE(menu.wait_idle(20s));
  // This click counts only because the wait above saw the first request end; a click during a
  // running request is dropped.
  menu.on_menu_event(kPauseItem);
  ASSERT_TRUE(menu.wait_idle(20s));
  EXPECT_FALSE(menu.paused());
  EXPECT_EQ(shell.item_text(kPauseItem), kPauseText);
  EXPECT_EQ(api.paths(),
            (std::vector<std::string>{"/api/v1/sync/pause-all", "/api/v1/sync/resume-all"}));
  EXPECT_TRUE(capture.contains(logging::Level::kInfo, "zelkon_client", "sync resumed"));
}

// A resume from the command line or the page (told by the runner) turns the item back to
// "Pause All Sync", and its next click pauses instead of resuming what is already running; a
// pause made elsewhere likewise offers the resume.
TEST(TrayMenu, TheItemFollowsAPauseOrResumeMadeElsewhere) {
  // The flag goes true by the first click, false when told, true by the second click, false and
  // true when told, and false by the last click. The requests are therefore pause, pause, resume.
  LocalApiStandIn api(200);
  testing::FakeDesktopShell shell;
  TrayMenu menu(shell, api.base(), short_post(), [] {});
  menu.on_menu_event(kPauseItem);
  ASSERT_TRUE(menu.wait_idle(20s));
  ASSERT_EQ(shell.item_text(kPauseItem), kResumeText);
  menu.follow_pause_state(false);
  EXPECT_FALSE(menu.paused());
  EXPECT_EQ(shell.item_text(kPauseItem), kPauseText);
  menu.on_menu_event(kPauseItem);
  ASSERT_TRUE(menu.wait_idle(20s));
  menu.follow_pause_state(false);  // resumed elsewhere again
  menu.follow_pause_state(true);   // and paused from the page
  EXPECT_EQ(shell.item_text(kPauseItem), kResumeText);
  menu.on_menu_event(kPauseItem);
  ASSERT_TRUE(menu.wait_idle(20s));
  EXPECT_EQ(api.paths(),
            (std::vector<std::string>{"/api/v1/sync/pause-all", "/api/v1/sync/pause-all",
                                      "/api/v1/sync/resume-all"}));
  EXPECT_FALSE(menu.paused());
  EXPECT_EQ(shell.item_text(kPauseItem), kPauseText);
}

TEST(TrayMenu, PauseRequestDoesNotHoldTheCallersThread) {
  testing::FakeDesktopShell shell;
  // Both atomics are shared with the request thread. They are declared before the menu, whose
  // destructor waits for that thread, so the references the lambda captures stay valid.
  std::atomic<bool> release{false};
  std::atomic<int> requests{0};
  TrayMenu menu(
      shell, "http://127.0.0.1:1",
      [&](const std::string&) -> std::expected<int, std::string> {
        // Counting before the wait loop means a second request would show up in the total even
        // while it is being held back.
        ++requests;
        while (!release) std::this_thread::sleep_for(1ms);
        return 200;
      },
      [] {});
  const auto before = std::chrono::steady_clock::now();
  menu.on_menu_event(kPauseItem);
  menu.on_menu_event(kPauseItem);  // ignored while the first request runs
  // `release` is still false here, so the request cannot have finished: the two calls returned
  // without waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // A wait that runs out of time reports false, which proves the first request is still running
  // after the second click.
  EXPECT_FALSE(menu.wait_idle(20ms));
  release = true;
  ASSERT_TRUE(menu.wait_idle(20s));
  EXPECT_EQ(requests.load(), 1);
  EXPECT_TRUE(menu.paused());
}

TEST(TrayMenu, OpenShowsAndFocusesQuitStopsLoopsThenEndsTheLoop) {
  logging::CaptureLines capture;
  testing::FakeDesktopShell shell;
  std::atomic<bool> stopped{false};
  {
    // The callback runs on the quit thread and looks at the shell at that moment, so ending the
    // event loop first would fail inside it.
    TrayMenu menu(shell, "http://127.0.0.1:1", short_post(), [&] {
      EXPECT_FALSE(shell.ended()) << "loops stop before the event loop ends";
      stopped = true;
    });
    // Open and the icon each give "show" then "focus", and the unknown id adds nothing, which
    // accounts for the first four calls expected below.
    menu.on_menu_event(kOpenItem);
    menu.on_icon_activated();
    menu.on_menu_event("something-else");
    menu.on_menu_event(kQuitItem);
  }  // waits for the quit thread
  EXPECT_TRUE(stopped);
  // The list is complete only because the block above has ended: the menu's destructor waited for
  // the quit thread, which makes "end 0" the last call.
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"show", "focus", "show", "focus", "end 0"}));
  EXPECT_TRUE(capture.contains(logging::Level::kInfo, "zelkon_client",
                               "quit requested from tray — shutting down gracefully"));
}

}  // namespace
}  // namespace zelkon::desktop

// Desktop starts where nobody reads standard error and no tray icon is shown: a minimized start
// (the login autostart's) without a tray host, the window's own Quit, and a start that fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "desktop_support.h"

namespace zelkon::desktop_test {
namespace {
using namespace std::chrono_literals;

class DesktopStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      GTEST_SKIP() << "no display server: these tests run under xvfb-run";
    }
  }
  e2e::Sandbox sandbox_;
};

// With no status-notifier host the tray icon is shown nowhere, so a start with
// --start-minimized maps the window minimized to the task bar instead of leaving it unmapped
// where nothing can reach it; and the window itself quits the client (Ctrl+Q, as its title bar's
// Quit button does). The test's display runs no tray host.
TEST_F(DesktopStartTest, WithoutATrayHostAMinimizedStartIsIconifiedAndTheWindowQuits) {
  // GDK reads the keyboard through XInput2 and passes over core key events such as a sent one;
  // with core events it takes the test's Ctrl+Q as it takes a keyboard's.
  DesktopClient client(sandbox_, {"--start-minimized"}, {"GDK_CORE_DEVICE_EVENTS=1"});
  ASSERT_TRUE(client.wait_for_port()) << client.log();
  ASSERT_TRUE(client.wait_for_log("started minimized to the task bar")) << client.log();
  // No window manager runs on the test's display: a window mapped minimized stays viewable.
  auto window = wait_for_window(true);
  ASSERT_TRUE(window && window->viewable) << "never mapped\n" << client.log();
  EXPECT_TRUE(starts_iconic(window->id)) << "mapped as a normal window, not minimized";

  ASSERT_TRUE(send_control_key(window->id, XK_q));
  auto status = client.wait_exit(60s);
  ASSERT_TRUE(status) << "Ctrl+Q did not end the client\n" << client.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << client.log();
  const std::string log = client.log();
  const auto quit_at = log.find("quit requested from the window — shutting down gracefully");
  EXPECT_NE(quit_at, std::string::npos) << log;
  EXPECT_LT(quit_at, log.find("stopping all sync runners...")) << log;
}

// A desktop start whose port is taken tells the user in a dialog, not only on standard error,
// and ends with status 1 once it is closed.
TEST_F(DesktopStartTest, AStartThatFailsShowsItsErrorInADialog) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);

  DesktopClient client(sandbox_, {}, {}, ntohs(address.sin_port));
  ASSERT_TRUE(client.wait_for_log("Error: failed to bind to 127.0.0.1:")) << client.log();
  auto dialog = wait_for_window(true);
  ASSERT_TRUE(dialog && dialog->viewable) << "no dialog\n" << client.log();
  EXPECT_TRUE(client.running()) << "the dialog waits for the user";
  ASSERT_TRUE(send_close_request(dialog->id));
  auto status = client.wait_exit(30s);
  ::close(taken);
  ASSERT_TRUE(status) << "still running after the dialog was closed\n" << client.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << client.log();
}

}  // namespace
}  // namespace zelkon::desktop_test

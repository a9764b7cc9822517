// run_desktop: what the desktop adds to the service, set up in order and stopped after its loop.
#include "desktop/desktop_run.h"

#include <cstdlib>
#include <mutex>
#include <ostream>

#include "api/client_state.h"
#include "desktop/autostart_sync.h"
#include "desktop/gtk_shell.h"
#include "desktop/tray_menu.h"
#include "logging/log.h"
#include "sync/sync_runner.h"

namespace zelkon::desktop {
namespace {

// The shutdown watcher's way to the event loop. The trigger may fire after the desktop run has
// returned (a late signal during the drain); then there is no loop left to end.
struct LoopEnder {
  std::mutex mutex;  // guards shell
  DesktopShell* shell = nullptr;

  void end(int status) {
    std::lock_guard lock(mutex);
    if (shell != nullptr) shell->end_event_loop(status);
  }
  void detach() {
    std::lock_guard lock(mutex);
    shell = nullptr;
  }
};

std::string test_page_script() {
  const char* script = std::getenv("ZELKON_TEST_PAGE_SCRIPT");
  return script != nullptr ? script : "";
}

}  // namespace

int run_desktop(const app::DesktopStart& start) {
  const std::string ui_url = "http://" + start.bound_address;
  auto shell = GtkShell::create({.ui_url = ui_url,
                                 .start_minimized = start.start_minimized,
                                 .test_page_script = test_page_script(),
                                 .autostart_options = start.kept_options});
  if (!shell) {
    start.err << "Error: desktop application failed to run: " << shell.error() << std::endl;
    return 1;
  }

  auto ender = std::make_shared<LoopEnder>();
  ender->shell = shell->get();
  start.trigger->on_shutdown([ender](app::ShutdownCause cause) {
    if (cause == app::ShutdownCause::kRequest) {
      logging::info(kDesktopLogTarget, "shutdown requested via API — desktop application exiting");
    } else {
      logging::info(kDesktopLogTarget, "received OS signal — desktop application exiting");
    }
    ender->end(0);
  });

  std::shared_ptr<sync::SyncRunner> runner = start.state->sync_runner;
  auto post = [](const std::string& url) {
    return post_without_body(
        url, std::chrono::duration_cast<std::chrono::milliseconds>(kPauseRequestTimeout));
  };
  TrayMenu tray(**shell, ui_url, post, [runner] { runner->stop_all_runners(); });
  (*shell)->attach_tray(tray);
  // The pause item follows a pause or resume made from the page or the command line too: the
  // runner tells each one (no polling). The listener is cleared before the menu goes.
  runner->on_pause_change([&tray](bool paused) { tray.follow_pause_state(paused); });
  struct ForgetListener {
    sync::SyncRunner& runner;
    ~ForgetListener() { runner.on_pause_change(nullptr); }
  } forget_listener{*runner};
  tray.follow_pause_state(runner->paused());
  AutostartThread autostart(**shell, {.config = start.state->config,
                                      .enabled = start.state->autostart_enabled,
                                      .notify = start.state->autostart_notify});

  const int status = (*shell)->run();
  ender->detach();
  logging::info(kDesktopLogTarget, "stopping all sync runners...");
  runner->stop_all_runners();
  return status;
}

}  // namespace zelkon::desktop

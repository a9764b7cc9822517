// reconcile_autostart and the thread that runs it.
#include "desktop/autostart_sync.h"

#include "api/client_state.h"
#include "config/config_store.h"
#include "logging/log.h"

namespace zelkon::desktop {
namespace {

std::expected<void, std::string> apply(DesktopShell& shell, bool enabled) {
  return enabled ? shell.enable_autostart() : shell.disable_autostart();
}

}  // namespace

void reconcile_autostart(DesktopShell& shell, const AutostartLink& link, std::stop_token stop) {
  link.enabled->store(link.config->read_config().settings.auto_start_system);
  bool enabled = link.enabled->load();
  if (auto applied = apply(shell, enabled)) {
    logging::info(kDesktopLogTarget, "autostart reconciled at startup: enabled={}", enabled);
  } else {
    logging::warn(kDesktopLogTarget, "failed to reconcile autostart at startup: {}",
                  applied.error());
  }
  for (;;) {
    link.notify->wait();
    if (stop.stop_requested()) return;
    // Notifications that came while the last apply ran were folded into this one permit; the
    // value stored last is the one applied.
    enabled = link.enabled->load();
    if (auto applied = apply(shell, enabled)) {
      logging::info(kDesktopLogTarget, "autostart applied: enabled={}", enabled);
    } else {
      logging::warn(kDesktopLogTarget, "failed to apply autostart toggle: {}", applied.error());
    }
  }
}

AutostartThread::AutostartThread(DesktopShell& shell, AutostartLink link)
    : link_(std::move(link)),
      thread_([&shell, this](std::stop_token stop) { reconcile_autostart(shell, link_, stop); }) {}

AutostartThread::~AutostartThread() {
  thread_.request_stop();
  link_.notify->notify_one();
}

}  // namespace zelkon::desktop

// Keeps the login autostart entry in line with the setting auto_start_system: once at start,
// then after every change the settings route announces.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "desktop/desktop_shell.h"

namespace zelkon::api {
class PermitNotify;
}
namespace zelkon::config {
class ConfigStore;
}

namespace zelkon::desktop {

struct AutostartLink {
  std::shared_ptr<config::ConfigStore> config;
  std::shared_ptr<std::atomic<bool>> enabled;  // the value to apply (settings route writes it)
  std::shared_ptr<api::PermitNotify> notify;   // woken once per change, keeps one permit
};

// The body of the autostart thread: stores the configuration's auto_start_system into
// `link.enabled` and applies it ("autostart reconciled at startup: enabled={}" or the warning
// "failed to reconcile autostart at startup: {}"), then waits for `link.notify` and applies the
// latest value each time ("autostart applied: enabled={}" / "failed to apply autostart toggle:
// {}"), until `stop` is requested (the requester notifies as well, to wake the wait).
void reconcile_autostart(DesktopShell& shell, const AutostartLink& link, std::stop_token stop);

// The autostart thread of a desktop run. Stopping it (destruction) requests the stop and wakes
// the wait; an apply in progress finishes first.
class AutostartThread {
 public:
  AutostartThread(DesktopShell& shell, AutostartLink link);
  ~AutostartThread();
  AutostartThread(const AutostartThread&) = delete;
  AutostartThread& operator=(const AutostartThread&) = delete;

 private:
  AutostartLink link_;
  std::jthread thread_;
};

}  // namespace zelkon::desktop

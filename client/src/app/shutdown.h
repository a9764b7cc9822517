// The shutdown paths of a running client: the signal listeners, the race of a signal against a
// shutdown request, and the headless wait.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "api/client_state.h"

namespace zelkon::sync {
class SyncRunner;
}

namespace zelkon::app {

inline constexpr std::string_view kAppLogTarget = "zelkon_client";

enum class ShutdownCause { kSignal, kRequest };

// What ends the service: the first of SIGINT, SIGTERM or the shutdown request. Both are kept
// once they happened, so a wait that begins later still completes (a request or a signal that
// arrives during start-up is never lost). A signal that decides logs its line once ("received
// SIGTERM, shutting down..."), however many waits and callbacks it completes.
class ShutdownTrigger : public std::enable_shared_from_this<ShutdownTrigger> {
 public:
  static std::shared_ptr<ShutdownTrigger> create(std::shared_ptr<api::ShutdownNotify> request);

  // Called by the signal listeners with SIGINT or SIGTERM; later signals change nothing.
  void signal_received(int signal_number);

  // Blocks until a signal or the request (os_or_api_shutdown).
  ShutdownCause wait();
  // Runs `callback` once with the cause, at once when it is already known, else on the thread
  // that delivers it. Callbacks must not block.
  void on_shutdown(std::function<void(ShutdownCause)> callback);

  // The cause when one is known.
  std::optional<ShutdownCause> cause() const;

  explicit ShutdownTrigger(std::shared_ptr<api::ShutdownNotify> request)
      : request_(std::move(request)) {}

 private:
  void fire(ShutdownCause cause, int signal_number);
  // Logs the line of the signal that decided.
  void log_signal_line() const;

  std::shared_ptr<api::ShutdownNotify> request_;
  // Guards cause_, signal_number_ and callbacks_; callbacks run after it is released.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ShutdownCause> cause_;
  int signal_number_ = 0;
  std::vector<std::function<void(ShutdownCause)>> callbacks_;
};

// The headless wait: waits for the trigger, logs "stopping all sync runners...", stops every
// sync loop and returns.
void run_headless(sync::SyncRunner& runner, ShutdownTrigger& trigger);

}  // namespace zelkon::app

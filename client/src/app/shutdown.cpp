// The shutdown trigger and the headless wait.
#include "app/shutdown.h"

#include <csignal>
#include <utility>

#include "logging/log.h"
#include "sync/sync_runner.h"

namespace zelkon::app {

// Turns the first signal or shutdown request into one recorded cause, then wakes blocked waits and
// runs the registered callbacks. Both inputs meet in fire(), which records the cause under the
// mutex; wait(), on_shutdown() and cause() read that same record, so they work whether they come
// before or after it.
std::shared_ptr<ShutdownTrigger> ShutdownTrigger::create(
    std::shared_ptr<api::ShutdownNotify> request) {
  auto trigger = std::make_shared<ShutdownTrigger>(request);
  std::weak_ptr<ShutdownTrigger> weak = trigger;
  // The trigger owns the request, so a strong pointer captured here would make the two keep each
  // other alive.
  request->on_notify([weak] {
    if (auto alive = weak.lock()) alive->fire(ShutdownCause::kRequest, 0);
  });
  return trigger;
}

void ShutdownTrigger::signal_received(int signal_number) {
  fire(ShutdownCause::kSignal, signal_number);
}

void ShutdownTrigger::fire(ShutdownCause cause, int signal_number) {
  std::vector<std::function<void(ShutdownCause)>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (cause_) return;  // the first cause decides; later ones change nothing
    cause_ = cause;
    signal_number_ = signal_number;
    // Taken under the same lock that sets cause_: a callback registered earlier is run below, a
    // later one sees the cause and is run by on_shutdown(), so neither is missed or run twice.
    callbacks.swap(callbacks_);
  }
  // Logged once, here, before anything starts to stop: the line says what ended the service,
  // however many parts of it wait for the cause.
  if (cause == ShutdownCause::kSignal) log_signal_line();
  changed_.notify_all();
  // The mutex is free here, so a callback may call cause() or on_shutdown() on this trigger
  // without deadlocking.
  for (auto& callback : callbacks) callback(cause);
}

void ShutdownTrigger::log_signal_line() const {
  int signal_number = 0;
  {
    std::lock_guard lock(mutex_);
    signal_number = signal_number_;
  }
  if (signal_number == SIGINT) {
    logging::info(kAppLogTarget, "received CTRL+C, shutting down...");
  } else {
    logging::info(kAppLogTarget, "received SIGTERM, shutting down...");
  }
}

ShutdownCause ShutdownTrigger::wait() {
  ShutdownCause cause;
  {
    std::unique_lock lock(mutex_);
    // The predicate lets a wait that begins after the cause return at once, and sends a spurious
    // wake-up back to sleep.
    changed_.wait(lock, [this] { return cause_.has_value(); });
    cause = *cause_;
  }
  return cause;
}

void ShutdownTrigger::on_shutdown(std::function<void(ShutdownCause)> callback) {
  ShutdownCause cause;
  {
    std::lock_guard lock(mutex_);
    if (!cause_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
    cause = *cause_;
  }
  callback(cause);
}

std::optional<ShutdownCause> ShutdownTrigger::cause() const {
  std::lock_guard lock(mutex_);
  return cause_;
}

void run_headless(sync::SyncRunner& runner, ShutdownTrigger& trigger) {
  trigger.wait();
  logging::info(kAppLogTarget, "stopping all sync runners...");
  runner.stop_all_runners();
}

}  // namespace zelkon::app

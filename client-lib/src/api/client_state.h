// The shared application state: every resource a running client shares between its routes and
// its background tasks, built once at start-up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.h"
#include "error/api_error.h"
#include "events/event_bus.h"
#include "health/health_table.h"
#include "model/update_records.h"
#include "preferences/preferences_store.h"
#include "remote/http_client.h"
#include "remote/jwt_cache.h"
#include "state/state_store.h"
#include "update/apply_worker.h"

namespace zelkon::sync {
class SyncRunner;
}

namespace zelkon::api {

inline constexpr std::string_view kServerLogTarget = "zelkon_client_lib::server";

// The request to stop the client. Once notified it stays notified: every wait, whether it began
// before or after the request, completes. A request that arrives while the client is still
// starting (before the shutdown waits exist) is therefore never lost. A second notify does
// nothing more.
class ShutdownNotify {
 public:
  void notify();
  bool notified() const;
  void wait() const;
  // True when notified within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Runs `callback` once when notified: at once on the calling thread when that already
  // happened, else on the thread that notifies. Callbacks must not block.
  void on_notify(std::function<void()> callback);

 private:
  // Guards notified_ and callbacks_; callbacks run after it is released.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool notified_ = false;
  std::vector<std::function<void()>> callbacks_;
};

// A wake-up whose notify_one keeps one permit when nobody waits, so a change is never lost;
// several notifications before the waiter wakes are seen as one.
class PermitNotify {
 public:
  void notify_one();
  // Waits for the permit and takes it.
  void wait();
  // Takes the permit when it arrives within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;  // guards permit_
  std::condition_variable changed_;
  bool permit_ = false;
};

// The update status record under a blocking read-write lock: a check replaces it whole, readers
// copy it, so a reader sees either the old or the new record.
class UpdateState {
 public:
  explicit UpdateState(model::UpdateStatus initial = {}) : status_(std::move(initial)) {}
  model::UpdateStatus read() const;
  // A record with an empty current_version or platform keeps the stored one of each.
  void replace(model::UpdateStatus status);

 private:
  mutable std::shared_mutex mutex_;  // guards status_
  model::UpdateStatus status_{};
};

// What the executable hands to ClientState::create.
struct ServerSettings {
  std::string bind;
  std::uint16_t port = 0;
  std::filesystem::path config_file;  // config.yaml
  std::filesystem::path db_file;      // the state database file
};

// Shared by every route and task through std::shared_ptr; each member carries its own
// synchronisation, and nothing here locks two members at once. No member is replaced after
// start-up except shutdown_notify, which the executable sets once before anything else runs.
struct ClientState {
  // Opens the state store, reads or creates the client identity, loads config.yaml, builds the
  // shared HTTP client (30-second whole-request limit), the event bus, the token cache, the sync
  // registry, the health table, the preferences and the update status. Needs no runtime.
  static std::expected<std::shared_ptr<ClientState>, ApiError> create(
      const ServerSettings& settings);

  // The members that have no empty form; create() fills the rest.
  ClientState(state::StateStore store, events::EventSender events)
      : state_store(std::move(store)), event_tx(std::move(events)) {}

  state::StateStore state_store;
  std::shared_ptr<config::ConfigStore> config;
  std::shared_ptr<sync::SyncRunner> sync_runner;
  std::shared_ptr<const remote::HttpClient> http_client;
  std::shared_ptr<ShutdownNotify> shutdown_notify;  // null until the executable sets it
  events::EventSender event_tx;
  std::filesystem::path config_path;  // the directory of config.yaml ("" is the current one)
  std::filesystem::path db_path;      // the directory of the state database
  std::shared_ptr<health::HealthTable> health;
  std::shared_ptr<preferences::PreferencesStore> preferences;
  remote::JwtCache jwt_cache;
  std::shared_ptr<UpdateState> update;
  // The update apply's thread: the apply route starts it, the executable stops it at its end.
  std::shared_ptr<update::ApplyWorker> update_apply;
  std::shared_ptr<std::atomic<bool>> autostart_enabled;
  std::shared_ptr<PermitNotify> autostart_notify;
  std::chrono::steady_clock::time_point started_at;
  // The two files, made absolute (not resolved through links), for the status answer.
  std::filesystem::path config_file;
  std::filesystem::path db_file;
};

// The settings route's notification to the desktop's autostart thread: stores `enabled` (the
// request's `auto_start_system`) into `autostart_enabled`, then wakes the thread once through
// `autostart_notify`. PATCH /api/v1/settings calls it after config.yaml is saved, and only when
// the request carries `auto_start_system`. Several calls before the thread wakes end in one
// apply of the value stored last; in headless mode nobody waits and the saved setting reaches
// the entry at the next desktop start.
void notify_autostart_change(const ClientState& state, bool enabled);

// The directory that holds `file`: its parent, "." when it has none (the root or an empty
// path), and the empty path (the current directory) for a bare file name.
std::filesystem::path containing_directory(const std::filesystem::path& file);

}  // namespace zelkon::api

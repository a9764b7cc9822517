// Building the shared application state, and its notifications and update status holder.
#include "api/client_state.h"

#include <utility>

#include "logging/log.h"
#include "sync/sync_runner.h"
#include "update/update_check.h"

namespace zelkon::api {

// Holds the pieces that let threads signal each other and the function that assembles the shared
// state. ShutdownNotify is a latch: notify sets a flag for good, wakes the waiters and then runs
// the registered callbacks. PermitNotify is the resetting counterpart, where a successful wait
// clears the flag again. UpdateState guards one record with a shared lock, and ClientState::create
// opens the stores and wires the members together in dependency order, returning the first error
// it meets.
void ShutdownNotify::notify() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (notified_) return;
    notified_ = true;
    // Emptying the list under the lock hands the callbacks to this call alone. They then run with
    // the mutex free, so a callback may itself call notified or on_notify without deadlocking.
    callbacks.swap(callbacks_);
  }
  changed_.notify_all();
  for (auto& callback : callbacks) callback();
}

bool ShutdownNotify::notified() const {
  std::lock_guard lock(mutex_);
  return notified_;
}

void ShutdownNotify::wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return notified_; });
}

bool ShutdownNotify::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return notified_; });
}

// The flag is tested and the callback stored under one lock. A callback is therefore either in the
// list before notify swaps it out, or it sees the flag and runs here; it cannot be missed or run
// twice.
void ShutdownNotify::on_notify(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!notified_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void PermitNotify::notify_one() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  changed_.notify_one();
}

void PermitNotify::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return permit_; });
  permit_ = false;
}

bool PermitNotify::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // With a zero timeout this is a plain poll: the predicate is tested and its result returned
  // without sleeping.
  if (!changed_.wait_for(lock, timeout, [this] { return permit_; })) return false;
  permit_ = false;
  return true;
}

model::UpdateStatus UpdateState::read() const {
  std::shared_lock lock(mutex_);
  return status_;
}

void UpdateState::replace(model::UpdateStatus status) {
  std::unique_lock lock(mutex_);
  // Both fallbacks must be read before the move below overwrites status_. With "0.1.0" stored, a
  // record that carries just an error text still reads back with version "0.1.0".
  if (status.current_version.empty()) status.current_version = status_.current_version;
  if (status.platform.empty()) status.platform = status_.platform;
  status_ = std::move(status);
}

void notify_autostart_change(const ClientState& state, bool enabled) {
  // The value is stored before the wake-up. Reversed, a woken thread could take the permit, read
  // the old value and go back to waiting with the new one unseen.
  state.autostart_enabled->store(enabled);
  state.autostart_notify->notify_one();
}

std::filesystem::path containing_directory(const std::filesystem::path& file) {
  // "/" and "" have no relative part and give "."; "config.yaml" has one, but its parent_path is
  // empty; "rel/state.zelkon" gives "rel".
  if (!file.has_relative_path()) return ".";
  return file.parent_path();
}

namespace {

// The status answer names the files absolutely, so that a second instance started from another
// working directory can tell whether the running one serves its database.
std::filesystem::path absolute_path(const std::filesystem::path& file) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(file, error);
  // Normalising works on the text alone: from /w, "sub/../state.zelkon" becomes "/w/state.zelkon"
  // even when sub does not exist. If the current directory cannot be read, the path is returned as
  // given.
  return error ? file : absolute.lexically_normal();
}

}  // namespace

// A failing step ends the build and releases what was made so far, but files already written stay
// on disk.
std::expected<std::shared_ptr<ClientState>, ApiError> ClientState::create(
    const ServerSettings& settings) {
  auto store = state::StateStore::open(state::replace_invalid_utf8(settings.db_file.string()));
  if (!store) return std::unexpected(store.error());
  auto identity = store->client_identity();
  if (!identity) return std::unexpected(identity.error());
  logging::info(kServerLogTarget, "client identity: {} ({})", identity->id, identity->name);

  auto config = config::ConfigStore::load(settings.config_file);
  if (!config) return std::unexpected(config.error());

  auto http = remote::HttpClient::create({.timeout = remote::kSharedClientTimeout});
  if (!http) {
    return std::unexpected(
        ApiError::server(fmt::format("failed to create HTTP client: {}", http.error())));
  }

  // The bus keeps no receiver of its own: events published while nobody subscribes are dropped.
  auto [event_tx, first_receiver] = events::event_bus(events::kEventBusCapacity);
  { auto dropped = std::move(first_receiver); }

  auto state = std::make_shared<ClientState>(std::move(*store), std::move(event_tx));
  state->config = std::move(*config);
  state->http_client = std::move(*http);
  // Needs config and http_client assigned above; built earlier, the runner would be handed null
  // pointers.
  state->sync_runner = std::make_shared<sync::SyncRunner>(
      state->state_store, state->config, state->http_client, state->event_tx, state->jwt_cache);
  state->config_path = containing_directory(settings.config_file);
  state->db_path = containing_directory(settings.db_file);
  state->health = health::HealthTable::create();

  // Preferences are looked up in the directory of config.yaml, so config_path has to be set by
  // now.
  auto preferences = preferences::PreferencesStore::load(state->config_path);
  if (!preferences) return std::unexpected(preferences.error());
  state->preferences = std::move(*preferences);

  state->update = std::make_shared<UpdateState>(update::initial_update_status());
  state->update_apply = std::make_shared<update::ApplyWorker>();
  state->autostart_enabled = std::make_shared<std::atomic<bool>>(false);
  state->autostart_notify = std::make_shared<PermitNotify>();
  state->config_file = absolute_path(settings.config_file);
  state->db_file = absolute_path(settings.db_file);
  // A steady clock keeps the uptime right when the wall clock is changed.
  state->started_at = std::chrono::steady_clock::now();
  return state;
}

}  // namespace zelkon::api

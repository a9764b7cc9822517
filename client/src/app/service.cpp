// The start-up sequence of the service, its runtime and signal listeners, and the local API.
#include "app/service.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "api/api_router.h"
#include "api/client_state.h"
#include "api/http/http_server.h"
#include "api/routes/update_routes.h"
#include "app/network_token.h"
#include "config/default_paths.h"
#include "engine/log.h"
#include "health/health_pinger.h"
#include "logging/log.h"
#include "state/state_store.h"
#include "sync/pass_memory.h"
#include "sync/sync_runner.h"
#include "update/trust_keys.h"
#include "web/static_files.h"

namespace zelkon::app {
namespace asio = boost::asio;

namespace {

// The client's one asynchronous runtime: an io_context run by a few threads. Destroying it
// stops the context and joins the threads; handlers still queued are dropped.
class Runtime {
 public:
  explicit Runtime(unsigned threads) : work_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// SIGINT and SIGTERM for as long as the runtime runs: from here on they no longer end the
// process by themselves, they fire the trigger (the first one decides, later ones are taken
// and ignored, so a second SIGTERM during the stop does not kill the process).
class SignalListeners {
 public:
  SignalListeners(asio::io_context& io, std::shared_ptr<ShutdownTrigger> trigger)
      : state_(std::make_shared<State>(io, std::move(trigger))) {
    arm(state_);
  }
  ~SignalListeners() {
    boost::system::error_code ignored;
    state_->signals.cancel(ignored);
  }

 private:
  struct State {
    State(asio::io_context& io, std::shared_ptr<ShutdownTrigger> trigger)
        : signals(io, SIGINT, SIGTERM), trigger(std::move(trigger)) {}
    asio::signal_set signals;
    std::shared_ptr<ShutdownTrigger> trigger;
  };

  // A wait that completes after the listeners are gone finds nothing to call.
  static void arm(const std::shared_ptr<State>& state) {
    std::weak_ptr<State> weak = state;
    state->signals.async_wait([weak](const boost::system::error_code& error, int signal_number) {
      auto alive = weak.lock();
      if (error || !alive) return;  // cancelled: the runtime is going away
      alive->trigger->signal_received(signal_number);
      arm(alive);
    });
  }

  std::shared_ptr<State> state_;
};

// The start-up update check, on a thread of its own: it may wait up to its time-out for the
// update service, and the runtime's few threads are there to serve requests. A shutdown ends
// its request rather than waiting out the time-out; the end of the service waits for it.
class StartupUpdateCheck {
 public:
  StartupUpdateCheck(std::shared_ptr<api::UpdateState> update, api::ShutdownNotify& notify) {
    notify.on_notify([cancel = cancel_] { cancel.cancel(); });
    thread_ = std::thread([update = std::move(update), cancel = cancel_] {
      api::run_update_check(*update, {.cancel = cancel});
    });
  }
  ~StartupUpdateCheck() {
    cancel_.cancel();  // a start that failed later never notified
    thread_.join();
  }
  StartupUpdateCheck(const StartupUpdateCheck&) = delete;
  StartupUpdateCheck& operator=(const StartupUpdateCheck&) = delete;

 private:
  remote::CancelToken cancel_;
  std::thread thread_;
};

unsigned runtime_threads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

// The storage engine writes its own lines to standard error unless told otherwise; the service
// passes them through its logging, so every line has one layout, one filter and one stream.
void route_engine_lines_through_logging() {
  engine::set_log_capture(
      [](engine::LogLevel level, std::string_view target, std::string_view message) {
        logging::Level as = logging::Level::kInfo;
        switch (level) {
          case engine::LogLevel::kDebug:
            as = logging::Level::kDebug;
            break;
          case engine::LogLevel::kInfo:
            as = logging::Level::kInfo;
            break;
          case engine::LogLevel::kWarn:
            as = logging::Level::kWarn;
            break;
          case engine::LogLevel::kError:
            as = logging::Level::kError;
            break;
        }
        if (logging::enabled(as, target)) logging::write(as, target, message);
      });
}

std::string path_text(const std::filesystem::path& path) {
  return state::replace_invalid_utf8(path.string());
}

}  // namespace

// Shared by the LocalApi, the server's end callback and the shutdown trigger's callback,
// which may run after the LocalApi is gone and then find no server.
struct LocalApi::Drain {
  std::mutex mutex;  // guards done and server
  std::condition_variable changed;
  bool done = false;
  api::HttpServer* server = nullptr;  // cleared before the server is destroyed
};

LocalApi::LocalApi(std::unique_ptr<api::HttpServer> server, std::shared_ptr<Drain> drain,
                   std::chrono::milliseconds drain_limit)
    : server_(std::move(server)), drain_(std::move(drain)), drain_limit_(drain_limit) {}

LocalApi::~LocalApi() {
  server_->shutdown();
  {
    std::unique_lock lock(drain_->mutex);
    auto& drain = *drain_;
    drain.changed.wait_for(lock, drain_limit_, [&drain] { return drain.done; });
    drain.server = nullptr;
  }
  // What the drain limit left open (a handler blocked on a remote) is closed here.
  server_.reset();
}

std::string LocalApi::address() const { return server_->local_address(); }

std::expected<std::unique_ptr<LocalApi>, std::string> serve_local_api(
    asio::io_context& io, const std::string& address_text, std::shared_ptr<ShutdownTrigger> trigger,
    api::Router router, const ApiLimits& limits, const std::filesystem::path& token_file) {
  auto server = api::HttpServer::bind(io, address_text, limits.server);
  if (!server) {
    std::string message = fmt::format("failed to bind to {}: {}", address_text, server.error());
    logging::error(kAppLogTarget, "{}", message);
    return std::unexpected(std::move(message));
  }
  const std::string bound = (*server)->local_address();
  logging::info(kAppLogTarget, "zelkon-client listening on {}", bound);
  if ((*server)->loopback()) {
    std::error_code ignored;  // none there is the usual case
    if (!token_file.empty()) std::filesystem::remove(token_file, ignored);
    logging::info(kAppLogTarget, "UI available at http://{}", bound);
  } else {
    const std::string& token = limits.server.network_token;
    if (!token_file.empty()) {
      if (auto kept = keep_network_token(token_file, token); !kept) {
        std::string message = fmt::format("failed to write the API token file {}: {}",
                                          path_text(token_file), kept.error());
        logging::error(kAppLogTarget, "{}", message);
        return std::unexpected(std::move(message));
      }
    }
    logging::info(kAppLogTarget, "UI available at {}", address_with_token(bound, token));
  }

  auto drain = std::make_shared<LocalApi::Drain>();
  drain->server = server->get();
  (*server)->serve(std::move(router), [drain](std::string error) {
    if (!error.empty()) logging::error(kAppLogTarget, "server error: {}", error);
    {
      std::lock_guard lock(drain->mutex);
      drain->done = true;
    }
    drain->changed.notify_all();
  });
  auto local_api = std::make_unique<LocalApi>(std::move(*server), drain, limits.drain_limit);
  // The graceful-shutdown trigger; the LocalApi shuts the server down itself when it goes
  // first, and the trigger then finds no server.
  trigger->on_shutdown([drain](ShutdownCause cause) {
    if (cause == ShutdownCause::kRequest) {
      logging::info(kAppLogTarget, "shutdown requested via API");
    }
    std::lock_guard lock(drain->mutex);
    if (drain->server != nullptr) drain->server->shutdown();
  });
  return local_api;
}

namespace {

// The service from its first line to its stop. `served` is set once the local API is bound; every
// part that was started has ended (loops, server, runtime, state store) when it returns.
int run_until_stopped(const cli::Start& start, std::ostream& err, const ServiceOptions& options,
                      bool& served) {
  sync::set_allocator_limits();  // before any thread starts
  logging::init_from_environment();
  route_engine_lines_through_logging();
  update::register_test_trust_key();
  if (start.headless) logging::info(kAppLogTarget, "starting in headless mode");

  const std::filesystem::path config_file =
      start.config ? *start.config : config::default_config_path();
  const std::filesystem::path db_file =
      start.database ? *start.database : config::default_state_db_path();
  logging::info(kAppLogTarget, "config: {}", path_text(config_file));
  logging::info(kAppLogTarget, "data:   {}", path_text(db_file));

  auto lock = acquire_instance_lock(db_file, start.bind, start.port, err, options.takeover);
  if (!lock) {
    switch (lock.error().kind) {
      case LockFailure::Kind::kOpen:
      case LockFailure::Kind::kLock:
        err << "Error: " << lock.error().message << std::endl;
        break;
      case LockFailure::Kind::kOtherDatabase:
      case LockFailure::Kind::kGaveUp:
        break;  // the takeover has said why
    }
    return 1;
  }

  auto state = api::ClientState::create(
      {.bind = start.bind, .port = start.port, .config_file = config_file, .db_file = db_file});
  if (!state) {
    err << "Error: failed to initialize: " << state.error().text() << std::endl;
    return 1;
  }
  auto notify = std::make_shared<api::ShutdownNotify>();
  (*state)->shutdown_notify = notify;
  auto trigger = ShutdownTrigger::create(notify);

  api::Router router = api::api_router(*state);
  router.merge(web::web_router());

  // Everything below ends in the reverse order of its start: the server drains, the runtime
  // stops, every loop is stopped and the pinger ends before the state and the lock go.
  std::shared_ptr<sync::SyncRunner> runner = (*state)->sync_runner;
  struct StopLoopsAtEnd {
    std::shared_ptr<sync::SyncRunner> runner;
    // A loop that the start-up task started after the headless wait's stop ends here.
    ~StopLoopsAtEnd() { runner->stop_all_runners(); }
  } stop_loops_at_end{runner};
  struct StopApplyAtEnd {
    std::shared_ptr<update::ApplyWorker> worker;
    // After the runtime: no request can start another apply, and the running one is cancelled.
    ~StopApplyAtEnd() { worker->stop(); }
  } stop_apply_at_end{(*state)->update_apply};
  Runtime runtime(runtime_threads());
  SignalListeners signals(runtime.io(), trigger);

  asio::post(runtime.io(), [runner] { sync::start_sync_runners_at_startup(*runner); });
  auto pinger = health::spawn_health_pinger((*state)->config, (*state)->event_tx, (*state)->health);
  const std::string address_text = fmt::format("{}:{}", start.bind, start.port);
  ApiLimits limits = api_limits_from_environment();
  limits.server.network_token = make_network_token();
  auto local_api = serve_local_api(runtime.io(), address_text, trigger, std::move(router), limits,
                                   network_token_path(db_file));
  if (!local_api) {
    err << "Error: " << local_api.error() << std::endl;
    return 1;
  }
  served = true;
  // Once the listener is open: the check's first request loads libcurl and the libraries it
  // brings, which would otherwise compete with the start for the CPU and the loader's lock.
  StartupUpdateCheck update_check((*state)->update, *notify);

  if (!start.headless) {
    return options.run_desktop({.state = *state,
                                .trigger = trigger,
                                .bound_address = (*local_api)->address(),
                                .start_minimized = start.start_minimized,
                                .err = err,
                                .kept_options = cli::kept_start_options(start)});
  }
  run_headless(*runner, *trigger);
  return 0;
}

}  // namespace

int run_service(const cli::Start& start, std::ostream& err, const ServiceOptions& options) {
  if (!start.headless && !options.run_desktop) {
    err << "zelkon-client: this build runs headless only; use `zelkon-client start --headless`"
        << std::endl;
    return 1;
  }
  bool served = false;
  const int status = run_until_stopped(start, err, options, served);
  // The last line, once the loops, the server and the state store have all ended.
  if (served && status == 0) logging::info(kAppLogTarget, "zelkon-client shut down gracefully");
  return status;
}

}  // namespace zelkon::app

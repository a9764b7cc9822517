// The client service: the start-up sequence from logging to the headless wait, and the
// serving of the local API.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "api/http/router.h"
#include "app/api_limits.h"
#include "app/instance_lock.h"
#include "app/shutdown.h"
#include "cli/command_line.h"

namespace boost::asio {
class io_context;
}

namespace zelkon::api {
class HttpServer;
}

namespace zelkon::app {

// The local API being served (start-up task 4). Destroying it shuts the server down and waits,
// at most `drain_limit`, until its connections are gone.
class LocalApi {
 public:
  struct Drain;
  LocalApi(std::unique_ptr<api::HttpServer> server, std::shared_ptr<Drain> drain,
           std::chrono::milliseconds drain_limit);
  ~LocalApi();
  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;

  // The socket address bound ("127.0.0.1:40123").
  std::string address() const;

 private:
  std::unique_ptr<api::HttpServer> server_;
  std::shared_ptr<Drain> drain_;
  std::chrono::milliseconds drain_limit_;
};

// Binds `address_text` ("{bind}:{port}") and serves `router` on `io` with the bounds of
// `limits` until `trigger` fires, then drains for at most its drain limit. Logs "zelkon-client
// listening on {}" and "UI available at http://{}" once bound, "shutdown requested via API" when
// the request ends it and "server error: {}" when serving fails. A bind failure is logged and
// returned as "failed to bind to {address_text}: {cause}".
// When the bound address is not loopback, callers from other machines must give
// `limits.server.network_token`: it is kept at `token_file` (mode 0600) and the UI line shows
// the address with it ("UI available at http://{}/?token={}"); a token that cannot be kept
// fails the start. With a loopback address a token file of an earlier start is removed.
std::expected<std::unique_ptr<LocalApi>, std::string> serve_local_api(
    boost::asio::io_context& io, const std::string& address_text,
    std::shared_ptr<ShutdownTrigger> trigger, api::Router router, const ApiLimits& limits = {},
    const std::filesystem::path& token_file = {});

// What desktop mode is handed once the local API is bound, in place of the headless wait.
struct DesktopStart {
  std::shared_ptr<api::ClientState> state;
  std::shared_ptr<ShutdownTrigger> trigger;
  std::string bound_address;  // the socket address actually bound ("127.0.0.1:40123")
  bool start_minimized = false;
  std::ostream& err;
  // What a login start repeats of this start's options (cli::kept_start_options).
  std::vector<std::string> kept_options{};
};

struct ServiceOptions {
  TakeoverOptions takeover{};
  // Desktop mode: runs the window and tray until their event loop ends, stops every sync loop
  // and returns the exit status. Absent in builds without a desktop.
  std::function<int(const DesktopStart&)> run_desktop;
};

// Runs `start` as the service and returns the process's exit status: 0 after the headless wait
// or the desktop run ends (then "zelkon-client shut down gracefully" is the last line, once
// everything has stopped), 1 after writing "Error: ..." (or the takeover's own lines) to `err`.
// Without --headless and without `options.run_desktop` it says so on `err` and returns 1
// before doing anything.
int run_service(const cli::Start& start, std::ostream& err, const ServiceOptions& options = {});

}  // namespace zelkon::app

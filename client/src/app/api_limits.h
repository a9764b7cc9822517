// The local API's bounds as the service applies them: the server's defaults, shortened or
// widened by ZELKON_API_LIMITS (tests and benchmarks use it to reach the limits quickly).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/http_server.h"

namespace zelkon::app {

// How long the end of the service waits for the server to drain: answers in progress (the
// shutdown request's own answer among them) are finished, a handler stuck on a remote server
// does not hold the process.
inline constexpr std::chrono::milliseconds kDrainLimit{5000};

struct ApiLimits {
  api::ServerOptions server{};
  std::chrono::milliseconds drain_limit = kDrainLimit;
};

// Reads "key=value" items separated by commas or spaces: header_ms, stall_ms, idle_ms,
// drain_ms, max_connections, body_budget_bytes, stream_backlog_bytes. Items that do not
// read are named in `warnings` and leave their default.
ApiLimits parse_api_limits(std::string_view text, std::vector<std::string>& warnings);

// parse_api_limits of the ZELKON_API_LIMITS variable (defaults when it is unset); each
// warning is logged.
ApiLimits api_limits_from_environment();

}  // namespace zelkon::app

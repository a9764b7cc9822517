// The connection test and the probe of one configured connection.
#include "health/connection_probe.h"

#include <fmt/format.h>

#include "config/text_rules.h"

namespace zelkon::health {
namespace {

// Sends one health request and turns what comes back into a success flag, a message and, if the
// server answered, a latency. Probing by id first finds the connection in a fresh configuration
// snapshot, then runs that same test, so a missing connection is an error while a failed request
// is an ordinary result. The time limit appears in the time-out message as whole seconds where it
// divides evenly: 2000 ms gives "2s", 300 ms gives "300ms".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

}  // namespace

ConnectionTestResult test_connection(const model::RemoteConnection& connection,
                                     std::chrono::milliseconds limit,
                                     std::optional<remote::CancelToken> cancel,
                                     const remote::HttpClient* http) {
  remote::HttpRequest request;
  // Normalising first lets a base URL with a trailing slash still lead to the path /system/health.
  request.url = config::normalize_base_url(connection.url) + "/system/health";
  if (connection.auth_type == model::AuthType::kApiKey && connection.api_key)
    request.headers.push_back({"Authorization", "Bearer " + *connection.api_key});
  request.timeout = limit;
  request.stop_after_head = true;
  request.cancel = std::move(cancel);

  // Owns a client made for this call, so that the raw pointer http stays valid until the function
  // returns.
  std::shared_ptr<remote::HttpClient> own;
  if (http == nullptr) {
    auto created = remote::HttpClient::create();
    if (!created)
      return {false, fmt::format("connection failed: {}", created.error()), std::nullopt};
    own = std::move(*created);
    http = own.get();
  }
  auto answer = http->perform(request);
  if (!answer) {
    if (answer.error().is_timeout())
      return {false, fmt::format("connection timed out ({})", limit_text(limit)), std::nullopt};
    return {false, fmt::format("connection failed: {}", answer.error().message), std::nullopt};
  }
  // An answer with an error status has a latency too; only a request that got no answer leaves it
  // out.
  const auto latency = static_cast<std::uint64_t>(answer->head_latency.count());
  if (answer->status >= 200 && answer->status <= 299)
    return {true, fmt::format("connected (HTTP {})", answer->status), latency};
  return {false, fmt::format("server returned HTTP {}", answer->status), latency};
}

ProbeOutcome probe_connection(const ConfigReader& read_config, const std::string& connection_id,
                              std::chrono::milliseconds limit,
                              std::optional<remote::CancelToken> cancel,
                              const remote::HttpClient* http) {
  const model::ClientConfig config = read_config();
  // The first connection with this id is taken, so an id listed twice is tested with the first
  // entry's settings.
  for (const auto& connection : config.connections) {
    if (connection.id == connection_id)
      return {connection_id, test_connection(connection, limit, std::move(cancel), http)};
  }
  return {
      connection_id,
      std::unexpected(ApiError::not_found(fmt::format("connection not found: {}", connection_id)))};
}

}  // namespace zelkon::health

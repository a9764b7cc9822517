// The connection test: one GET of a server's health route with the connection's own API key,
// limited in time and timed to the arrival of the answer's head.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "config/config_store.h"
#include "error/api_error.h"
#include "model/config.h"
#include "remote/http_client.h"

namespace zelkon::health {

inline constexpr std::chrono::milliseconds kProbeTimeout{10'000};

struct ConnectionTestResult {
  bool success = false;  // the server answered 2xx
  std::string message;
  std::optional<std::uint64_t> latency_ms;  // present when an answer arrived
  bool operator==(const ConnectionTestResult&) const = default;
};

// A fresh snapshot of the configuration (ConfigStore's read_config).
using ConfigReader = std::function<model::ClientConfig()>;

// The reader of a configuration store.
inline ConfigReader config_reader(std::shared_ptr<const config::ConfigStore> store) {
  return [store = std::move(store)] { return store->read_config(); };
}

// GET {base}/system/health with "Authorization: Bearer <api_key>" when the connection's
// auth_type is api_key and it has a key (no token exchange), on an HTTP client of its own
// (`http` when given, which the shared client of the remote requests never is), limited to
// `limit` up to the answer's status and headers; the body is not read.
ConnectionTestResult test_connection(const model::RemoteConnection& connection,
                                     std::chrono::milliseconds limit = kProbeTimeout,
                                     std::optional<remote::CancelToken> cancel = std::nullopt,
                                     const remote::HttpClient* http = nullptr);

struct ProbeOutcome {
  std::string connection_id;
  std::expected<ConnectionTestResult, ApiError> outcome;
};

// Looks the connection up in a fresh snapshot (NotFound "connection not found: {id}" when it
// is gone) and tests it.
ProbeOutcome probe_connection(const ConfigReader& read_config, const std::string& connection_id,
                              std::chrono::milliseconds limit = kProbeTimeout,
                              std::optional<remote::CancelToken> cancel = std::nullopt,
                              const remote::HttpClient* http = nullptr);
inline ProbeOutcome probe_connection(const config::ConfigStore& store,
                                     const std::string& connection_id,
                                     std::chrono::milliseconds limit = kProbeTimeout) {
  return probe_connection([&] { return store.read_config(); }, connection_id, limit);
}

}  // namespace zelkon::health

// A headless client instance for tests of the local API's routes: the stand-in remote server
// in this process, config.yaml with one connection to it, and small HTTP and YAML helpers.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_process.h"
#include "config/config_store.h"
#include "fake_remote.h"
#include "model/config.h"

namespace zelkon::e2e {

using Json = nlohmann::json;

inline constexpr std::string_view kInstanceConnectionId = "0c0c0c0c-0000-4000-8000-000000000001";
inline constexpr std::string_view kInstanceApiKey = "routes-secret-key";

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string body;
  std::string content_type;

  Json json() const { return Json::parse(body, nullptr, false); }
};

// Reads a YAML file back as JSON through python3-yaml, so that the file is checked by a
// reader other than our own; null when it cannot be read.
inline Json read_yaml(const fs::path& file) {
  const std::string command =
      "python3 -c 'import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1]))))' '" +
      file.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return nullptr;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ::pclose(pipe);
  return Json::parse(text, nullptr, false);
}

class ApiInstance {
 public:
  // Starts the stand-in server (with an API key) on `remote_root` and writes config.yaml
  // holding one connection to it and the given relationships.
  explicit ApiInstance(Sandbox& sandbox, std::vector<model::SyncRelationship> relationships = {},
                       std::uint64_t interval_seconds = 3600)
      : sandbox_(sandbox) {
    fake_remote::Options options;
    options.root = sandbox.root() / "remote";
    options.api_key = std::string(kInstanceApiKey);
    auto remote = fake_remote::FakeRemote::start(options);
    if (remote) remote_ = std::move(*remote);
    model::ClientConfig config;
    model::RemoteConnection connection;
    connection.id = std::string(kInstanceConnectionId);
    connection.name = "stand-in";
    connection.url = remote_ ? remote_->base_url() : "http://127.0.0.1:9";
    connection.auth_type = model::AuthType::kApiKey;
    connection.api_key = std::string(kInstanceApiKey);
    config.connections.push_back(connection);
    config.relationships = std::move(relationships);
    config.settings.sync_interval_seconds = interval_seconds;
    config_file_ = sandbox.root() / "config" / "zelkon-client" / "config.yaml";
    fs::create_directories(config_file_.parent_path());
    std::ofstream(config_file_, std::ios::trunc) << config::config_to_yaml(config);
  }

  // Starts the client; false (with its log) when it does not listen in time.
  ::testing::AssertionResult start() {
    client_ = std::make_unique<ClientProcess>(sandbox_, config_file_,
                                              sandbox_.root() / "data" / "state.zelkon");
    auto port = client_->wait_for_port();
    if (!port) return ::testing::AssertionFailure() << client_->log();
    port_ = *port;
    return ::testing::AssertionSuccess();
  }

  HttpAnswer request(const std::string& method, const std::string& path,
                     const std::optional<std::string>& body = std::nullopt,
                     const std::string& content_type = "application/json") const {
    httplib::Client http("127.0.0.1", port_);
    http.set_read_timeout(std::chrono::minutes(2));
    const std::string text = body.value_or("");
    auto result = [&] {
      if (method == "DELETE")
        return body ? http.Delete(path, text, content_type) : http.Delete(path);
      if (method == "POST") return http.Post(path, text, content_type);
      if (method == "PATCH") return http.Patch(path, text, content_type);
      if (method == "PUT") return http.Put(path, text, content_type);
      return http.Get(path);
    }();
    if (!result) return {};
    return {result->status, result->body, result->get_header_value("Content-Type")};
  }
  HttpAnswer get(const std::string& path) const { return request("GET", path); }
  HttpAnswer post(const std::string& path, const Json& body = Json::object()) const {
    return request("POST", path, body.dump());
  }
  HttpAnswer patch(const std::string& path, const Json& body) const {
    return request("PATCH", path, body.dump());
  }
  HttpAnswer del(const std::string& path) const { return request("DELETE", path); }

  Json config_yaml() const { return read_yaml(config_file_); }
  const fs::path& config_file() const { return config_file_; }
  fake_remote::FakeRemote& remote() { return *remote_; }
  bool remote_started() const { return remote_ != nullptr; }
  ClientProcess& client() { return *client_; }
  int port() const { return port_; }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  Sandbox& sandbox_;
  std::unique_ptr<fake_remote::FakeRemote> remote_;
  fs::path config_file_;
  std::unique_ptr<ClientProcess> client_;
  int port_ = 0;
};

// A relationship body for POST /api/v1/sync.
inline Json relationship_body(const std::string& name, const fs::path& local,
                              const std::string& remote_path,
                              const std::string& direction = "bidirectional") {
  return Json{{"name", name},
              {"remote_connection_id", std::string(kInstanceConnectionId)},
              {"remote_path", remote_path},
              {"local_path", local.string()},
              {"direction", direction}};
}

}  // namespace zelkon::e2e

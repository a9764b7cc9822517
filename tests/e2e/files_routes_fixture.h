// The fixture of the file, connection and settings route tests: the stand-in remote server in
// this process (scriptable, with its request log), one connection and one relationship in
// config.yaml, and the real executable started headless on a free port.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "client_process.h"
#include "config/config_store.h"
#include "fake_remote.h"
#include "model/config.h"
#include "model/json.h"

namespace zelkon::e2e {

inline constexpr std::string_view kConnectionId = "0c0c0c0c-0000-4000-8000-00000000000a";
inline constexpr std::string_view kRelationshipId = "1d1d1d1d-0000-4000-8000-00000000000b";
inline constexpr std::string_view kRemoteKey = "routes-test-key";

// One answer of the local API.
struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  bool complete = false;  // the transfer ended normally (a broken body leaves it false)

  model::JsonValue json() const {
    auto value = model::json_value_from_bytes(body);
    return value ? *value : model::JsonValue();
  }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FilesRoutesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = sandbox_.root() / "local";
    remote_root_ = sandbox_.root() / "remote";
    fs::create_directories(local_);
    fs::create_directories(remote_root_ / "docs");
    fake_remote::Options options;
    options.root = remote_root_;
    options.api_key = std::string(kRemoteKey);
    auto started = fake_remote::FakeRemote::start(options);
    ASSERT_TRUE(started.has_value()) << started.error();
    remote_ = std::move(*started);
  }

  // The configuration with the stand-in as connection "stand-in" and the relationship
  // "docs" (remote root /docs/, loop disabled so that nothing but the test calls the remote).
  model::ClientConfig base_config() const {
    model::ClientConfig config;
    model::RemoteConnection connection;
    connection.id = std::string(kConnectionId);
    connection.name = "stand-in";
    connection.url = remote_->base_url();
    connection.auth_type = model::AuthType::kApiKey;
    connection.api_key = std::string(kRemoteKey);
    config.connections.push_back(connection);
    model::SyncRelationship relationship;
    relationship.id = std::string(kRelationshipId);
    relationship.name = "docs";
    relationship.remote_connection_id = connection.id;
    relationship.remote_path = "/docs/";
    relationship.local_path = local_.string();
    relationship.enabled = false;
    config.relationships.push_back(relationship);
    return config;
  }

  // Writes the configuration and starts the executable; the API is reachable on return.
  void start_client(const model::ClientConfig& config) {
    config_file_ = sandbox_.root() / "config" / "zelkon-client" / "config.yaml";
    fs::create_directories(config_file_.parent_path());
    std::ofstream(config_file_, std::ios::trunc) << config::config_to_yaml(config);
    client_ = std::make_unique<ClientProcess>(sandbox_, config_file_,
                                              sandbox_.root() / "data" / "state.zelkon");
    auto port = client_->wait_for_port();
    ASSERT_TRUE(port.has_value()) << client_->log();
    port_ = *port;
  }
  void start_client() { start_client(base_config()); }

  Answer call(const std::string& method, const std::string& path, const std::string& body = {},
              const std::string& content_type = "application/json") {
    httplib::Client http("127.0.0.1", port_);
    http.set_url_encode(false);
    http.set_read_timeout(std::chrono::seconds(60));
    Answer answer;
    httplib::Request request;
    request.method = method;
    request.path = path;
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      request.body = body;
      if (!content_type.empty()) request.set_header("Content-Type", content_type);
    }
    request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t,
                                   std::uint64_t) {
      answer.body.append(data, size);
      return true;
    };
    auto result = http.send(request);
    if (result) {
      answer.status = result->status;
      answer.headers = result->headers;
      answer.complete = true;
    } else {
      answer.complete = false;
    }
    return answer;
  }
  Answer get(const std::string& path) { return call("GET", path); }

  std::string files_path(const std::string& rest) const {
    return "/api/v1/files/" + std::string(kRelationshipId) + "/" + rest;
  }

  void write_local(const std::string& relative, const std::string& bytes) const {
    fs::create_directories((local_ / relative).parent_path());
    std::ofstream(local_ / relative, std::ios::binary | std::ios::trunc) << bytes;
  }
  void write_remote(const std::string& relative, const std::string& bytes) const {
    fs::create_directories((remote_root_ / relative).parent_path());
    std::ofstream(remote_root_ / relative, std::ios::binary | std::ios::trunc) << bytes;
  }

  Sandbox sandbox_;
  fs::path local_, remote_root_, config_file_;
  std::unique_ptr<fake_remote::FakeRemote> remote_;
  std::unique_ptr<ClientProcess> client_;
  int port_ = 0;
};

}  // namespace zelkon::e2e

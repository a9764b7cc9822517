// The self-update end-to-end fixture: the executable copied into a sandbox, started headless
// against the stand-in update service, whose signing key it trusts through
// ZELKON_TEST_PUBLIC_KEY.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "client_process.h"
#include "update_service.h"
#include "update_signer.h"

namespace zelkon::e2e {

using Json = nlohmann::json;

inline constexpr std::string_view kPlatform = "linux-x86_64";

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto signer = update_service::UpdateSigner::create("zelk-900000000002");
    ASSERT_TRUE(signer.has_value()) << signer.error();
    signer_ = std::move(*signer);
    auto service = update_service::UpdateService::start();
    ASSERT_TRUE(service.has_value()) << service.error();
    service_ = std::move(*service);
    sandbox_.set_env("ZELKON_UPDATE_ENDPOINT", service_->base_url() + "//");
    sandbox_.set_env("ZELKON_TEST_PUBLIC_KEY", signer_->test_public_key());
    fs::create_directories(bin());
    fs::copy_file(ZELKON_CLIENT_BINARY, executable());
    original_time_ = fs::last_write_time(executable());
  }

  // True when the executable in the sandbox still is the built one, byte for byte.
  bool executable_unchanged() const {
    std::ifstream a(ZELKON_CLIENT_BINARY, std::ios::binary), b(executable(), std::ios::binary);
    std::vector<char> x(1 << 20), y(1 << 20);
    while (a && b) {
      a.read(x.data(), static_cast<std::streamsize>(x.size()));
      b.read(y.data(), static_cast<std::streamsize>(y.size()));
      if (a.gcount() != b.gcount() || !std::equal(x.begin(), x.begin() + a.gcount(), y.begin()))
        return false;
    }
    return !a && !b;
  }
  // A cheaper test for each step of a table: the same file, not written since the copy.
  bool executable_untouched() const {
    return fs::last_write_time(executable()) == original_time_ &&
           fs::file_size(executable()) == fs::file_size(ZELKON_CLIENT_BINARY);
  }

  fs::path bin() const { return sandbox_.root() / "bin"; }
  fs::path executable() const { return bin() / "zelkon-client"; }
  fs::path config() const { return sandbox_.root() / "config" / "config.yaml"; }
  fs::path database() const { return sandbox_.root() / "data" / "state.zelkon"; }

  // Starts the client and returns its port (0 when it did not come up).
  int start_client() {
    client_ = std::make_unique<ClientProcess>(sandbox_, config(), database(), executable());
    auto port = client_->wait_for_port();
    return port.value_or(0);
  }
  // Starts the client against the stand-in's default answer (404) and waits until the
  // start-up check has stored it, so that it cannot overwrite a later check's record.
  int start_client_after_startup_check() {
    const int port = start_client();
    if (port == 0) return 0;
    const bool checked = wait_until(
        [&] {
          const Json status = get_json(port, "/api/v1/update/status");
          return status.is_object() && !status["last_checked"].is_null();
        },
        kStartDeadline);
    return checked ? port : 0;
  }

  // The manifest of one platform file, as JSON text.
  static std::string manifest(std::string_view version, std::string_view file,
                              std::string_view sha256, std::optional<std::uint64_t> size) {
    Json entry = {{"file", file}, {"sha256", sha256}};
    if (size) entry["size"] = *size;
    return Json{{"version", version}, {"platforms", {{kPlatform, entry}}}}.dump();
  }

  // An answer announcing `version` with `manifest_text` signed by the stand-in's key.
  Json signed_answer(std::string_view version, const std::string& manifest_text) const {
    return Json{{"version", version},
                {"release_notes_url", "https://example.invalid/notes"},
                {"download_url", "https://example.invalid/d"},
                {"sha256", "00"},
                {"size", 3},
                {"platform", kPlatform},
                {"signed_manifest", Json::parse(manifest_text)},
                {"key_id", signer_->key_id()},
                {"signature", signer_->sign_manifest(manifest_text).value()}};
  }

  void answer(int status, const Json& body) {
    service_->set_version_answer({.status = status, .body = body.dump()});
  }

  // A new build: a script that writes how it was started into `record`.
  fs::path new_build(const fs::path& record) {
    const fs::path path = sandbox_.root() / "served-build";
    std::ofstream out(path, std::ios::binary);
    out << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << record.string() << ".tmp'\nmv '"
        << record.string() << ".tmp' '" << record.string() << "'\n";
    return path;
  }

  Json get_json(int port, const std::string& path) {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(std::chrono::seconds(30));
    auto result = http.Get(path);
    if (!result) return Json();
    return Json::parse(result->body, nullptr, false);
  }
  Json post_check(int port) {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(std::chrono::seconds(30));
    auto result = http.Post("/api/v1/update/check", "", "application/json");
    if (!result) return Json();
    EXPECT_EQ(result->status, 200);
    return Json::parse(result->body, nullptr, false);
  }
  struct ApplyAnswer {
    int status = 0;
    std::string content_type;
    std::string body;
    std::vector<std::pair<Clock::time_point, std::string>> lines;  // with arrival times
  };
  ApplyAnswer post_apply(int port) {
    ApplyAnswer answer;
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(std::chrono::seconds(60));
    std::string pending;
    httplib::Request request;
    request.method = "POST";
    request.path = "/api/v1/update/apply";
    request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t,
                                   std::uint64_t) {
      pending.append(data, size);
      answer.body.append(data, size);
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        answer.lines.emplace_back(Clock::now(), pending.substr(0, end));
        pending.erase(0, end + 1);
      }
      return true;
    };
    auto result = http.send(request);
    if (!result) return answer;
    answer.status = result->status;
    answer.content_type = result->get_header_value("Content-Type");
    if (answer.body.empty()) answer.body = result->body;
    return answer;
  }

  Sandbox sandbox_;
  std::unique_ptr<update_service::UpdateSigner> signer_;
  std::unique_ptr<update_service::UpdateService> service_;
  std::unique_ptr<ClientProcess> client_;
  fs::file_time_type original_time_;
};

}  // namespace zelkon::e2e

// Test helpers: a cpp-httplib server on a loopback port that records every request, a
// self-signed certificate for TLS tests, and scoped environment variables.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "process_util.h"

namespace zelkon::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  std::string body;
};

// A server on 127.0.0.1 (or another loopback address) with a free port. Handlers are added
// before start(). Every request is recorded before its handler runs.
class LoopbackServer {
 public:
  LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}
  LoopbackServer(const std::string& cert, const std::string& key)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), tls_(true) {}
  ~LoopbackServer() { stop(); }

  httplib::Server& http() { return *server_; }

  void start(const std::string& host = "127.0.0.1") {
    server_->set_tcp_nodelay(true);  // else Nagle delays each answer on a reused connection
    host_ = host;
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      RecordedRequest r{req.method, req.path, std::nullopt, std::nullopt, req.body};
      if (req.has_header("Authorization")) r.authorization = req.get_header_value("Authorization");
      if (req.has_header("Content-Type")) r.content_type = req.get_header_value("Content-Type");
      std::lock_guard lock(mutex_);
      current_index() = requests_.size();
      requests_.push_back(std::move(r));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // The body is read after pre-routing; the same worker thread then runs this.
    server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      if (current_index() < requests_.size()) requests_[current_index()].body = req.body;
    });
    // One request per connection, so that stopping never waits for an idle keep-alive.
    server_->set_keep_alive_max_count(1);
    port_ = server_->bind_to_any_port(host);
    if (port_ <= 0) throw std::runtime_error("cannot bind the loopback test server");
    // The socket listens from here on; connections queue until the accept loop runs.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // httplib's stop() does nothing before its accept loop runs, so a server stopped that
    // early would never end and stop() would join forever: return only once it accepts.
    if (!test_support::eventually([&] { return server_->is_running(); })) {
      throw std::runtime_error("the loopback test server did not start accepting");
    }
  }

  void stop() {
    release();
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  std::string url() const {
    return fmt::format("{}://{}:{}", tls_ ? "https" : "http", host_, port_);
  }
  int port() const { return port_; }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.path == path;
    return n;
  }

  // Handlers that must hang (slow or stalled servers) wait here until released or the
  // server stops, so that stopping never waits for a long sleep.
  void hold(std::chrono::milliseconds at_most) {
    std::unique_lock lock(mutex_);
    released_.wait_for(lock, at_most, [&] { return is_released_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    is_released_ = true;
    released_.notify_all();
  }

 private:
  static std::size_t& current_index() {
    thread_local std::size_t index = 0;
    return index;
  }

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::string host_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::condition_variable released_;
  bool is_released_ = false;
};

// A port on which nothing listens (bound, then closed).
inline int closed_port() { return test_support::free_loopback_port(); }

// Writes a self-signed P-256 certificate for 127.0.0.1 and localhost and its key as PEM.
inline bool make_self_signed_certificate(const std::string& cert_path,
                                         const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  if (ok) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("zelkon test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      ok = ok && ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
      X509_EXTENSION_free(ext);
    }
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* c = std::fopen(cert_path.c_str(), "we");
    FILE* k = std::fopen(key_path.c_str(), "we");
    ok = c && k && PEM_write_X509(c, cert) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c) std::fclose(c);
    if (k) std::fclose(k);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

// Sets (or unsets, with nullopt) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The proxy variables cleared, so a test's requests are not sent through the host's proxy.
struct NoProxyEnv {
  ScopedEnv a{"http_proxy", std::nullopt}, b{"HTTP_PROXY", std::nullopt},
      c{"https_proxy", std::nullopt}, d{"HTTPS_PROXY", std::nullopt}, e{"all_proxy", std::nullopt},
      f{"ALL_PROXY", std::nullopt}, g{"no_proxy", std::nullopt}, h{"NO_PROXY", std::nullopt};
};

}  // namespace zelkon::testing

// A small stand-in of the local API on httplib for the command tests, and a way to run one
// client command with its output captured.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/command_line.h"

namespace zelkon::cli::testing_util {

// What the stand-in saw of one request.
struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string content_type;
};

// A local API stand-in on a free loopback port. Each route answers with a fixed status,
// content type and body; every request is recorded.
class LocalApiStandIn {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };

  LocalApiStandIn() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type")});
      auto it = answers_.find(req.method + " " + req.path);
      if (it == answers_.end()) {
        res.status = 404;
        res.set_content(R"({"error":"no route","category":"not_found"})", "application/json");
        return;
      }
      res.status = it->second.status;
      if (!it->second.body.empty()) res.set_content(it->second.body, it->second.content_type);
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    server_.Delete(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LocalApiStandIn() {
    server_.stop();
    thread_.join();
  }

  void answer(const std::string& method_and_path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[method_and_path] = std::move(answer);
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards answers_ and seen_ between the test and server threads
  std::map<std::string, Answer> answers_;
  std::vector<SeenRequest> seen_;
};

// A loopback address on which nothing listens: a port bound and released again.
inline std::string unreachable_host() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

inline Run run(const std::string& host, bool json, Commands command) {
  std::ostringstream out, err;
  Cli cli{host, json, std::move(command)};
  const int status = run_client_command(cli, out, err);
  return {status, out.str(), err.str()};
}

}  // namespace zelkon::cli::testing_util

// Starting child processes and picking ports, for tests and benchmarks that run executables.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zelkon::test_support {

// This process's environment as "NAME=value" texts.
inline std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Starts `args[0]` with `args` and the environment `env`, standard input from /dev/null and
// standard output and error on `out_fd` and `err_fd` (the caller closes its own copies). The
// child's id, or -1 when it could not be started.
// A child that names no update service gets a loopback address where nothing listens, so no
// test or benchmark ever asks the real one.
inline pid_t spawn_process(std::vector<std::string> args, std::vector<std::string> env, int out_fd,
                           int err_fd) {
  const bool names_update_service = std::any_of(env.begin(), env.end(), [](const std::string& e) {
    return e.starts_with("ZELKON_UPDATE_ENDPOINT=");
  });
  if (!names_update_service) env.emplace_back("ZELKON_UPDATE_ENDPOINT=http://127.0.0.1:9");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The repository's top folder, for tests that compare with its files: ZELKON_SOURCE_DIR, which
// CTest sets for every test, else the current folder. Never derived from __FILE__, which a
// compiler cache may have made relative to the build folder.
inline std::filesystem::path source_dir() {
  const char* source = std::getenv("ZELKON_SOURCE_DIR");
  return source != nullptr && *source != '\0' ? std::filesystem::path(source)
                                              : std::filesystem::current_path();
}

// Polls `done` until it holds or `limit` passes; the result of the last poll. Every wait of a
// test has a deadline, so that a fault fails the test instead of hanging it.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A loopback port on which nothing listens now (bound, then closed).
inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace zelkon::test_support

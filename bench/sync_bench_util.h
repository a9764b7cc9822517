// Helpers of the sync benchmark: scratch folders, child processes, /proc figures and tools.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "median.h"
#include "process_util.h"

extern char** environ;

namespace zelkon::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::max(0, std::atoi(text));
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A temporary folder removed at the end, with one for the stand-in server's folders.
class Scratch {
 public:
  // `remotes`: where the stand-in's folders go (see StandInDisk); in the scratch folder itself
  // when empty.
  explicit Scratch(const std::string& tag, const fs::path& remotes = {})
      : root_(make_folder(fs::temp_directory_path(), tag)),
        remotes_(remotes.empty() ? root_ : make_folder(remotes, tag)) {}
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    if (remotes_ != root_) fs::remove_all(remotes_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& root() const { return root_; }
  // A stand-in server's folder.
  fs::path remote(const std::string& name) const { return remotes_ / name; }

 private:
  static fs::path make_folder(const fs::path& in, const std::string& tag) {
    std::string pattern = (in / (tag + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  fs::path root_;
  fs::path remotes_;
};

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"), or -1.
inline long status_kib(const std::string& pid, std::string_view field) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts the process's peak resident size (VmHWM) again from its resident size now, as a user's
// tools do before they watch one step: the peak then is that step's, not the start-up's.
inline bool reset_peak(pid_t pid) {
  std::ofstream out(fmt::format("/proc/{}/clear_refs", pid));
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// User plus system CPU time of the process, in milliseconds.
inline double cpu_ms(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 13) return -1;
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);  // utime, stime
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline bool has_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs a shell command and returns its standard output, or none when it failed.
inline std::optional<std::string> run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  if (::pclose(pipe) != 0) {
    std::fputs(output.c_str(), stderr);
    return std::nullopt;
  }
  return output;
}

// A child process whose standard output and error come back through a pipe. The output is
// collected on a thread so the child never blocks on a full pipe.
class Child {
 public:
  Child(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> env = test_support::current_environment();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    pid_ = test_support::spawn_process(std::move(args), std::move(env), fds[1], fds[1]);
    ::close(fds[1]);
    out_fd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t got; (got = ::read(out_fd_, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<std::size_t>(got));
        if (output_.size() > (1u << 20)) output_.erase(0, output_.size() - (1u << 19));
      }
    });
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait();
    }
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the child's end; its exit status (-1 when it did not exit normally).
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string output() const {
    std::lock_guard lock(mu_);
    return output_;
  }

  // Polls the output until it holds `text` or `limit` passes.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return output().find(text) != std::string::npos;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string output_;
};

}  // namespace zelkon::bench

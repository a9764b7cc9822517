// Taking the single-instance lock, and the takeover: ask, wait, then signal the holders.
#include "app/instance_lock.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "remote/http_client.h"

extern char** environ;

namespace zelkon::app {
namespace fs = std::filesystem;

namespace {

enum class TryLock { kGranted, kHeld, kFailed };

TryLock try_lock(int fd, int* error) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    *error = errno;
    return errno == EWOULDBLOCK ? TryLock::kHeld : TryLock::kFailed;
  }
  return TryLock::kGranted;
}

// Retries the lock on the same descriptor until `wait` has passed; the first try is at once.
bool wait_for_lock(int fd, const TakeoverOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.wait;
  while (std::chrono::steady_clock::now() < deadline) {
    int error = 0;
    if (try_lock(fd, &error) == TryLock::kGranted) return true;
    std::this_thread::sleep_for(options.retry_interval);
  }
  return false;
}

// The database file the instance at `base` reports in its status answer, when it answers one.
std::optional<std::string> served_database(const remote::HttpClient& client,
                                           const std::string& base) {
  remote::HttpRequest request;
  request.url = base + "/api/v1/status";
  auto answer = client.perform(request);
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  auto status = nlohmann::json::parse(answer->body, nullptr, false);
  if (!status.is_object()) return std::nullopt;
  auto data = status.find("data_dir");
  if (data == status.end() || !data->is_string() || data->get<std::string>().empty()) {
    return std::nullopt;
  }
  return data->get<std::string>();
}

// Runs `program` with the lock file path and returns its standard output; its standard error
// and exit status are discarded. None when it cannot be started.
std::optional<std::string> run_fuser(const std::string& program, const fs::path& lock_file) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string path_text = lock_file.string();
  char* argv[] = {const_cast<char*>(program.c_str()), path_text.data(), nullptr};
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return output;
}

bool is_zelkon_client(pid_t pid) {
  std::ifstream comm(fs::path("/proc") / std::to_string(pid) / "comm");
  std::string name;
  return std::getline(comm, name) && name == "zelkon-client";
}

// What the process has open in `folder` besides the lock file: its database and the files
// beside it, by name, in order.
std::vector<std::string> files_open_in(pid_t pid, const fs::path& folder, const fs::path& lock) {
  std::vector<std::string> found;
  std::error_code error;
  const fs::path fd_dir = fs::path("/proc") / std::to_string(pid) / "fd";
  for (fs::directory_iterator entry(fd_dir, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code link_error;
    fs::path target = fs::read_symlink(entry->path(), link_error);
    if (link_error || !target.is_absolute()) continue;
    if (!same_file_path(target.parent_path(), folder) || same_file_path(target, lock)) continue;
    std::string text = target.string();
    if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(text);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// When the lock's holders are zelkon-client processes none of which serves `db_file`, the
// line that says so (which process, which database): such a holder is left alone.
std::optional<std::string> other_database_holder(const std::string& fuser_program,
                                                 const fs::path& lock, const fs::path& db_file) {
  auto output = run_fuser(fuser_program, lock);
  if (!output) return std::nullopt;
  std::optional<std::string> line;
  for (const pid_t pid : parse_fuser_pids(*output, ::getpid())) {
    if (!is_zelkon_client(pid)) continue;
    if (serves_database(pid, db_file)) return std::nullopt;
    if (line) continue;
    auto files = files_open_in(pid, lock.has_parent_path() ? lock.parent_path() : ".", lock);
    std::string served = files.empty() ? std::string("unknown") : files.front();
    for (std::size_t i = 1; i < files.size(); ++i) served += ", " + files[i];
    line = fmt::format(
        "error: zelkon-client (PID {}) holds {} and serves another database ({}), not {}; its "
        "API does not answer and it keeps running.",
        pid, lock.string(), served, db_file.string());
  }
  return line;
}

// "host:port", with an IPv6 address in brackets as a URL needs it.
std::string url_authority(std::string_view bind, std::uint16_t port) {
  if (bind.find(':') != std::string_view::npos && !bind.starts_with('['))
    return fmt::format("[{}]:{}", bind, port);
  return fmt::format("{}:{}", bind, port);
}

}  // namespace

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path lock_file_path(const fs::path& db_file) {
  const fs::path directory = db_file.has_relative_path() ? db_file.parent_path() : fs::path(".");
  return directory / "zelkon-client.lock";
}

bool same_file_path(const fs::path& a, const fs::path& b) {
  std::error_code error_a;
  std::error_code error_b;
  const auto canonical_a = fs::weakly_canonical(fs::absolute(a, error_a), error_a);
  const auto canonical_b = fs::weakly_canonical(fs::absolute(b, error_b), error_b);
  if (error_a || error_b) return a.lexically_normal() == b.lexically_normal();
  return canonical_a == canonical_b;
}

std::vector<pid_t> parse_fuser_pids(std::string_view output, pid_t self) {
  std::vector<pid_t> pids;
  std::size_t position = 0;
  while (position < output.size()) {
    const auto start = output.find_first_not_of(" \t\n\r\f\v", position);
    if (start == std::string_view::npos) break;
    auto end = output.find_first_of(" \t\n\r\f\v", start);
    if (end == std::string_view::npos) end = output.size();
    const auto token = output.substr(start, end - start);
    position = end;
    long long value = 0;
    const auto [rest, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc{} || rest != token.data() + token.size() || token.front() == '-') {
      continue;
    }
    if (value <= 0 || value > INT_MAX || value == self) continue;
    pids.push_back(static_cast<pid_t>(value));
  }
  return pids;
}

bool serves_database(pid_t pid, const fs::path& db_file) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::ifstream comm(proc / "comm");
  std::string name;
  if (!std::getline(comm, name) || name != "zelkon-client") return false;
  struct stat database {};
  if (::stat(db_file.c_str(), &database) != 0) return false;
  std::error_code error;
  for (fs::directory_iterator entry(proc / "fd", error), end; !error && entry != end;
       entry.increment(error)) {
    struct stat open_file {};
    if (::stat(entry->path().c_str(), &open_file) == 0 && open_file.st_dev == database.st_dev &&
        open_file.st_ino == database.st_ino) {
      return true;
    }
  }
  return false;
}

std::expected<InstanceLock, LockFailure> acquire_instance_lock(const fs::path& db_file,
                                                               std::string_view bind,
                                                               std::uint16_t port,
                                                               std::ostream& err,
                                                               const TakeoverOptions& options) {
  const fs::path path = lock_file_path(db_file);
  // The folder's own failure is the cause to tell (a read-only file system, a file in the way),
  // not the open's ENOENT that follows it.
  std::error_code folder_error;
  fs::create_directories(path.parent_path(), folder_error);
  if (folder_error) {
    return std::unexpected(
        LockFailure{LockFailure::Kind::kOpen,
                    fmt::format("failed to create the data folder {}: {}",
                                path.parent_path().string(), folder_error.message())});
  }

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(LockFailure{
        LockFailure::Kind::kOpen,
        fmt::format("failed to create lock file {}: {}", path.string(), std::strerror(errno))});
  }
  InstanceLock lock(fd);

  int error = 0;
  switch (try_lock(fd, &error)) {
    case TryLock::kGranted:
      return lock;
    case TryLock::kFailed:
      // Only another holder justifies a takeover; any other failure is this process's problem.
      return std::unexpected(
          LockFailure{LockFailure::Kind::kLock,
                      fmt::format("failed to lock {}: {}", path.string(), std::strerror(error))});
    case TryLock::kHeld:
      break;
  }

  err << "zelkon-client is already running — requesting shutdown for takeover..." << std::endl;
  const std::string address = url_authority(bind, port);
  const std::string base = "http://" + address;
  bool delivered = false;
  if (auto client = remote::HttpClient::create({.timeout = options.request_timeout})) {
    // Only an instance that serves this same database may be asked to stop; one that serves
    // another database (in the same folder, so sharing the lock file) is left alone.
    if (auto served = served_database(**client, base)) {
      if (!same_file_path(*served, db_file)) {
        std::string message = fmt::format(
            "error: the instance at {} serves another database ({}), not {}; it keeps running.",
            address, *served, db_file.string());
        err << message << std::endl;
        return std::unexpected(LockFailure{LockFailure::Kind::kOtherDatabase, message});
      }
      delivered = (*client)
                      ->perform(remote::HttpRequest::json(remote::HttpMethod::kPost,
                                                          base + "/api/v1/shutdown", "{}"))
                      .has_value();
    }
  }
  if (!delivered) {
    // Without an answer, the lock's holders tell whether the instance serves this database.
    if (auto other = other_database_holder(options.fuser_program, path, db_file)) {
      err << *other << std::endl;
      return std::unexpected(LockFailure{LockFailure::Kind::kOtherDatabase, *other});
    }
    // Nothing at this address can be asked (the instance may listen on another port): a wait
    // would only delay the start, so its holders are asked to stop the way a user would.
    err << fmt::format("no zelkon-client answers at {} — stopping the process that holds {}...",
                       address, path.string())
        << std::endl;
  } else {
    if (wait_for_lock(fd, options)) {
      err << "takeover complete — starting new instance." << std::endl;
      return lock;
    }
    err << fmt::format("the old instance did not stop within {} ms of the request — stopping it...",
                       options.wait.count())
        << std::endl;
  }

  if (auto output = run_fuser(options.fuser_program, path)) {
    for (const pid_t pid : parse_fuser_pids(*output, ::getpid())) {
      if (!serves_database(pid, db_file)) continue;
      ::kill(pid, SIGTERM);
      err << fmt::format("sent SIGTERM to PID {}", pid) << std::endl;
    }
  }

  if (wait_for_lock(fd, options)) {
    err << "takeover complete — starting new instance." << std::endl;
    return lock;
  }
  err << "error: could not acquire lock. Kill the old instance manually." << std::endl;
  return std::unexpected(LockFailure{LockFailure::Kind::kGaveUp, "could not acquire lock"});
}

}  // namespace zelkon::app

// The single-instance lock beside the state database, and the takeover of an older instance
// that holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace zelkon::app {

// The open lock file; the lock lasts as long as the descriptor (close-on-exec, so no child
// inherits it). There is no explicit unlock, and the file is never deleted.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  int fd() const { return fd_; }

 private:
  int fd_;
};

struct LockFailure {
  enum class Kind {
    kOpen,           // the lock file or its folder cannot be created: the message names which
    kLock,           // the lock call failed for a reason other than another holder
    kOtherDatabase,  // the running instance serves another database; nothing was stopped
    kGaveUp,         // the takeover did not free the lock
  };
  Kind kind;
  std::string message;  // what failed, on which path, and the system's cause; or what was reported
};

// The durations and the helper program of the takeover; the defaults are the system's.
struct TakeoverOptions {
  std::chrono::milliseconds request_timeout{3000};  // each request to the running instance
  std::chrono::milliseconds wait{5000};             // each wait for the lock
  std::chrono::milliseconds retry_interval{200};
  std::string fuser_program = "fuser";
};

// "zelkon-client.lock" in the database file's directory.
std::filesystem::path lock_file_path(const std::filesystem::path& db_file);

// Takes the lock beside `db_file`. When another process holds it, asks the instance at
// http://{bind}:{port} which database it serves; only when that is `db_file` does it ask it to
// shut down, and waits for the lock. When nothing there answers, or the instance did not stop
// within the wait, it sends SIGTERM to the holders of the lock file that are zelkon-client
// processes serving `db_file`, and waits once more. Progress lines go to `err`, each saying what
// happens next, in the order it happens.
std::expected<InstanceLock, LockFailure> acquire_instance_lock(const std::filesystem::path& db_file,
                                                               std::string_view bind,
                                                               std::uint16_t port,
                                                               std::ostream& err,
                                                               const TakeoverOptions& options = {});

// True when the two texts name the same file (after making them absolute and resolving links
// as far as the files exist).
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The process ids in fuser's standard output: positive decimal tokens within the signed 32-bit
// range, other than `self`, in order. Other tokens are skipped.
std::vector<pid_t> parse_fuser_pids(std::string_view output, pid_t self);

// True when `pid` is a zelkon-client process with `db_file` open: the only holders of the lock
// file that the forced path may signal.
bool serves_database(pid_t pid, const std::filesystem::path& db_file);

}  // namespace zelkon::app

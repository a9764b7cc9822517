// Test support: runs a check in a forked child, optionally as an unprivileged user.
//
// CI runs as root, where permission checks never fail; the child drops to user 65534.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace zelkon::testing_support {

inline constexpr uid_t kNobody = 65534;

// Runs `check` in a forked child and gives what it returned (empty text: the check passed).
// For faults that must not outlive the check, such as a file-size limit.
inline std::string run_in_child(const std::function<std::string()>& check) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    const std::string result = check();
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += " (child did not exit cleanly)";
  return result;
}

// Runs `check` as user and group 65534 in a child process and gives what it returned (empty
// text: the check passed; otherwise what went wrong), or none when this process is not root
// and cannot switch users. The child reports through a pipe and never returns into the test.
inline std::optional<std::string> run_unprivileged(const std::function<std::string()>& check) {
  if (::geteuid() != 0) return std::nullopt;
  return run_in_child([&]() -> std::string {
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
      return "could not drop privileges";
    return check();
  });
}

}  // namespace zelkon::testing_support

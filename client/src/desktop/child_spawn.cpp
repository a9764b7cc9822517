// spawn_detached: posix_spawnp with every descriptor above the standard three closed and the
// withheld variables left out of the environment.
#include "desktop/child_spawn.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace zelkon::desktop {

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& withheld) {
  if (argv.empty()) return std::unexpected(std::string("no program given"));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool held = std::any_of(withheld.begin(), withheld.end(), [&](const std::string& name) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
    if (!held) env.push_back(*e);
  }
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));

  // The child is this process's until waited for; a thread of its own keeps it from lingering
  // as a zombie whatever it does afterwards (xdg-open may run a browser in the foreground).
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace zelkon::desktop

// Default locations of config.yaml and the state database, after the XDG base directories.
#include "config/default_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace zelkon::config {
namespace {

// $HOME when set and not empty, else the account entry's home directory, else none.
std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// An empty or relative XDG variable counts as unset.
std::filesystem::path base_dir(const char* variable, const char* below_home) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
  if (auto home = home_dir()) return *home / below_home;
  return ".";
}

}  // namespace

std::filesystem::path default_config_dir() {
  return base_dir("XDG_CONFIG_HOME", ".config") / "zelkon-client";
}

std::filesystem::path default_config_path() { return default_config_dir() / "config.yaml"; }

std::filesystem::path default_state_dir() {
  return base_dir("XDG_DATA_HOME", ".local/share") / "zelkon-client";
}

std::filesystem::path default_state_db_path() { return default_state_dir() / "state.zelkon"; }

}  // namespace zelkon::config

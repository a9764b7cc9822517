// Tests of the default locations of config.yaml and the state database.
#include "config/default_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zelkon::config {
namespace {

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // Checks which paths come out for given values of HOME and the XDG variables. The environment
  // belongs to the whole process, so each case sets it through guards local to the loop body,
  // whose destructors restore the earlier values before the next case. A null value means unset,
  // which is kept apart from empty both when setting and when restoring.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Held as a pointer, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  // A copy, because setenv may invalidate the text getenv returned.
  std::optional<std::string> old_;
};

TEST(DefaultPaths, XdgVariablesWhenAbsoluteElseHome) {
  // "cfg" does not begin with a slash, so it counts as unset, like "", and the path falls back to
  // /home/u/.config.
  struct Case {
    const char* home;
    const char* config_home;
    const char* data_home;
    const char* config_path;
    const char* db_path;
  } cases[] = {
      {"/home/u", nullptr, nullptr, "/home/u/.config/zelkon-client/config.yaml",
       "/home/u/.local/share/zelkon-client/state.zelkon"},
      {"/home/u", "/xdg/c", "/xdg/d", "/xdg/c/zelkon-client/config.yaml",
       "/xdg/d/zelkon-client/state.zelkon"},
      {"/home/u", "cfg", "data", "/home/u/.config/zelkon-client/config.yaml",
       "/home/u/.local/share/zelkon-client/state.zelkon"},
      {"/home/u", "", "", "/home/u/.config/zelkon-client/config.yaml",
       "/home/u/.local/share/zelkon-client/state.zelkon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.config_home ? c.config_home : "(unset)"));
    ScopedEnv home("HOME", c.home);
    ScopedEnv config_home("XDG_CONFIG_HOME", c.config_home);
    ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    EXPECT_EQ(default_config_path(), c.config_path);
    EXPECT_EQ(default_state_db_path(), c.db_path);
    EXPECT_EQ(default_config_dir() / "config.yaml", default_config_path());
    EXPECT_EQ(default_state_dir() / "state.zelkon", default_state_db_path());
  }
}

TEST(DefaultPaths, EmptyHomeFallsBackToTheAccountEntry) {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0') {
    GTEST_SKIP() << "no account entry for this user";
  }
  const std::filesystem::path account_home = entry->pw_dir;
  ScopedEnv config_home("XDG_CONFIG_HOME", nullptr);
  // The cast gives both list elements the type const char*; a bare nullptr would not deduce.
  for (const char* home : {"", static_cast<const char*>(nullptr)}) {
    ScopedEnv scoped("HOME", home);
    EXPECT_EQ(default_config_path(), account_home / ".config/zelkon-client/config.yaml");
  }
}

}  // namespace
}  // namespace zelkon::config

// The login autostart entry: a desktop-entry file in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) that starts the client when the user
// logs in, with the options it runs with now.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelkon::desktop {

inline constexpr std::string_view kAutostartName = "zelkon-client";

class AutostartEntry {
 public:
  // The entry "{name}.desktop" in `folder`, starting `executable` with `arguments`.
  AutostartEntry(std::filesystem::path folder, std::string name, std::filesystem::path executable,
                 std::vector<std::string> arguments);

  // The client's own entry: in autostart_folder(), this executable (where it lives now, also
  // after it was replaced on disk), "start --start-minimized" and then `kept_options` (those the
  // client runs with: --port, --config, --database), so that a login start uses the same
  // configuration. An error text when no folder is known or the executable cannot be found.
  static std::expected<AutostartEntry, std::string> for_this_program(
      const std::vector<std::string>& kept_options);

  // The file's eight lines, the Exec line's program quoted by the Desktop Entry rules.
  std::string text() const;
  // Writes the file (folders created when missing) through a temporary file and a rename.
  std::expected<void, std::string> enable() const;
  // Removes the file when it exists.
  std::expected<void, std::string> disable() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::string name_;
  std::filesystem::path file_;
  std::filesystem::path executable_;
  std::vector<std::string> arguments_;
};

// The user's autostart folder after the XDG base directories: $XDG_CONFIG_HOME/autostart when
// that is an absolute path, else $HOME/.config/autostart; an error text when neither is set.
std::expected<std::filesystem::path, std::string> autostart_folder();

// One argument of an Exec line: in double quotes with `"`, `` ` ``, `$` and `\` escaped by a
// backslash, then every backslash doubled for the string value it sits in, and `%` written
// as `%%` (a field code otherwise).
std::string quote_exec_argument(std::string_view argument);

}  // namespace zelkon::desktop

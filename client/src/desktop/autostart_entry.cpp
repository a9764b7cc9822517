// The autostart entry's file: its text, writing and removal.
#include "desktop/autostart_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "support/own_executable.h"

namespace zelkon::desktop {
namespace fs = std::filesystem;

AutostartEntry::AutostartEntry(fs::path folder, std::string name, fs::path executable,
                               std::vector<std::string> arguments)
    : name_(std::move(name)),
      file_(folder / (name_ + ".desktop")),
      executable_(std::move(executable)),
      arguments_(std::move(arguments)) {}

std::expected<fs::path, std::string> autostart_folder() {
  // A relative value counts as unset, as the base directory rules say.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
    return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return std::unexpected(std::string("the home directory is unknown: HOME is not set"));
  }
  return fs::path(home) / ".config" / "autostart";
}

std::expected<AutostartEntry, std::string> AutostartEntry::for_this_program(
    const std::vector<std::string>& kept_options) {
  auto folder = autostart_folder();
  if (!folder) return std::unexpected(folder.error());
  auto executable = support::own_executable();
  if (!executable) {
    return std::unexpected(fmt::format("failed to find the executable: {}", executable.error()));
  }
  std::vector<std::string> arguments = {"start", "--start-minimized"};
  arguments.insert(arguments.end(), kept_options.begin(), kept_options.end());
  return AutostartEntry(*folder, std::string(kAutostartName), *executable, std::move(arguments));
}

std::string quote_exec_argument(std::string_view argument) {
  // Inside the quotes these four keep their meaning only when escaped.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The string value's own escape comes first when the file is read, so each backslash of the
  // quoted form is written twice; '%' would start a field code.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '%') {
      value += "%%";
    } else {
      value += c;
    }
  }
  return value;
}

namespace {

// An argument that needs no quotes: letters, digits and "-_./=:+," only.
bool is_plain_word(std::string_view argument) {
  if (argument.empty()) return false;
  for (char c : argument) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_./=:+,").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::string AutostartEntry::text() const {
  std::string exec = quote_exec_argument(executable_.string());
  // A kept path may hold a space or a quote: such an argument is quoted as the program is.
  for (const auto& argument : arguments_)
    exec += " " + (is_plain_word(argument) ? argument : quote_exec_argument(argument));
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={0}\nComment={0} startup script\n"
      "Exec={1}\nStartupNotify=false\nTerminal=false\n",
      name_, exec);
}

std::expected<void, std::string> AutostartEntry::enable() const {
  std::error_code error;
  fs::create_directories(file_.parent_path(), error);
  if (error) {
    return std::unexpected(
        fmt::format("failed to create {}: {}", file_.parent_path().string(), error.message()));
  }
  const fs::path temporary = file_.string() + ".tmp";
  const std::string content = text();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("failed to write {}: {}", temporary.string(), std::strerror(errno)));
  }
  const bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
      ::fsync(fd) == 0;
  const int write_errno = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), file_.c_str()) != 0) {
    const int cause = written ? errno : write_errno;
    ::unlink(temporary.c_str());
    return std::unexpected(
        fmt::format("failed to write {}: {}", file_.string(), std::strerror(cause)));
  }
  return {};
}

std::expected<void, std::string> AutostartEntry::disable() const {
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(
        fmt::format("failed to remove {}: {}", file_.string(), std::strerror(errno)));
  }
  return {};
}

}  // namespace zelkon::desktop

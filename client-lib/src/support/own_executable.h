// The path of the running executable, as the autostart entry and the update's relaunch name it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelkon::support {

// The path that /proc/self/exe names, without the " (deleted)" that the kernel appends once the
// file has been replaced or removed (a package upgrade renames a new file over it): the path is
// where the program lives now. A file whose real name ends so, and exists, keeps its name. An
// error text when the link cannot be read.
std::expected<std::filesystem::path, std::string> own_executable();

// The rule for a link text `target` read from /proc/PID/exe.
std::filesystem::path executable_from_link(std::string_view target);

}  // namespace zelkon::support

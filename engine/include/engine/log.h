// Engine-local logging: one line per event to standard error, with a hook for tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zelkon::engine {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

std::string_view log_level_name(LogLevel level);

// Writes "<LEVEL> zelkon::engine::<module>: <message>" to stderr, or hands the line to the
// capture hook when one is installed.
void log_line(LogLevel level, std::string_view module, std::string_view message);

template <typename... Args>
void log(LogLevel level, std::string_view module, fmt::format_string<Args...> format,
         Args&&... args) {
  log_line(level, module, fmt::format(format, std::forward<Args>(args)...));
}

// Test hook: while installed, lines go to `capture` (level, full target, message) instead of
// stderr. Pass an empty function to restore stderr.
using LogCapture = std::function<void(LogLevel, std::string_view, std::string_view)>;
void set_log_capture(LogCapture capture);

}  // namespace zelkon::engine

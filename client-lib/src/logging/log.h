// Structured logging of the client: level, target (a module path) and message, filtered by
// directives that match targets by module prefix.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace zelkon::logging {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kOff };

std::string_view level_name(Level level);

// A filter is a default level plus per-target levels: "info", "warn,zelkon_client_lib::sync=debug".
// A directive's target matches a log target equal to it or below it ("a::b" matches "a::b::c"),
// the longest matching target wins. Returns false (and leaves the filter alone) when the text
// cannot be parsed.
bool set_filter(std::string_view directives);

// The filter from the ZELKON_LOG environment variable, else "info" (also when unparsable).
void init_from_environment();

bool enabled(Level level, std::string_view target);

// Writes one line to standard output: time stamp, level, target, message.
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target))
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::kDebug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::kInfo, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::kWarn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::kError, target, f, std::forward<Args>(args)...);
}

// Captures every line that passes the filter while alive, instead of writing it out; for
// tests that check the system's log lines. One capture at a time.
class CaptureLines {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
  };
  CaptureLines();
  ~CaptureLines();
  CaptureLines(const CaptureLines&) = delete;
  CaptureLines& operator=(const CaptureLines&) = delete;

  std::vector<Line> lines() const;
  // True when some line has this level and target and its message contains the text.
  bool contains(Level level, std::string_view target, std::string_view text) const;
};

}  // namespace zelkon::logging

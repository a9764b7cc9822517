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

// Text made safe for one line of a terminal or a log: control characters (C0, DEL and C1) are
// written as escapes ("\n", "\t", "\x1b", "\u009b"), so that a name holding a newline or an
// escape sequence can neither forge lines nor drive the terminal. Bytes that are not valid
// UTF-8 are kept as they are.
std::string escape_controls(std::string_view text);

// Writes one line to standard output: time stamp, level, target, message. The message goes
// through escape_controls: a file name or a server's text inside it cannot forge a line.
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

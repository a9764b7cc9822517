// Engine-local logging to standard error.
#include "engine/log.h"

#include <cstdio>
#include <mutex>

namespace zelkon::engine {

namespace {

// Formats engine messages and hands them to a capture function if one is set, else writes them to
// standard error without the debug ones. One mutex guards both the capture slot and the output.
// Function-local statics make the two ready at first use.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

LogCapture& capture_slot() {
  static LogCapture capture;
  return capture;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

void log_line(LogLevel level, std::string_view module, std::string_view message) {
  std::string target = fmt::format("zelkon::engine::{}", module);
  std::lock_guard lock(log_mutex());
  if (capture_slot()) {
    // Runs with the mutex held, so a capture must not log or call set_log_capture itself.
    capture_slot()(level, target, message);
    return;
  }
  // Debug lines are noise outside of tests that capture them.
  if (level == LogLevel::kDebug) return;
  std::string line = fmt::format("{} {}: {}\n", log_level_name(level), target, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void set_log_capture(LogCapture capture) {
  std::lock_guard lock(log_mutex());
  capture_slot() = std::move(capture);
}

}  // namespace zelkon::engine

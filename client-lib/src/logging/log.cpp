/*
 * Filters log lines by target and level, then either writes them to standard output or hands them
 * to a test's capture buffer. A set_filter call parses text into directives sorted by target
 * length and ending in a default entry, and enabled walks that list until a target matches. The
 * header's log asks enabled first and only then formats and calls write, which does no filtering
 * itself. Two separate locks are used: one for the filter, and one for the output stream together
 * with the capture pointer.
 */
#include "logging/log.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/chrono.h>

namespace zelkon::logging {
namespace {

struct Directive {
  std::string target;  // empty: the default level
  Level level;
};

// Guards the filter; readers are every log call, writers only set_filter.
std::shared_mutex filter_mutex;
// Until set_filter succeeds for the first time, info and above pass for every target.
std::vector<Directive> directives{{"", Level::kInfo}};

// Guards the capture buffer and stdout so that lines never interleave.
std::mutex output_mutex;
// Owned by the live CaptureLines; null means that write goes to standard output.
std::vector<CaptureLines::Line>* capture = nullptr;

// An unknown word gives nullopt, which set_filter reads in two ways: standing alone it is taken as
// a target, after "=" it makes the whole text invalid.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return Level::kTrace;
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  if (lower == "off") return Level::kOff;
  return std::nullopt;
}

// The cast matters because std::isalnum is undefined for negative char values, which bytes above
// 0x7F can be.
bool is_target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':';
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  // What follows the prefix must be nothing or "::". For the directive "a::sy" and the target
  // "a::sync" the rest is "nc", so there is no match.
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kOff:
      return "OFF";
  }
  return "?";
}

bool set_filter(std::string_view text) {
  std::vector<Directive> parsed;
  // Applies when the text names targets but no default: "a=debug" gives debug for a and its
  // submodules, and errors only for everything else.
  Level fallback = Level::kError;
  bool have_default = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    // Without another comma the rest becomes empty, which ends the loop after this part.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    // Stray commas are tolerated, so "info,,a=debug" parses like "info,a=debug".
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        // With several bare levels the last one wins: "info,warn" ends up at warn.
        fallback = *level;
        have_default = true;
        continue;
      }
      // A bare target enables everything below it.
      if (!std::all_of(part.begin(), part.end(), is_target_char)) return false;
      parsed.push_back({std::string(part), Level::kTrace});
      continue;
    }
    auto target = part.substr(0, eq);
    auto level = parse_level(part.substr(eq + 1));
    // Blanks are trimmed only around a whole part, so "a =info" fails on the target's characters
    // and "a= info" fails in parse_level.
    if (target.empty() || !level || !std::all_of(target.begin(), target.end(), is_target_char)) {
      return false;
    }
    parsed.push_back({std::string(target), *level});
  }
  if (parsed.empty() && !have_default) return false;
  // Longest target first, so the first match is the most specific one.
  std::stable_sort(parsed.begin(), parsed.end(), [](const Directive& a, const Directive& b) {
    // The stable sort keeps equally long targets in written order, so for "a=info,a=debug" the
    // first one, info, takes effect.
    return a.target.size() > b.target.size();
  });
  parsed.push_back({"", fallback});
  // Parsing is finished by now, so an early return leaves the old filter untouched and log calls
  // wait only for the move.
  std::unique_lock lock(filter_mutex);
  directives = std::move(parsed);
  return true;
}

void init_from_environment() {
  const char* value = std::getenv("ZELKON_LOG");
  if (value == nullptr || !set_filter(value)) set_filter("info");
}

bool enabled(Level level, std::string_view target) {
  // kOff is a threshold, not a message level. As the highest value it lets nothing through once it
  // is ruled out here.
  if (level == Level::kOff) return false;
  std::shared_lock lock(filter_mutex);
  for (const auto& d : directives) {
    if (target_matches(d.target, target)) return level >= d.level;
  }
  return false;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      // Byte 0x1B, for instance, becomes the four characters \x1b.
      out += fmt::format("\\x{:02x}", byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls (U+009B starts a sequence on many terminals).
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void write(Level level, std::string_view target, std::string_view message) {
  // Escaping happens before the lock is taken, to keep the locked part short, and before the
  // capture branch, so captured messages hold the escaped text too.
  std::string safe = escape_controls(message);
  std::lock_guard lock(output_mutex);
  if (capture != nullptr) {
    capture->push_back({level, std::string(target), std::move(safe)});
    return;
  }
  auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::string line =
      fmt::format("{:%Y-%m-%dT%H:%M:%S}Z {:>5} {}: {}\n", now, level_name(level), target, safe);
  // A line the stream refuses (its reader is gone: EPIPE) is dropped; the next one is tried.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

CaptureLines::CaptureLines() {
  std::lock_guard lock(output_mutex);
  capture = new std::vector<Line>();
}

CaptureLines::~CaptureLines() {
  // Takes the same lock as write, so a concurrent log call sees either the live buffer or null,
  // never a deleted one.
  std::lock_guard lock(output_mutex);
  delete capture;
  capture = nullptr;
}

std::vector<CaptureLines::Line> CaptureLines::lines() const {
  std::lock_guard lock(output_mutex);
  // Returns a copy, so the caller can walk it without the lock while other threads go on logging.
  return capture ? *capture : std::vector<Line>{};
}

bool CaptureLines::contains(Level level, std::string_view target, std::string_view text) const {
  for (const auto& line : lines()) {
    if (line.level == level && line.target == target &&
        line.message.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace zelkon::logging

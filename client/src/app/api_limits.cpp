// Reading the local API's bounds from the environment.
#include "app/api_limits.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "app/shutdown.h"
#include "logging/log.h"

namespace zelkon::app {
namespace {

// The whole text must be decimal digits: from_chars takes no plus sign or leading space, a
// trailing unit as in "500ms" leaves end short of the text's end, and a value beyond 64 bits sets
// ec.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// Limits not named keep their defaults, and a name given twice takes the later value. For
// "header_ms=500, idle_ms=0" the header timeout becomes 500 ms, the empty item between comma and
// space is skipped, and the zero is reported and changes nothing.
ApiLimits parse_api_limits(std::string_view text, std::vector<std::string>& warnings) {
  ApiLimits limits;
  auto& server = limits.server;
  while (!text.empty()) {
    auto cut = text.find_first_of(", ");
    std::string_view item = text.substr(0, cut);
    text.remove_prefix(cut == std::string_view::npos ? text.size() : cut + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    auto value = eq == std::string_view::npos ? std::nullopt : number(item.substr(eq + 1));
    // Checked before the name, so an unknown name with a bad value gets this warning only.
    if (!value || *value == 0) {
      warnings.push_back(fmt::format("ignoring API limit `{}`: not a positive number", item));
      continue;
    }
    std::chrono::milliseconds ms(static_cast<std::int64_t>(*value));
    if (key == "header_ms") {
      server.header_timeout = ms;
    } else if (key == "stall_ms") {
      server.stall_timeout = ms;
    } else if (key == "idle_ms") {
      server.idle_timeout = ms;
    } else if (key == "drain_ms") {
      limits.drain_limit = ms;
    } else if (key == "max_connections") {
      server.max_connections = static_cast<std::size_t>(*value);
    } else if (key == "body_budget_bytes") {
      server.body_budget_bytes = static_cast<std::size_t>(*value);
    } else if (key == "stream_backlog_bytes") {
      server.max_stream_backlog = static_cast<std::size_t>(*value);
    } else {
      warnings.push_back(fmt::format("ignoring API limit `{}`: unknown name", item));
    }
  }
  return limits;
}

ApiLimits api_limits_from_environment() {
  const char* text = std::getenv("ZELKON_API_LIMITS");
  if (text == nullptr) return {};
  std::vector<std::string> warnings;
  ApiLimits limits = parse_api_limits(text, warnings);
  // Logged here, so that parse_api_limits only collects its warnings and needs neither log nor
  // environment.
  for (const auto& warning : warnings) logging::warn(kAppLogTarget, "{}", warning);
  return limits;
}

}  // namespace zelkon::app

// The `connections` commands of the command-line client and their printers.
#include "cli/connections_commands.h"

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

namespace zelkon::cli {
namespace {

// An id as one URL path segment: every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" becomes
// "%XX", so an id holding "/", "?", "#" or ".." cannot address another route.
std::string path_segment(std::string_view id) {
  // Works byte by byte, so "c/1?x" becomes "c%2F1%3Fx" and a character of several UTF-8 bytes
  // becomes several escapes.
  std::string encoded;
  for (char c : id) {
    // A plain char may be signed. Without the cast a byte such as 0xC3 could be negative and would
    // not format as "%C3".
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '.' || u == '_' || u == '~') {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", u);
    }
  }
  // "." and ".." are dot-segments that a URL parser folds away whatever follows.
  if (encoded == "." || encoded == "..") {
    // Dots pass the loop unescaped, so an id of exactly ".." arrives here unchanged and becomes
    // "%2E%2E". An id such as "a..b" is not a dot-segment and keeps its dots.
    std::string dots;
    for (std::size_t i = 0; i < encoded.size(); ++i) dots += "%2E";
    return dots;
  }
  return encoded;
}

}  // namespace

// Sends all four members every time; without a key, api_key is null rather than left out.
JsonValue connection_add_body(const ConnectionsCommand::Add& add) {
  JsonValue body = JsonValue::object();
  body["name"] = add.name;
  body["url"] = add.url;
  // A key given even as empty text still means key authentication.
  body["auth_type"] = add.api_key ? "api_key" : "none";
  // Both branches are wrapped in JsonValue because a string and nullptr have no common type for
  // the conditional operator.
  body["api_key"] = add.api_key ? JsonValue(*add.api_key) : JsonValue(nullptr);
  return body;
}

void print_connection_table(bool json, const JsonValue& answer, std::ostream& out) {
  // Comes before the check of the answer's shape, so under --json an empty or unexpected answer is
  // printed as received.
  if (json) {
    print_json(answer, out);
    return;
  }
  // An answer that is not an array is reported like an empty list, not as an error.
  if (!answer.is_array() || answer.empty()) {
    out << "No connections configured.\n";
    return;
  }
  out << column("ID", 38) << " " << column("NAME", 20) << " " << column("URL", 40) << " AUTH\n";
  // The rule is as long as the header: 38 + 1 + 20 + 1 + 40 + 1 for the padded columns and their
  // spaces, plus 4 for "AUTH". Change it together with the widths.
  out << std::string(105, '-') << "\n";
  for (const JsonValue& connection : answer) {
    out << column(text_member(connection, "id", ""), 38) << " "
        << column(text_member(connection, "name", ""), 20) << " "
        << column(text_member(connection, "url", ""), 40) << " "
        << text_member(connection, "auth_type", "none") << "\n";
  }
}

void print_created_connection(bool json, const JsonValue& answer, std::ostream& out) {
  if (json) {
    print_json(answer, out);
    return;
  }
  // Prints what the instance answered, not what was typed, so a URL it stored differently shows up
  // here.
  out << "Created connection:\n"
      << fmt::format("  ID:   {}\n", text_member(answer, "id", ""))
      << fmt::format("  Name: {}\n", text_member(answer, "name", ""))
      << fmt::format("  URL:  {}\n", text_member(answer, "url", ""));
}

void print_connection_test(bool json, const JsonValue& answer, std::ostream& out) {
  if (json) {
    print_json(answer, out);
    return;
  }
  const std::string message = text_member(answer, "message", "unknown");
  // A failed test is an answer, not a command error: it goes to the normal output and the command
  // still succeeds. A missing or non-boolean "success" counts as failed.
  if (!flag_member(answer, "success")) {
    out << "FAILED \u2014 " << message << "\n";
    return;
  }
  out << "OK \u2014 " << message;
  const auto latency = answer.is_object() ? answer.find("latency_ms") : answer.end();
  // The time is added only for a non-negative integer: 12 gives " (12ms)", while null, -3 or an
  // absent member add nothing.
  if (answer.is_object() && latency != answer.end() && latency->is_number_unsigned())
    out << fmt::format(" ({}ms)", latency->get<std::uint64_t>());
  out << "\n";
}

std::expected<void, CommandError> run_cli_connections(std::string_view host, bool json,
                                                      const ConnectionsCommand& command,
                                                      std::ostream& out) {
  // Each branch sends its request first and prints only after it succeeded, so on failure nothing
  // is written to out and the error goes to the caller. The final else serves Test; a new action
  // needs its own branch before it.
  return std::visit(
      [&](const auto& action) -> std::expected<void, CommandError> {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, ConnectionsCommand::List>) {
          auto answer = api_get(host, "/api/v1/connections");
          if (!answer) return std::unexpected(std::move(answer.error()));
          print_connection_table(json, *answer, out);
        } else if constexpr (std::is_same_v<T, ConnectionsCommand::Add>) {
          auto answer = api_post(host, "/api/v1/connections", connection_add_body(action));
          if (!answer) return std::unexpected(std::move(answer.error()));
          print_created_connection(json, *answer, out);
        } else if constexpr (std::is_same_v<T, ConnectionsCommand::Remove>) {
          auto done =
              api_delete(host, fmt::format("/api/v1/connections/{}", path_segment(action.id)));
          if (!done) return std::unexpected(std::move(done.error()));
          // Shows the id as typed, not in its encoded form, and prints the same line under --json.
          out << fmt::format("Connection {} deleted.\n", action.id);
        } else {
          auto answer =
              api_post(host, fmt::format("/api/v1/connections/{}/test", path_segment(action.id)),
                       JsonValue::object());
          if (!answer) return std::unexpected(std::move(answer.error()));
          print_connection_test(json, *answer, out);
        }
        return {};
      },
      command.action);
}

}  // namespace zelkon::cli

// The `status` and `stop` commands of the command-line client.
#include "cli/status_commands.h"

#include <fmt/format.h>

#include <ostream>

#include "cli/command_line.h"

namespace zelkon::cli {

// Asks the running instance for its state or tells it to shut down over HTTP, then prints the
// outcome. A failed status request goes back to the caller before anything is printed, while the
// stop command writes its own error line and turns the result into an exit status.
std::expected<void, CommandError> run_cli_status(std::string_view host, bool json,
                                                 std::ostream& out) {
  auto answer = api_get(host, "/api/v1/status");
  if (!answer) return std::unexpected(std::move(answer.error()));
  print_status(json, *answer, out);
  return {};
}

void print_status(bool json, const JsonValue& answer, std::ostream& out) {
  if (json) {
    print_json(answer, out);
    return;
  }
  // A missing or mistyped member falls back by itself, so an answer of {} still prints all five
  // lines.
  out << fmt::format("Status:      {}\n", text_member(answer, "status", "unknown"))
      << fmt::format("Version:     {}\n", text_member(answer, "version", "unknown"))
      << fmt::format("Uptime:      {}s\n", count_member(answer, "uptime"))
      << fmt::format("Client ID:   {}\n", text_member(answer, "client_id", "unknown"))
      << fmt::format("Client Name: {}\n", text_member(answer, "client_name", "unknown"));
}

int run_cli_stop(std::string_view host, std::ostream& out, std::ostream& err) {
  auto answer = api_post(host, "/api/v1/shutdown", JsonValue::object());
  if (!answer) {
    err << "Failed to stop instance: " << printable(answer.error().message) << "\n";
    return kExitFailure;
  }
  out << "Shutdown initiated.\n";
  return kExitSuccess;
}

}  // namespace zelkon::cli

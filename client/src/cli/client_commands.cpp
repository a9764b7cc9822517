// Dispatch of the client subcommands: each runs to completion against the instance at --host
// and turns its outcome into the process's exit status.
#include <iostream>
#include <ostream>
#include <type_traits>
#include <variant>

#include "cli/api_requests.h"
#include "cli/command_line.h"
#include "cli/connections_commands.h"
#include "cli/status_commands.h"
#include "cli/sync_commands.h"

namespace zelkon::cli {

int run_client_command(const Cli& cli, std::ostream& out, std::ostream& err) {
  if (!cli.command) return kExitFailure;
  auto finish = [&](const std::expected<void, CommandError>& outcome) {
    out.flush();
    if (outcome) return kExitSuccess;
    report_command_error(outcome.error(), err);
    return kExitFailure;
  };
  return std::visit(
      [&](const auto& command) -> int {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, Status>) {
          return finish(run_cli_status(cli.host, cli.json, out));
        } else if constexpr (std::is_same_v<T, Stop>) {
          return run_cli_stop(cli.host, out, err);
        } else if constexpr (std::is_same_v<T, Connections>) {
          return finish(run_cli_connections(cli.host, cli.json, command.command, out));
        } else if constexpr (std::is_same_v<T, Sync>) {
          return finish(run_cli_sync(cli.host, cli.json, command.command, out));
        } else {
          // `start` is not a client command; the entry runs the service instead.
          return finish(
              std::unexpected(CommandError{"start is not a command of a running instance", {}}));
        }
      },
      *cli.command);
}

int run_client_command(const Cli& cli) { return run_client_command(cli, std::cout, std::cerr); }

}  // namespace zelkon::cli

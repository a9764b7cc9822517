// The executable's command line: its parsed form, the parser, and the dispatch of the client
// subcommands that talk to a running instance.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelkon::cli {

inline constexpr std::string_view kProgramName = "zelkon-client";
inline constexpr std::string_view kDefaultHost = "http://127.0.0.1:9400";
inline constexpr std::string_view kDefaultBind = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 9400;
inline constexpr std::string_view kDefaultDirection = "pull-only";

// The exit statuses of the command line: success, a failed command, and a command line that
// the parser refused.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// `start`: run the client service. A default-constructed Start is what the entry runs when the
// command line names no subcommand (then the path variables are not consulted).
struct Start {
  bool headless = false;
  bool start_minimized = false;
  std::string bind{kDefaultBind};
  std::uint16_t port = kDefaultPort;
  std::optional<std::filesystem::path> config;    // --config, else ZELKON_CLIENT_CONFIG
  std::optional<std::filesystem::path> database;  // --database, else ZELKON_CLIENT_DB
  bool operator==(const Start&) const = default;
};

struct Status {
  bool operator==(const Status&) const = default;
};

struct Stop {
  bool operator==(const Stop&) const = default;
};

struct ConnectionsCommand {
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Add {
    std::string name;
    std::string url;
    std::optional<std::string> api_key;
    bool operator==(const Add&) const = default;
  };
  struct Remove {
    std::string id;
    bool operator==(const Remove&) const = default;
  };
  struct Test {
    std::string id;
    bool operator==(const Test&) const = default;
  };
  std::variant<List, Add, Remove, Test> action;
  bool operator==(const ConnectionsCommand&) const = default;
};

struct SyncCommand {
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Add {
    std::string name;
    std::string connection;
    std::string remote_path;
    std::string local_path;
    std::string direction{kDefaultDirection};  // as typed; checked when the command runs
    std::optional<std::string> filter;
    bool operator==(const Add&) const = default;
  };
  struct Remove {
    std::string id;
    bool operator==(const Remove&) const = default;
  };
  struct Status {
    std::optional<std::string> id;
    bool operator==(const Status&) const = default;
  };
  struct Trigger {
    std::string id;
    bool operator==(const Trigger&) const = default;
  };
  struct Pause {
    std::optional<std::string> id;
    bool operator==(const Pause&) const = default;
  };
  struct Resume {
    std::optional<std::string> id;
    bool operator==(const Resume&) const = default;
  };
  std::variant<List, Add, Remove, Status, Trigger, Pause, Resume> action;
  bool operator==(const SyncCommand&) const = default;
};

struct Connections {
  ConnectionsCommand command;
  bool operator==(const Connections&) const = default;
};

struct Sync {
  SyncCommand command;
  bool operator==(const Sync&) const = default;
};

using Commands = std::variant<Start, Status, Stop, Connections, Sync>;

struct Cli {
  std::string host{kDefaultHost};   // --host, used as typed
  bool json = false;                // --json
  std::optional<Commands> command;  // absent when the command line names no subcommand
  bool operator==(const Cli&) const = default;
};

// Parses the process arguments (program path first). On a help or version request or a refused
// command line it has printed what the user must see and returns the exit status (0 for help
// and version on standard output, 2 for a refusal on standard error). Reads
// ZELKON_CLIENT_CONFIG and ZELKON_CLIENT_DB from the environment.
std::expected<Cli, int> parse_command_line(int argc, char** argv);
std::expected<Cli, int> parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                           std::ostream& err);

// The start-up options when the command line asks for the service: the Start record, or the
// defaults when no subcommand was named; nothing for a client subcommand.
std::optional<Start> start_options(const Cli& cli);

// The options of `start` that another start must repeat to run with the same address,
// configuration and database (the login autostart): --bind and --port when not the defaults,
// --config and --database (made absolute) when given.
std::vector<std::string> kept_start_options(const Start& start);

// True for the subcommands that talk to a running instance and exit: status, stop,
// connections, sync.
bool is_client_command(const Cli& cli);

// Runs a client subcommand against the instance at cli.host and returns the exit status. It
// prints no log line, takes no lock and creates no file. Answers go to standard output,
// failures to standard error.
int run_client_command(const Cli& cli);
int run_client_command(const Cli& cli, std::ostream& out, std::ostream& err);

}  // namespace zelkon::cli

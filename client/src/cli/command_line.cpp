// The command-line definition on CLI11 and its extraction into the Cli record, with the
// system's exit statuses for help, version and refused command lines.
#include "cli/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "version.h"

namespace zelkon::cli {
namespace {

// Text values must be UTF-8; paths are native strings and are not checked.
bool is_utf8(std::string_view s) {
  // Each pass consumes one whole character. The leading bits of its first byte give the length and
  // the first payload bits, and every continuation byte adds six more: 0xC3 0xA9 gives 0x03, then
  // 0xE9.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // Reached by a continuation byte without a lead byte and by bytes from 0xF8 upwards, neither
      // of which can start a character.
      return false;
    }
    // Must come before the continuation bytes are read: a sequence cut off at the end of the text
    // is rejected here instead of being read past its end.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

const CLI::Validator& utf8_text() {
  // CLI11 takes an empty string from a validator as acceptance and any other text as the error to
  // report, which is why the valid case returns an empty string.
  static const CLI::Validator validator(
      [](std::string& value) -> std::string {
        return is_utf8(value) ? std::string() : std::string("invalid UTF-8 was found in a value");
      },
      "");
  return validator;
}

// The parser's definition together with the variables its options fill. The App holds
// pointers into this object, so it is built in place and never moved.
struct Definition {
  // The name given here is the first word of the command paths that selected_command and run_help
  // put together.
  CLI::App app{"Zelkon Client -- sync-first client for Zelkon", std::string(kProgramName)};

  // The initial values of the bound variables are the defaults: they remain when an option is not
  // given, and capture_default_str() shows them in the help.
  std::string host{kDefaultHost};
  bool json = false;

  // The App and Option pointers in this struct are not owned here. They point into `app`, which
  // owns its subcommands and options, and are valid as long as this object.
  CLI::App* start = nullptr;
  Start start_values;
  std::string port_text;
  // Option pointers are kept where a value that was not given must be told apart from one that
  // was; value_of makes that distinction from the pointer and the string together.
  CLI::Option* config = nullptr;
  CLI::Option* database = nullptr;
  std::string config_value;
  std::string database_value;

  CLI::App* status = nullptr;
  CLI::App* stop = nullptr;

  CLI::App* connections = nullptr;
  CLI::App* connections_list = nullptr;
  CLI::App* connections_add = nullptr;
  CLI::App* connections_remove = nullptr;
  CLI::App* connections_test = nullptr;
  ConnectionsCommand::Add connections_add_values;
  CLI::Option* api_key = nullptr;
  std::string api_key_value;
  std::string connections_remove_id;
  std::string connections_test_id;

  CLI::App* sync = nullptr;
  CLI::App* sync_list = nullptr;
  CLI::App* sync_add = nullptr;
  CLI::App* sync_remove = nullptr;
  CLI::App* sync_status = nullptr;
  CLI::App* sync_trigger = nullptr;
  CLI::App* sync_pause = nullptr;
  CLI::App* sync_resume = nullptr;
  SyncCommand::Add sync_add_values;
  CLI::Option* filter = nullptr;
  std::string filter_value;
  std::string sync_remove_id;
  std::string sync_trigger_id;
  CLI::Option* sync_status_id = nullptr;
  CLI::Option* sync_pause_id = nullptr;
  CLI::Option* sync_resume_id = nullptr;
  std::string sync_status_value, sync_pause_value, sync_resume_value;

  // The `help` subcommands: where each sits and the names given to it.
  struct HelpCommand {
    CLI::App* command = nullptr;
    std::vector<std::string> names;
  };
  // Each entry sits behind a unique_ptr because its option is bound to `names` by reference. When
  // the vector grows, only the pointers move and the bound lists keep their addresses.
  std::vector<std::unique_ptr<HelpCommand>> helps;

  // Runs after all members are initialized, which build() needs because it binds members declared
  // well below `app`.
  Definition() { build(); }
  // Declaring the copy operations as deleted also keeps the compiler from generating moves, so the
  // addresses handed to CLI11 cannot change.
  Definition(const Definition&) = delete;
  Definition& operator=(const Definition&) = delete;

  CLI::Option* required_text(CLI::App* sub, const std::string& flag, std::string& target,
                             const std::string& value_name, const std::string& help) {
    // The form of `flag` decides the kind of option: "--name" makes a named one, a bare "ID" a
    // positional one. The target must be a member of this object, since CLI11 writes to it during
    // the parse.
    return sub->add_option(flag, target, help)
        ->required()
        ->type_name(value_name)
        ->check(utf8_text());
  }

  CLI::Option* optional_text(CLI::App* sub, const std::string& flag, std::string& target,
                             const std::string& value_name, const std::string& help) {
    return sub->add_option(flag, target, help)->type_name(value_name)->check(utf8_text());
  }

  void add_help_command(CLI::App* parent) {
    auto help = std::make_unique<HelpCommand>();
    // An ordinary subcommand, not CLI11's help flag: parsing it throws nothing, so
    // parse_command_line has to look for it after the parse and call run_help.
    help->command =
        parent->add_subcommand("help", "Show the help of this command or of the given subcommand");
    // Binding a vector lets the positional take several words, so "help sync add" collects "sync"
    // and "add" in that order.
    help->command->add_option("COMMAND", help->names, "The subcommand to show the help of")
        ->type_name("COMMAND");
    helps.push_back(std::move(help));
  }

  void build() {
    app.set_version_flag("-V,--version", fmt_version());
    app.add_option("--host", host,
                   "Target instance URL (for subcommands that talk to a running instance)")
        ->type_name("HOST")
        ->capture_default_str()
        ->check(utf8_text());
    app.add_flag("--json", json, "Output as JSON");
    // Global options: a subcommand hands the options it does not know to its parent, so
    // --host and --json are accepted at any depth and read from the top level.
    app.fallthrough();
    // Zero is allowed so that a bare command line parses; extract then leaves the command unset,
    // and start_options reads that as a start with default values. The upper limit of one keeps
    // selected_command's path free of branches.
    app.require_subcommand(0, 1);

    start = app.add_subcommand("start", "Start the client (default if no subcommand given)");
    start->add_flag("--headless", start_values.headless,
                    "Run in headless mode (no UI, no systray)");
    start->add_flag("--start-minimized", start_values.start_minimized,
                    "Launch with the main window hidden, tray icon visible. Used by the "
                    "autostart plugin so logging in doesn't pop a window on top of whatever you "
                    "were doing. The user opens the window via the tray icon. No-op when "
                    "--headless is also set");
    start->add_option("--bind", start_values.bind, "Host address to bind to")
        ->type_name("BIND")
        ->capture_default_str()
        ->check(utf8_text());
    start->add_option("-p,--port", start_values.port, "Port to listen on")
        ->type_name("PORT")
        ->capture_default_str();
    // When the option is missing from the command line, CLI11 takes the environment variable and
    // counts it as a result, so value_of returns it just like a typed value. The command line
    // therefore wins over the environment. The same holds for --database below.
    config = start->add_option("--config", config_value, "Path to config YAML file")
                 ->type_name("CONFIG")
                 ->envname("ZELKON_CLIENT_CONFIG");
    database = start->add_option("--database", database_value, "Path to local state database")
                   ->type_name("DATABASE")
                   ->envname("ZELKON_CLIENT_DB");
    // In CLI11 a maximum of 0 means no limit rather than none. `start` takes no subcommand because
    // none is added to it.
    start->require_subcommand(0, 0);

    status = app.add_subcommand("status", "Show status of the running instance");
    status->require_subcommand(0, 0);
    stop = app.add_subcommand("stop", "Stop the running instance");
    stop->require_subcommand(0, 0);

    connections = app.add_subcommand("connections", "Manage remote connections");
    // Exactly one subcommand is needed. Leaving it out raises a RequiredError, which
    // parse_command_line can answer with the help of this group; `sync` is set up the same way.
    connections->require_subcommand(1);
    connections_list = connections->add_subcommand("list", "List all connections");
    connections_add = connections->add_subcommand("add", "Add a new connection");
    required_text(connections_add, "--name", connections_add_values.name, "NAME",
                  "Connection name");
    required_text(connections_add, "--url", connections_add_values.url, "URL", "Remote zelkon URL");
    api_key =
        optional_text(connections_add, "--api-key", api_key_value, "API_KEY", "API key (optional)");
    connections_remove = connections->add_subcommand("remove", "Remove a connection");
    required_text(connections_remove, "ID", connections_remove_id, "ID", "Connection ID");
    connections_test = connections->add_subcommand("test", "Test connectivity");
    required_text(connections_test, "ID", connections_test_id, "ID", "Connection ID");
    add_help_command(connections);

    sync = app.add_subcommand("sync", "Manage sync relationships");
    sync->require_subcommand(1);
    sync_list = sync->add_subcommand("list", "List all sync relationships");
    sync_add = sync->add_subcommand("add", "Add a new sync relationship");
    required_text(sync_add, "--name", sync_add_values.name, "NAME", "Relationship name");
    required_text(sync_add, "--connection", sync_add_values.connection, "CONNECTION",
                  "Connection ID");
    required_text(sync_add, "--remote-path", sync_add_values.remote_path, "REMOTE_PATH",
                  "Remote directory path");
    required_text(sync_add, "--local-path", sync_add_values.local_path, "LOCAL_PATH",
                  "Local directory path");
    // Any UTF-8 text passes here: the three directions are named in the help text only, and no
    // validator compares the value with them.
    optional_text(sync_add, "--direction", sync_add_values.direction, "DIRECTION",
                  "Sync direction: bidirectional, pull-only, push-only")
        ->capture_default_str();
    filter =
        optional_text(sync_add, "--filter", filter_value, "FILTER", "File filter (glob pattern)");
    sync_remove = sync->add_subcommand("remove", "Remove a sync relationship");
    required_text(sync_remove, "ID", sync_remove_id, "ID", "Relationship ID");
    sync_status = sync->add_subcommand("status", "Show sync status");
    // The ID may be left out; extract then passes on an empty optional instead of an empty string.
    // `pause` and `resume` below work the same way.
    sync_status_id = optional_text(sync_status, "ID", sync_status_value, "ID",
                                   "Relationship ID (optional, shows all if omitted)");
    sync_trigger = sync->add_subcommand("trigger", "Trigger a full sync pass");
    required_text(sync_trigger, "ID", sync_trigger_id, "ID", "Relationship ID");
    sync_pause = sync->add_subcommand("pause", "Pause sync (one or all)");
    sync_pause_id = optional_text(sync_pause, "ID", sync_pause_value, "ID",
                                  "Relationship ID (optional, pauses all if omitted)");
    sync_resume = sync->add_subcommand("resume", "Resume sync (one or all)");
    sync_resume_id = optional_text(sync_resume, "ID", sync_resume_value, "ID",
                                   "Relationship ID (optional, resumes all if omitted)");
    add_help_command(sync);

    // Adds the top-level `help`, whose names are resolved from the root; the two added above
    // resolve theirs from `connections` and `sync`.
    add_help_command(&app);
    // Gives the remaining commands without subcommands the same setting that `start`, `status` and
    // `stop` received above. The two groups are left out, since they must keep their requirement
    // of one subcommand.
    for (CLI::App* leaf :
         {connections_list, connections_add, connections_remove, connections_test, sync_list,
          sync_add, sync_remove, sync_status, sync_trigger, sync_pause, sync_resume})
      leaf->require_subcommand(0, 0);
    for (const auto& help : helps) help->command->require_subcommand(0, 0);
  }

  static std::string fmt_version() {
    return std::string(kProgramName) + " " + std::string(client_version());
  }
};

std::optional<std::string> value_of(CLI::Option* option, const std::string& value) {
  // Asks whether the option was given, not whether its text is empty, so an explicitly empty value
  // is still a value.
  if (option->count() == 0) return std::nullopt;
  return value;
}

// The deepest subcommand the parser entered, and the command path that names it.
std::pair<const CLI::App*, std::string> selected_command(const CLI::App& app) {
  const CLI::App* at = &app;
  std::string name = app.get_name();
  for (;;) {
    // Called without a filter, this returns the subcommands that were parsed, not those defined.
    // The walk also works after a failed parse and then stops at the level that had been reached:
    // for "sync add" without its options it ends at `add`.
    auto chosen = at->get_subcommands();
    if (chosen.empty()) break;
    at = chosen.front();
    name += " " + at->get_name();
  }
  return {at, name};
}

std::string usage_line(const CLI::App& app) {
  auto [command, name] = selected_command(app);
  // make_usage belongs to CLI11's Formatter and not to the base type that get_formatter() returns,
  // hence the cast. With another kind of formatter only the command path is printed.
  auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(command->get_formatter());
  if (!formatter) return "Usage: " + name + "\n";
  return formatter->make_usage(command, name);
}

void print_refusal(const CLI::App& app, const std::string& message, std::ostream& err) {
  err << "error: " << message << "\n\n"
      << usage_line(app) << "\nRun with --help for more information.\n";
}

// The position just after the top-level options and the subcommand's name, or args.size().
// Top-level options are --host (with a value), --json, -h/--help and -V/--version.
std::size_t after_first_subcommand(const std::vector<std::string>& args) {
  // Starts at 1 to skip the program path. For {prog, --host, h, sync, add} the result is 4 of 5,
  // so something follows the subcommand; for {prog, --json, sync} it is 3 of 3, so nothing does.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--host") {
      // Skips the value as well, or the URL would be taken for the subcommand's name. The form
      // "--host=URL" is a single argument and is passed over by the dash test below.
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    return i + 1;
  }
  return args.size();
}

// A `help` subcommand: prints the help of the command it names, counted from where it sits.
std::expected<Cli, int> run_help(const Definition& d, const Definition::HelpCommand& help,
                                 std::ostream& out, std::ostream& err) {
  // The names are resolved from the command that contains this `help`, so "sync help add" and
  // "help sync add" reach the same target.
  const CLI::App* target = help.command->get_parent();
  std::string name;
  // Climbs to the root and puts each name in front, which gives the path from the program's name
  // down to `target`.
  for (const CLI::App* at = target; at != nullptr; at = at->get_parent())
    name = name.empty() ? at->get_name() : at->get_name() + " " + name;
  for (const std::string& sub : help.names) {
    const CLI::App* next = nullptr;
    // The empty filter makes CLI11 return all defined subcommands. The form without an argument
    // would return only the parsed ones, and the command being asked about was not parsed.
    for (const CLI::App* candidate : target->get_subcommands({}))
      if (candidate->get_name() == sub) next = candidate;
    // Names resolved before this one are already part of `name`, so the usage line shows the level
    // at which the lookup failed.
    if (next == nullptr) {
      err << "error: unrecognized subcommand '" << sub << "'\n\n"
          << "Usage: " << name << " help [COMMAND]...\n"
          << "\nRun with --help for more information.\n";
      return std::unexpected(kExitUsage);
    }
    target = next;
    name += " " + sub;
  }
  auto formatter = target->get_formatter();
  out << formatter->make_help(target, name, CLI::AppFormatMode::Normal);
  // Printed help leaves no command to run, so even this success travels as an exit status on the
  // error side.
  return std::unexpected(kExitSuccess);
}

Cli extract(const Definition& d) {
  // Expects a successful parse in which no `help` subcommand was entered. At most one branch
  // applies, and without a subcommand `cli.command` stays unset.
  Cli cli;
  cli.host = d.host;
  cli.json = d.json;
  if (d.start->parsed()) {
    // The definition is const here, so the bound values are copied before the optional paths are
    // filled in; `add` is handled the same way in both groups below.
    Start start = d.start_values;
    if (auto c = value_of(d.config, d.config_value)) start.config = std::filesystem::path(*c);
    if (auto c = value_of(d.database, d.database_value)) start.database = std::filesystem::path(*c);
    cli.command = start;
  } else if (d.status->parsed()) {
    cli.command = Status{};
  } else if (d.stop->parsed()) {
    cli.command = Stop{};
  } else if (d.connections->parsed()) {
    ConnectionsCommand command;
    if (d.connections_add->parsed()) {
      auto add = d.connections_add_values;
      add.api_key = value_of(d.api_key, d.api_key_value);
      command.action = add;
    } else if (d.connections_remove->parsed()) {
      command.action = ConnectionsCommand::Remove{d.connections_remove_id};
    } else if (d.connections_test->parsed()) {
      command.action = ConnectionsCommand::Test{d.connections_test_id};
    } else {
      // The parser insists on one subcommand and `help` was dealt with before, so only `list` is
      // left for this branch. A new subcommand needs its own branch above, or it would run as a
      // list; the same applies to `sync`.
      command.action = ConnectionsCommand::List{};
    }
    cli.command = Connections{command};
  } else if (d.sync->parsed()) {
    SyncCommand command;
    if (d.sync_add->parsed()) {
      auto add = d.sync_add_values;
      add.filter = value_of(d.filter, d.filter_value);
      command.action = add;
    } else if (d.sync_remove->parsed()) {
      command.action = SyncCommand::Remove{d.sync_remove_id};
    } else if (d.sync_status->parsed()) {
      command.action = SyncCommand::Status{value_of(d.sync_status_id, d.sync_status_value)};
    } else if (d.sync_trigger->parsed()) {
      command.action = SyncCommand::Trigger{d.sync_trigger_id};
    } else if (d.sync_pause->parsed()) {
      command.action = SyncCommand::Pause{value_of(d.sync_pause_id, d.sync_pause_value)};
    } else if (d.sync_resume->parsed()) {
      command.action = SyncCommand::Resume{value_of(d.sync_resume_id, d.sync_resume_value)};
    } else {
      command.action = SyncCommand::List{};
    }
    cli.command = Sync{command};
  }
  return cli;
}

}  // namespace

std::expected<Cli, int> parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                           std::ostream& err) {
  // Must stay alive until run_help or extract has finished, because the parsed values and the App
  // pointers both live in it.
  Definition d;
  // CLI11 takes the arguments without the program path, last one first.
  std::vector<std::string> reversed;
  // `rend() - 1` leaves out the program path: {prog, sync, list} becomes {list, sync}. With no
  // arguments the vector stays empty, which is a valid command line.
  if (args.size() > 1) reversed.assign(args.rbegin(), args.rend() - 1);
  try {
    // CLI11 reports help, version and errors alike by throwing. Every type caught below derives
    // from ParseError, so that handler must stay last or it would treat a request for help as a
    // refused command line.
    d.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CLI11 passes this call on to the subcommand that was parsed, so "sync --help" shows the help
    // of `sync` although the root is asked.
    out << d.app.help();
    return std::unexpected(kExitSuccess);
  } catch (const CLI::CallForAllHelp&) {
    out << d.app.help("", CLI::AppFormatMode::All);
    return std::unexpected(kExitSuccess);
  } catch (const CLI::CallForVersion& e) {
    // For this exception what() holds the version text set in build(), not an error message.
    out << e.what() << "\n";
    return std::unexpected(kExitSuccess);
  } catch (const CLI::RequiredError& e) {
    // `connections` or `sync` with nothing after it shows that command's help instead.
    auto [command, name] = selected_command(d.app);
    // A missing required option raises the same exception, for example "sync add" without --name.
    // There the deepest command is `add`, not the group, so the ordinary refusal is printed.
    const bool groups_command = command == d.connections || command == d.sync;
    // Even an option after the group's name counts as something following it: "sync --json" gets
    // the refusal, while "--json sync" gets the help.
    if (groups_command && after_first_subcommand(args) >= args.size()) {
      // The help goes to `err` with the usage status, because the command line was still refused
      // and `out` should carry no result.
      err << command->get_formatter()->make_help(command, name, CLI::AppFormatMode::Normal);
      return std::unexpected(kExitUsage);
    }
    print_refusal(d.app, e.what(), err);
    return std::unexpected(kExitUsage);
  } catch (const CLI::ParseError& e) {
    print_refusal(d.app, e.what(), err);
    return std::unexpected(kExitUsage);
  }
  // Has to precede extract, which knows nothing of `help`: "sync help" would be read as `list`,
  // and a top-level "help" as no command, which means a start.
  for (const auto& help : d.helps)
    if (help->command->parsed()) return run_help(d, *help, out, err);
  return extract(d);
}

std::expected<Cli, int> parse_command_line(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return parse_command_line(args, std::cout, std::cerr);
}

std::optional<Start> start_options(const Cli& cli) {
  // No subcommand means a start with default options. The empty result further down is reserved
  // for commands that talk to a running instance.
  if (!cli.command) return Start{};
  if (const auto* start = std::get_if<Start>(&*cli.command)) return *start;
  return std::nullopt;
}

std::vector<std::string> kept_start_options(const Start& start) {
  std::vector<std::string> kept;
  // Values equal to the defaults are left out, so a plain start yields an empty list. Option and
  // value are separate elements, and no quoting is applied for paths with spaces. The flags
  // headless and start_minimized are not carried over.
  if (start.bind != kDefaultBind) kept.insert(kept.end(), {"--bind", start.bind});
  if (start.port != kDefaultPort) kept.insert(kept.end(), {"--port", std::to_string(start.port)});
  // Absolute: a login start runs in another folder than the one the paths were typed in.
  std::error_code ignored;
  if (start.config)
    kept.insert(kept.end(),
                {"--config", std::filesystem::absolute(*start.config, ignored).string()});
  if (start.database)
    kept.insert(kept.end(),
                {"--database", std::filesystem::absolute(*start.database, ignored).string()});
  return kept;
}

bool is_client_command(const Cli& cli) {
  // The exact complement of start_options: a missing command and `start` both give false here and
  // a value there, so every command line belongs to one side.
  return cli.command.has_value() && !std::holds_alternative<Start>(*cli.command);
}

}  // namespace zelkon::cli

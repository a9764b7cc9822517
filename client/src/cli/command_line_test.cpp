// Tests of the command-line definition: what each command line parses into, which ones are
// refused and with what status, the help and version pages, and the path variables.
#include "cli/command_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zelkon::cli {
namespace {

// Sets or clears the two path variables for one test and restores them afterwards.
class PathVariables {
 public:
  // An empty optional removes the variable for the test and a value sets it. The environment
  // belongs to the whole process, so the object must be built before parse() runs and stay alive
  // until the last call that reads the variables.
  PathVariables(std::optional<std::string> config, std::optional<std::string> database) {
    save("ZELKON_CLIENT_CONFIG", config);
    save("ZELKON_CLIENT_DB", database);
  }
  // An entry without a value means the variable was not set before the test, so it is removed
  // again. Setting it to empty text instead would leave later tests in the same process with a
  // variable that exists.
  ~PathVariables() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  void save(const std::string& name, const std::optional<std::string>& value) {
    // The old value is copied into saved_ before the variable changes, because the pointer from
    // getenv may no longer be valid once setenv or unsetenv has run. Swapping the two steps would
    // also save the test's value instead of the original.
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // Holds one entry per save() call: the variable's name and its earlier value, or no value if it
  // was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What one parse left behind: the record or exit status, plus the text written to each stream, so
// a test can check that a message went to the right stream and that the other stayed empty.
struct Outcome {
  std::expected<Cli, int> result;
  std::string out;
  std::string err;
};

// Runs the stream-taking overload of the parser, so nothing reaches the real standard output or
// error and both texts can be compared.
Outcome parse(std::vector<std::string> args) {
  // The parser expects the program path first, so the cases leave it out: {"status"} is parsed as
  // {"/usr/bin/zelkon-client", "status"}.
  args.insert(args.begin(), "/usr/bin/zelkon-client");
  std::ostringstream out, err;
  auto result = parse_command_line(args, out, err);
  return {std::move(result), out.str(), err.str()};
}

// Builds the expected Cli for a named subcommand. The defaults for host and json equal those of
// Cli itself, so a case spells out only what its command line changes.
Cli with(Commands command, std::string host = std::string(kDefaultHost), bool json = false) {
  return Cli{std::move(host), json, std::move(command)};
}

// Takes a callable that edits a default Start and returns the result. An expected record therefore
// differs from the defaults only in the fields the case sets, and a change to a default carries
// over to the cases by itself.
Start start_with(auto&& change) {
  Start start;
  change(start);
  return start;
}

// The expected value is a whole Cli, compared by its defaulted operator==, so an option that also
// disturbs an unrelated field fails the case.
struct ParseCase {
  std::string name;
  std::vector<std::string> args;
  Cli expected;
};

TEST(CommandLine, ParsesEveryCommandIntoItsRecord) {
  // Without this, a ZELKON_CLIENT_CONFIG set in the shell that runs the tests would fill
  // Start::config, and "start alone" would no longer equal a default Start.
  PathVariables clear(std::nullopt, std::nullopt);
  // "no arguments" expects an absent command, while "start alone" expects a present Start with
  // default values; the two are different Cli records. The --host and --json cases place the
  // options before, between and after the subcommand names, since they must have the same effect
  // at each depth.
  const std::vector<ParseCase> cases = {
      {"no arguments", {}, Cli{}},
      {"start alone", {"start"}, with(Start{})},
      {"start short port", {"start", "-p", "8080"}, with(start_with([](Start& s) {
         s.port = 8080;
       }))},
      {"start long port", {"start", "--port", "8080"}, with(start_with([](Start& s) {
         s.port = 8080;
       }))},
      {"start port zero", {"start", "--port=0"}, with(start_with([](Start& s) { s.port = 0; }))},
      {"start port max", {"start", "-p", "65535"}, with(start_with([](Start& s) {
         // 65535 is the largest value a 16-bit port can hold. The refusal test below covers the
         // next one, 65536.
         s.port = 65535;
       }))},
      {"start every option",
       {"start", "--headless", "--start-minimized", "--bind", "0.0.0.0", "--config", "/c.yaml",
        "--database", "/d.zelkon"},
       with(start_with([](Start& s) {
         s.headless = true;
         s.start_minimized = true;
         s.bind = "0.0.0.0";
         s.config = "/c.yaml";
         s.database = "/d.zelkon";
       }))},
      {"bind is any text", {"start", "--bind", "not an address"}, with(start_with([](Start& s) {
         // The bind address is kept as typed; the parser does not check that it is an address.
         s.bind = "not an address";
       }))},
      {"autostart arguments", {"start", "--start-minimized"}, with(start_with([](Start& s) {
         s.start_minimized = true;
       }))},
      {"status", {"status"}, with(Status{})},
      {"status host after it", {"status", "--host", "http://h:1"}, with(Status{}, "http://h:1")},
      {"status host before it", {"--host", "x", "status"}, with(Status{}, "x")},
      {"stop json", {"stop", "--json"}, with(Stop{}, std::string(kDefaultHost), true)},
      {"json before sync",
       {"--json", "sync", "list"},
       with(Sync{{SyncCommand::List{}}}, std::string(kDefaultHost), true)},
      {"json between sync and list",
       {"sync", "--json", "list"},
       with(Sync{{SyncCommand::List{}}}, std::string(kDefaultHost), true)},
      {"json after list",
       {"sync", "list", "--json"},
       with(Sync{{SyncCommand::List{}}}, std::string(kDefaultHost), true)},
      {"host at depth two",
       {"sync", "trigger", "r1", "--host", "http://o:2/"},
       with(Sync{{SyncCommand::Trigger{"r1"}}}, "http://o:2/")},
      {"connections list",
       {"connections", "list"},
       with(Connections{{ConnectionsCommand::List{}}})},
      {"connections add without key",
       {"connections", "add", "--name", "n", "--url", "u"},
       with(Connections{{ConnectionsCommand::Add{"n", "u", std::nullopt}}})},
      {"connections add with key",
       {"connections", "add", "--name", "n", "--url", "u", "--api-key", "k"},
       with(Connections{{ConnectionsCommand::Add{"n", "u", "k"}}})},
      {"connections remove",
       {"connections", "remove", "c/1?x"},
       with(Connections{{ConnectionsCommand::Remove{"c/1?x"}}})},
      {"connections test",
       {"connections", "test", "c1"},
       with(Connections{{ConnectionsCommand::Test{"c1"}}})},
      {"sync add defaults",
       {"sync", "add", "--name", "n", "--connection", "c", "--remote-path", "/r", "--local-path",
        "/l"},
       with(Sync{{SyncCommand::Add{"n", "c", "/r", "/l", "pull-only", std::nullopt}}})},
      {"sync add any direction text",
       {"sync", "add", "--name", "n", "--connection", "c", "--remote-path", "/r", "--local-path",
        "/l", "--direction", "sideways", "--filter", "*.txt"},
       with(Sync{{SyncCommand::Add{"n", "c", "/r", "/l", "sideways", "*.txt"}}})},
      {"sync remove", {"sync", "remove", "r1"}, with(Sync{{SyncCommand::Remove{"r1"}}})},
      {"sync status without id",
       {"sync", "status"},
       with(Sync{{SyncCommand::Status{std::nullopt}}})},
      {"sync status with id", {"sync", "status", "r1"}, with(Sync{{SyncCommand::Status{"r1"}}})},
      {"sync pause without id", {"sync", "pause"}, with(Sync{{SyncCommand::Pause{std::nullopt}}})},
      {"sync pause with id", {"sync", "pause", "r1"}, with(Sync{{SyncCommand::Pause{"r1"}}})},
      {"sync resume without id",
       {"sync", "resume"},
       with(Sync{{SyncCommand::Resume{std::nullopt}}})},
      {"sync resume with id", {"sync", "resume", "r2"}, with(Sync{{SyncCommand::Resume{"r2"}}})},
      {"text kept untrimmed", {"--host", " h ", "status"}, with(Status{}, " h ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = parse(c.args);
    // An assertion rather than an expectation, because the next line dereferences the result,
    // which is undefined when it holds an exit status. The error text is printed to show why the
    // parse was refused.
    ASSERT_TRUE(outcome.result.has_value()) << outcome.err;
    EXPECT_EQ(*outcome.result, c.expected);
    // A command line that parses must leave both streams empty; output at this stage would mix
    // with the answer of the command that runs next.
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(CommandLine, PathVariablesApplyOnlyWhenStartIsNamed) {
  // Both variables are set for every case, so a case that expects a field without the /env value
  // shows that the variable was overridden or not consulted.
  PathVariables set("/env/config.yaml", "/env/state.zelkon");
  struct Case {
    std::vector<std::string> args;
    std::optional<Start> expected;  // of start_options
  };
  // The empty command line gives plain defaults although both variables are set, while a bare
  // "start" takes both. An option wins over its own variable only: with --config /cli.yaml the
  // config is /cli.yaml and the database is still /env/state.zelkon.
  const std::vector<Case> cases = {
      {{}, Start{}},
      {{"start"}, start_with([](Start& s) {
         s.config = "/env/config.yaml";
         s.database = "/env/state.zelkon";
       })},
      {{"start", "--config", "/cli.yaml"}, start_with([](Start& s) {
         s.config = "/cli.yaml";
         s.database = "/env/state.zelkon";
       })},
      {{"start", "--start-minimized"}, start_with([](Start& s) {
         s.start_minimized = true;
         s.config = "/env/config.yaml";
         s.database = "/env/state.zelkon";
       })},
      {{"status"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto outcome = parse(c.args);
    ASSERT_TRUE(outcome.result.has_value()) << outcome.err;
    // Compares optionals, so the "status" case passes only if start_options returns nothing, not
    // if it returns a default Start.
    EXPECT_EQ(start_options(*outcome.result), c.expected);
  }
}

TEST(CommandLine, TellsClientCommandsFromTheService) {
  PathVariables clear(std::nullopt, std::nullopt);
  // An empty command line counts as the service, just like "start". The other rows cover each
  // remaining alternative of Commands once.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{}, false},      {{"start"}, false},       {{"status"}, true},
      {{"stop"}, true}, {{"sync", "list"}, true}, {{"connections", "list"}, true},
  };
  for (const auto& [args, client] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto outcome = parse(args);
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_EQ(is_client_command(*outcome.result), client);
  }
}

TEST(CommandLine, RefusesBadCommandLinesWithStatusTwoOnStandardError) {
  PathVariables clear(std::nullopt, std::nullopt);
  // Each refusal is checked for two fragments: one naming what was wrong, and the usage line of
  // the innermost command that was reached, so a mistake in "sync remove" must not be answered
  // with the main usage.
  struct Case {
    std::vector<std::string> args;
    std::string message;  // part of the refusal
    std::string usage;    // the usage line of the command that refused it
  };
  // The port cases cover one past the maximum, a negative number, a word and a missing value; a
  // mistake made with -p is still reported under the long name --port. In "status stop" the second
  // word is a surplus argument, not another subcommand. The last two rows hold malformed UTF-8:
  // 0xff and 0xfe occur in no valid text, and "caf\xc3" ends on a lead byte that lacks its
  // continuation byte.
  const std::vector<Case> cases = {
      {{"start", "--port", "65536"}, "--port", "Usage: zelkon-client start [OPTIONS]"},
      {{"start", "-p", "-1"}, "--port", "Usage: zelkon-client start [OPTIONS]"},
      {{"start", "--port", "eighty"}, "--port", "Usage: zelkon-client start [OPTIONS]"},
      {{"start", "--port"}, "--port", "Usage: zelkon-client start [OPTIONS]"},
      {{"start", "--bogus"}, "--bogus", "Usage: zelkon-client start [OPTIONS]"},
      {{"bogus"}, "bogus", "Usage: zelkon-client [OPTIONS] [SUBCOMMAND]"},
      {{"status", "extra"}, "extra", "Usage: zelkon-client status [OPTIONS]"},
      {{"status", "stop"}, "stop", "Usage: zelkon-client status [OPTIONS]"},
      {{"sync", "remove"}, "ID", "Usage: zelkon-client sync remove [OPTIONS] ID"},
      {{"sync", "trigger"}, "ID", "Usage: zelkon-client sync trigger [OPTIONS] ID"},
      {{"connections", "remove"}, "ID", "Usage: zelkon-client connections remove [OPTIONS] ID"},
      {{"connections", "test"}, "ID", "Usage: zelkon-client connections test [OPTIONS] ID"},
      {{"connections", "add", "--name", "n"},
       "--url",
       "Usage: zelkon-client connections add [OPTIONS]"},
      {{"sync", "add", "--name", "n"}, "--connection", "Usage: zelkon-client sync add [OPTIONS]"},
      {{"sync", "--json"}, "subcommand", "Usage: zelkon-client sync [OPTIONS] SUBCOMMAND"},
      {{"sync", "list", "r1"}, "r1", "Usage: zelkon-client sync list [OPTIONS]"},
      {{"--host"}, "--host", "Usage: zelkon-client [OPTIONS] [SUBCOMMAND]"},
      {{"help", "nope"}, "nope", "zelkon-client help"},
      {{"status", "--host", "\xff\xfe"}, "UTF-8", "Usage: zelkon-client status [OPTIONS]"},
      {{"sync", "remove", "caf\xc3"}, "UTF-8", "Usage: zelkon-client sync remove [OPTIONS] ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto outcome = parse(c.args);
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), kExitUsage);
    EXPECT_EQ(outcome.out, "");
    // The texts are searched for fragments instead of being compared whole, so the wording around
    // them can change without breaking the test.
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(c.usage), std::string::npos) << outcome.err;
  }
}

TEST(CommandLine, PathsNeedNotBeUtf8) {
  // The byte 0xff is not valid UTF-8, and the same byte in --host or an ID is refused. A path
  // option accepts it because POSIX file names are plain bytes. No PathVariables is needed here:
  // --config overrides its variable, and only the config is compared.
  auto outcome = parse({"start", "--config", "/tmp/\xff.yaml"});
  ASSERT_TRUE(outcome.result.has_value()) << outcome.err;
  EXPECT_EQ(start_options(*outcome.result)->config, std::filesystem::path("/tmp/\xff.yaml"));
}

TEST(CommandLine, GroupCommandAloneShowsItsHelpOnStandardError) {
  // A group name without its subcommand shows the full help page but still counts as a refusal,
  // with status 2 and nothing on standard output. An option before the group name, as in "--json
  // sync", does not change that; "sync --json" is covered by the refusal test.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"sync"}, "Usage: zelkon-client sync [OPTIONS] SUBCOMMAND"},
      {{"--json", "sync"}, "Usage: zelkon-client sync [OPTIONS] SUBCOMMAND"},
      {{"connections"}, "Usage: zelkon-client connections [OPTIONS] SUBCOMMAND"},
  };
  for (const auto& [args, usage] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto outcome = parse(args);
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), kExitUsage);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find(usage), std::string::npos) << outcome.err;
    // The listing heading tells the full help page from a short refusal, which would contain the
    // usage line too.
    EXPECT_NE(outcome.err.find("Subcommands:"), std::string::npos) << outcome.err;
  }
}

TEST(CommandLine, VersionPrintsNameAndVersion) {
  for (const std::string flag : {"--version", "-V"}) {
    auto outcome = parse({flag});
    // The expected holds no Cli for a version or help request either. The caller has nothing to
    // run, so the exit status travels in the error slot, here with the value 0.
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), kExitSuccess);
    // The version number is written out, so raising the program's version means changing this line
    // as well.
    EXPECT_EQ(outcome.out, "zelkon-client 0.1.0\n");
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(CommandLine, MainHelpPage) {
  // The page is compared byte for byte, including the blank line at the end. An option whose name
  // part is too wide for the first column, such as --host with its default, has its description on
  // the next line.
  const std::string expected =
      "Zelkon Client -- sync-first client for Zelkon\n"
      "Usage: zelkon-client [OPTIONS] [SUBCOMMAND]\n"
      "\n"
      "Options:\n"
      "  -h,--help                   Print this help message and exit\n"
      "  -V,--version                Display program version information and exit\n"
      "  --host HOST=http://127.0.0.1:9400\n"
      "                              Target instance URL (for subcommands that talk to a "
      "running instance)\n"
      "  --json                      Output as JSON\n"
      "\n"
      "Subcommands:\n"
      "  start                       Start the client (default if no subcommand given)\n"
      "  status                      Show status of the running instance\n"
      "  stop                        Stop the running instance\n"
      "  connections                 Manage remote connections\n"
      "  sync                        Manage sync relationships\n"
      "  help                        Show the help of this command or of the given subcommand\n"
      "\n";
  // The option, its short form and the "help" subcommand must print the same page. The first
  // element names its type because nested braces alone give the loop no type to deduce.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(args.front());
    auto outcome = parse(args);
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), kExitSuccess);
    EXPECT_EQ(outcome.out, expected);
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(CommandLine, StartHelpPage) {
  // Defaults appear after "=" and the path variables by name. Any change to an option's text,
  // default or position must be repeated here.
  const std::string expected =
      "Start the client (default if no subcommand given)\n"
      "Usage: zelkon-client start [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  -h,--help                   Print this help message and exit\n"
      "  --headless                  Run in headless mode (no UI, no systray)\n"
      "  --start-minimized           Launch with the main window hidden, tray icon visible. "
      "Used by the autostart plugin so logging in doesn't pop a window on top of whatever you "
      "were doing. The user opens the window via the tray icon. No-op when --headless is also "
      "set\n"
      "  --bind BIND=127.0.0.1       Host address to bind to\n"
      "  -p,--port PORT=9400         Port to listen on\n"
      "  --config CONFIG (Env:ZELKON_CLIENT_CONFIG)\n"
      "                              Path to config YAML file\n"
      "  --database DATABASE (Env:ZELKON_CLIENT_DB)\n"
      "                              Path to local state database\n"
      "\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"start", "--help"}, {"help", "start"}, {"start", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto outcome = parse(args);
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), kExitSuccess);
    EXPECT_EQ(outcome.out, expected);
  }
}

TEST(CommandLine, SubcommandHelpListsItsSubcommandsInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> names;
  };
  // Asks one group through --help and the other through its own "help" subcommand, so both routes
  // to a group's page are covered.
  const std::vector<Case> cases = {
      {{"sync", "--help"},
       {"list", "add", "remove", "status", "trigger", "pause", "resume", "help"}},
      {{"connections", "help"}, {"list", "add", "remove", "test", "help"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto outcome = parse(c.args);
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), kExitSuccess);
    // Skips the heading itself: "Subcommands:" is 12 characters and the line break makes 13, so
    // the listing starts at the first subcommand.
    const auto listing = outcome.out.substr(outcome.out.find("Subcommands:\n") + 13);
    std::vector<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string first;
      // Reading a word skips the indentation, so a line that starts with "  list" yields "list".
      // The blank line at the end yields no word and adds nothing.
      if (words >> first) names.push_back(first);
    }
    // Comparing whole vectors checks the order too, and catches a subcommand that was added
    // without being listed here.
    EXPECT_EQ(names, c.names);
  }
}

TEST(CommandLine, SubcommandHelpShowsValueNamesAndDefaults) {
  // "help" follows the names after it down the command tree, here two levels to "sync add".
  auto outcome = parse({"help", "sync", "add"});
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error(), kExitSuccess);
  // Checks fragments only: the REQUIRED mark on mandatory options, the default direction, and
  // value names derived from the option, such as REMOTE_PATH for --remote-path.
  for (const std::string part :
       {"Usage: zelkon-client sync add [OPTIONS]", "--name NAME REQUIRED", "Relationship name",
        "--remote-path REMOTE_PATH REQUIRED", "--direction DIRECTION=pull-only",
        "Sync direction: bidirectional, pull-only, push-only", "--filter FILTER",
        "File filter (glob pattern)"})
    EXPECT_NE(outcome.out.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace zelkon::cli

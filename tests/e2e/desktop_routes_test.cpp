// End-to-end tests of open-folder and pick-directory through the real executable, with a
// fake xdg-open and a fake zenity first on PATH and a stand-in portal on a private bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "api_instance.h"

namespace zelkon::e2e {
namespace {

// Generous because it costs time only on failure: each wait returns as soon as its condition
// holds.
constexpr auto kDeadline = std::chrono::seconds(30);

// The temporary stream closes at the end of its statement, so the script is fully written before
// it becomes executable; Linux refuses to run a file that is still open for writing.
void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// Fake helpers: each records its arguments one per line and answers what the test wrote.
void make_fake_helpers(const fs::path& bin) {
  // The scripts find their files through their own location, so records and answers stay in this
  // directory whatever the working directory is.
  fs::create_directories(bin);
  // The exit status is read from a file at each run, which lets a test change the outcome while
  // the client keeps running.
  write_script(
      bin / "xdg-open",
      "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/xdg-open.args\"\n"
      "exit \"$(cat \"$(dirname \"$0\")/xdg-open.status\")\"\n");
  write_script(
      bin / "zenity",
      "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/zenity.args\"\n"
      "cat \"$(dirname \"$0\")/zenity.answer\"\n"
      "exit \"$(cat \"$(dirname \"$0\")/zenity.status\")\"\n");
}

// The file is closed on return, so the next helper run reads the whole new text.
void set_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// A route call ends in one of three ways: the path is refused, the opener succeeds, or the
// opener's own exit status is reported as a 500.
TEST(DesktopRoutes, OpenFolderRunsTheOpenerWithoutAShell) {
  Sandbox sandbox;
  const fs::path bin = sandbox.root() / "bin";
  make_fake_helpers(bin);
  // Placed in front so that the fake is found first; the rest of PATH stays because the scripts
  // need cat and dirname. It has to be set before the client starts, as a running process keeps
  // its environment.
  sandbox.set_env("PATH", bin.string() + ":" + std::getenv("PATH"));
  ApiInstance api(sandbox);
  ASSERT_TRUE(api.start());

  // A shell would split this name at the spaces and the semicolon and run the touch, leaving a
  // file called pwned.
  const fs::path folder = sandbox.root() / "a folder; $(touch pwned)";
  fs::create_directories(folder);
  std::ofstream(sandbox.root() / "plain.txt") << "x";
  set_text(bin / "xdg-open.status", "0");
  const struct {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"relative/dir", 400, R"({"error":"path must be absolute; got: relative/dir"})"},
      {"", 400, R"({"error":"path must be absolute; got: "})"},
      {"/no/such/dir", 404,
       R"({"error":"cannot access path '/no/such/dir': No such file or directory"})"},
      {(sandbox.root() / "plain.txt").string(), 400,
       Json{{"error", "path is not a directory: " + (sandbox.root() / "plain.txt").string()}}
           .dump()},
      {folder.string(), 200, Json{{"message", "opened " + folder.string()}}.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = api.post("/api/v1/open-folder", {{"path", c.path}});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  // A single line means a single argument: the name reached the opener in one piece.
  EXPECT_EQ(read_file(bin / "xdg-open.args"), folder.string() + "\n");
  EXPECT_FALSE(fs::exists(sandbox.root() / "pwned"));

  set_text(bin / "xdg-open.status", "4");
  auto failed = api.post("/api/v1/open-folder", {{"path", folder.string()}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"failed to open folder: xdg-open exited with status 4"})");
}

// A private session bus for one test, ended with it.
class PrivateBus {
 public:
  // With --nofork the daemon stays the direct child, so ending that child ends the bus. It prints
  // its address to standard output, which is redirected to the file that address() reads.
  explicit PrivateBus(const Sandbox& sandbox)
      : daemon_(sandbox, {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
                sandbox.root() / "logs" / "bus.out", sandbox.root() / "logs" / "bus.err"),
        out_(sandbox.root() / "logs" / "bus.out") {}
  // Waits for the newline so that a half-written address is never returned; gives nullopt when
  // none appears by the deadline.
  std::optional<std::string> address() {
    std::string text;
    if (!wait_until(
            [&] {
              text = read_file(out_);
              return text.find('\n') != std::string::npos;
            },
            kDeadline))
      return std::nullopt;
    return text.substr(0, text.find('\n'));
  }

 private:
  ChildProcess daemon_;
  fs::path out_;
};

class Portal {
 public:
  Portal(const Sandbox& sandbox, const std::string& mode, const std::string& chosen, int n)
      : out_(sandbox.root() / "logs" / ("portal-" + std::to_string(n) + ".out")),
        process_(
            sandbox,
            {"/usr/bin/python3",
             (zelkon::test_support::source_dir() / "tests" / "e2e" / "stand_in_portal.py").string(),
             mode, chosen},
            out_, out_.string() + ".err") {}
  bool ready() {
    // Asking for a dialog before this line appears could miss the portal and fall through to
    // zenity.
    return wait_until([&] { return read_file(out_).starts_with("ready\n"); }, kDeadline);
  }
  // Skips the 6 characters of "ready\n". Call it only after ready() has returned true, since
  // substr throws on a shorter text.
  std::string calls() const { return read_file(out_).substr(6); }
  std::string errors() const { return read_file(out_.string() + ".err"); }

 private:
  // Has to stay declared before process_, whose initialiser uses this path.
  fs::path out_;
  ChildProcess process_;
};

// One client serves both halves: first with a portal on the bus, then, once the last portal object
// is gone, with zenity as the fallback.
TEST(DesktopRoutes, PickDirectoryThroughThePortalAndZenity) {
  Sandbox sandbox;
  const fs::path bin = sandbox.root() / "bin";
  make_fake_helpers(bin);
  sandbox.set_env("PATH", bin.string() + ":" + std::getenv("PATH"));
  PrivateBus bus(sandbox);
  auto address = bus.address();
  ASSERT_TRUE(address.has_value());
  // The address is known only once the bus runs, and the client has to get it before it starts.
  sandbox.set_env("DBUS_SESSION_BUS_ADDRESS", *address);
  ApiInstance api(sandbox);
  ASSERT_TRUE(api.start());

  // The spaces and the accented letter have to survive the way through the portal and the JSON
  // answer.
  const std::string chosen = (sandbox.root() / "chosen dir é").string();
  const struct {
    std::string mode;
    Json path;
  } portal_cases[] = {{"choice", chosen}, {"cancel", nullptr}, {"nothing", nullptr}};
  int n = 0;
  for (const auto& c : portal_cases) {
    SCOPED_TRACE(c.mode);
    // Lives for one round only, so each mode gets a new process and its own numbered output file.
    Portal portal(sandbox, c.mode, chosen, ++n);
    ASSERT_TRUE(portal.ready()) << portal.errors();
    auto answer = api.post("/api/v1/pick-directory");
    // Closing the dialog without a choice is no error: the answer stays 200 and the path is null.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json(), (Json{{"path", c.path}})) << answer.body << api.client().log();
    EXPECT_EQ(portal.calls(), "{\"title\": \"Select Directory\", \"directory\": true}\n");
  }

  // No portal on the bus: zenity is asked; it cannot show a dialog (status 5) or is cancelled.
  // The route under the system prefix is the same dialog.
  const struct {
    std::string answer, status;
    Json path;
    // Rows that name no route use this one; only the second row overrides it.
    std::string route = "/api/v1/pick-directory";
  } zenity_cases[] = {{"/picked/by zenity\n", "0", "/picked/by zenity"},
                      {"/picked/again\n", "0", "/picked/again", "/api/v1/system/pick-directory"},
                      {"", "1", nullptr},
                      {"", "5", nullptr}};
  for (const auto& c : zenity_cases) {
    SCOPED_TRACE(c.status + " " + c.route);
    // The newline that ends the helper's output must not become part of the path.
    set_text(bin / "zenity.answer", c.answer);
    set_text(bin / "zenity.status", c.status);
    auto answer = api.post(c.route);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json(), (Json{{"path", c.path}})) << answer.body;
    EXPECT_EQ(read_file(bin / "zenity.args"),
              "--file-selection\n--directory\n--title\nSelect Directory\n");
  }
}

// Ending the fake zenity's shell alone would leave its sleep running, so the test follows the
// sleep and not the shell.
TEST(DesktopRoutes, ADialogLeftOpenDoesNotHoldTheClientsEnd) {
  Sandbox sandbox;
  const fs::path bin = sandbox.root() / "bin";
  fs::create_directories(bin);
  // A zenity whose user never answers; its child records its id so that the test can tell it
  // was ended with the client.
  write_script(bin / "zenity",
               "#!/bin/sh\nsleep 600 &\necho $! > \"$(dirname \"$0\")/sleeper.pid\"\nwait\n");
  sandbox.set_env("PATH", bin.string() + ":" + std::getenv("PATH"));
  // No socket exists at this path, so the portal cannot be reached and the request goes to zenity.
  sandbox.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (sandbox.root() / "no-bus").string());
  sandbox.set_env("ZELKON_API_LIMITS", "drain_ms=500");
  ApiInstance api(sandbox);
  ASSERT_TRUE(api.start());

  // The request blocks while the dialog is open, so it runs on another thread. If an assertion
  // returns early, the future's destructor still waits for that thread.
  auto asked = std::async(std::launch::async, [&] { return api.post("/api/v1/pick-directory"); });
  // The trailing newline shows that the id is complete and that the dialog is open before the
  // signal is sent.
  ASSERT_TRUE(
      wait_until([&] { return read_file(bin / "sleeper.pid").ends_with('\n'); }, kDeadline));
  const pid_t sleeper = std::stoi(read_file(bin / "sleeper.pid"));
  api.client().process().signal(SIGTERM);
  // Well inside the default one-hour wait for the user: the drain bound and a little more.
  auto status = api.client().process().wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << api.client().log();
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  // Gone, or a zombie nobody has reaped yet.
  const auto gone = [&] {
    // The state letter follows the command name in brackets, as in "123 (sleep) Z". Searching from
    // the end is right even if the name itself contains a bracket.
    const std::string stat = read_file("/proc/" + std::to_string(sleeper) + "/stat");
    const auto state = stat.rfind(") ");
    return stat.empty() || (state != std::string::npos && stat[state + 2] == 'Z');
  };
  EXPECT_TRUE(wait_until(gone, std::chrono::seconds(5))) << "the dialog's helper outlived it";
  // Keeps a failed run from leaving a ten-minute sleep behind.
  if (!gone()) ::kill(sleeper, SIGKILL);
  // Waits without get(), so an exception from a request cut off by the shutdown is not rethrown
  // here.
  asked.wait();
}

}  // namespace
}  // namespace zelkon::e2e

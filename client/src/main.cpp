// Entry of the zelkon-client executable: the client service (headless or desktop), or a
// command-line client of a running instance.
#include <csignal>
#include <exception>
#include <iostream>
#include <sstream>
#include <streambuf>

#include "app/service.h"
#include "cli/command_line.h"
#include "desktop/desktop_run.h"
#include "desktop/gtk_shell.h"

namespace {

void on_broken_pipe(int) {}

// A reader that goes away (`| head -1`, a killed `tee`, a closed log pipe) must not end the
// client mid-pass: a write to it then fails with EPIPE, and a log line that cannot be written is
// dropped. A handler that does nothing rather than SIG_IGN, because an ignored signal stays
// ignored across exec, and the programs the client starts (xdg-open, zenity) expect the default.
void survive_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = on_broken_pipe;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

// Writes to standard error and keeps a copy: what a desktop start that failed says there is
// shown in a dialog too.
class KeptErrors : public std::streambuf {
 public:
  std::string text() const { return kept_.str(); }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    kept_.put(static_cast<char>(c));
    return std::cerr.rdbuf()->sputc(static_cast<char>(c));
  }
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    kept_.write(data, count);
    return std::cerr.rdbuf()->sputn(data, count);
  }
  int sync() override { return std::cerr.rdbuf()->pubsync(); }

 private:
  std::ostringstream kept_;
};

}  // namespace

int main(int argc, char** argv) {
  survive_broken_pipes();
  try {
    auto cli = zelkon::cli::parse_command_line(argc, argv);
    if (!cli) return cli.error();
    if (zelkon::cli::is_client_command(*cli)) return zelkon::cli::run_client_command(*cli);
    const zelkon::cli::Start start = *zelkon::cli::start_options(*cli);
    zelkon::app::ServiceOptions options;
    if (!start.headless) {
      // Before the lock: a start that cannot show a window must not take over a running one.
      if (auto display = zelkon::desktop::open_display(); !display) {
        std::cerr << "Error: " << display.error() << std::endl;
        return 1;
      }
      options.run_desktop = zelkon::desktop::run_desktop;
      // Started from a menu or at login, nobody reads standard error: a failed start says so in
      // a dialog as well.
      KeptErrors kept;
      std::ostream err(&kept);
      const int status = zelkon::app::run_service(start, err, options);
      if (status != 0) zelkon::desktop::show_start_failure(kept.text());
      return status;
    }
    return zelkon::app::run_service(start, std::cerr, options);
  } catch (const std::exception& error) {
    // Library failures are values everywhere below; this catches only what escaped them.
    std::cerr << "Error: " << error.what() << std::endl;
    return 1;
  }
}

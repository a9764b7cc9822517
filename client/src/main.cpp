// Entry of the zelkon-client executable: the client service (headless or desktop), or a
// command-line client of a running instance.
#include <exception>
#include <iostream>

#include "app/service.h"
#include "cli/command_line.h"
#include "desktop/desktop_run.h"
#include "desktop/gtk_shell.h"

int main(int argc, char** argv) {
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
    }
    return zelkon::app::run_service(start, std::cerr, options);
  } catch (const std::exception& error) {
    // Library failures are values everywhere below; this catches only what escaped them.
    std::cerr << "Error: " << error.what() << std::endl;
    return 1;
  }
}

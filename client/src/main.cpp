// Entry of the zelkon-client executable: the client service, or a command-line client of a
// running instance.
#include <exception>
#include <iostream>

#include "app/service.h"
#include "cli/command_line.h"

int main(int argc, char** argv) {
  try {
    auto cli = zelkon::cli::parse_command_line(argc, argv);
    if (!cli) return cli.error();
    if (zelkon::cli::is_client_command(*cli)) return zelkon::cli::run_client_command(*cli);
    return zelkon::app::run_service(*zelkon::cli::start_options(*cli), std::cerr);
  } catch (const std::exception& error) {
    // Library failures are values everywhere below; this catches only what escaped them.
    std::cerr << "Error: " << error.what() << std::endl;
    return 1;
  }
}

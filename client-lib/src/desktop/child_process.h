// Runs a desktop helper program: an argument vector (never a shell), standard output
// captured, the child always reaped.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <vector>

namespace zelkon::desktop {

struct ChildResult {
  int exit_code = 0;   // the exit status; 128 + signal number when a signal ended it
  std::string output;  // everything it wrote to standard output
};

// Starts argv[0] (searched on PATH) with standard input from /dev/null and standard error
// inherited, and waits for it to end. The error text says why it could not be started. A stop
// request ends the child and everything it started (its own process group) with SIGTERM.
std::expected<ChildResult, std::string> run_child(const std::vector<std::string>& argv,
                                                  std::stop_token stop = {});

}  // namespace zelkon::desktop

// Starting a helper program (xdg-open) from the desktop process and reaping it.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace zelkon::desktop {

// Starts argv[0], looked up on PATH, with `argv` and this process's environment less the
// variables named in `withheld`, no shell in between. The child keeps standard input, output and
// error and nothing else: the instance lock, the listening socket and every other descriptor stay
// behind even if one was opened without close-on-exec. It is not waited for; a detached thread
// reaps it when it ends. The system's error text when it cannot be started.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& withheld = {});

}  // namespace zelkon::desktop

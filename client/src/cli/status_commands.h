// The `status` and `stop` commands: the running instance's status report, and the request
// that shuts it down.
#pragma once

#include <expected>
#include <iosfwd>
#include <string_view>

#include "cli/api_requests.h"

namespace zelkon::cli {

// GET /api/v1/status and print it; a failed request is returned for the caller to report.
std::expected<void, CommandError> run_cli_status(std::string_view host, bool json,
                                                 std::ostream& out);

// The five labelled lines of a status answer, or the answer itself as JSON.
void print_status(bool json, const JsonValue& answer, std::ostream& out);

// POST /api/v1/shutdown. It reports its own failure ("Failed to stop instance: ...", the
// message without its causes) and returns the exit status; it does not wait for the instance
// to end.
int run_cli_stop(std::string_view host, std::ostream& out, std::ostream& err);

}  // namespace zelkon::cli

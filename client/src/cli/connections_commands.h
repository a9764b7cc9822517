// The `connections` commands: list, add, remove and test the remote connections of the
// running instance.
#pragma once

#include <expected>
#include <iosfwd>
#include <string_view>

#include "cli/api_requests.h"
#include "cli/command_line.h"

namespace zelkon::cli {

std::expected<void, CommandError> run_cli_connections(std::string_view host, bool json,
                                                      const ConnectionsCommand& command,
                                                      std::ostream& out);

// The body of POST /api/v1/connections for `add`.
JsonValue connection_add_body(const ConnectionsCommand::Add& add);

void print_connection_table(bool json, const JsonValue& answer, std::ostream& out);
void print_created_connection(bool json, const JsonValue& answer, std::ostream& out);
void print_connection_test(bool json, const JsonValue& answer, std::ostream& out);

}  // namespace zelkon::cli

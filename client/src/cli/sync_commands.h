// The `sync` commands: list, show, add, remove, trigger, pause and resume the sync
// relationships of the running instance.
#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include "cli/api_requests.h"
#include "cli/command_line.h"

namespace zelkon::cli {

std::expected<void, CommandError> run_cli_sync(std::string_view host, bool json,
                                               const SyncCommand& command, std::ostream& out);

// GET /api/v1/sync and print the table.
std::expected<void, CommandError> cli_sync_list(std::string_view host, bool json,
                                                std::ostream& out);

// The direction name the instance takes for a typed one ("bi" -> "bidirectional", "pull-only"
// and "pull" -> "pull_only", ...), or the error for a text that is none of them.
std::expected<std::string, CommandError> direction_to_send(std::string_view typed);

// Percent-encodes every byte but A-Z, a-z, 0-9, "-", "_" and "~", so that the text stays one
// path segment whatever it holds ("/", ".", "..", "%", "?").
std::string encode_path_segment(std::string_view text);

// The body of POST /api/v1/sync for `add`, or the direction error.
std::expected<JsonValue, CommandError> sync_add_body(const SyncCommand::Add& add);

// The relationships of GET /api/v1/sync; with the runner's rows (`statuses`, null when
// unknown), a relationship that Pause All stopped shows "paused" as its ENABLED value.
void print_relationship_table(bool json, const JsonValue& answer, std::ostream& out,
                              const JsonValue& statuses = JsonValue());
// The runner's rows of GET /api/v1/sync/runner/status: each loop's state, last pass and last
// error.
void print_loop_table(bool json, const JsonValue& statuses, std::ostream& out);
void print_created_relationship(bool json, const JsonValue& answer, std::ostream& out);
// One relationship; with its runner row (`status`, null when unknown) also its loop's state,
// last pass and last error.
void print_relationship(bool json, const JsonValue& answer, std::ostream& out,
                        const JsonValue& status = JsonValue());
void print_sync_result(bool json, const JsonValue& answer, std::ostream& out);

}  // namespace zelkon::cli

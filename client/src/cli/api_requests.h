// Requests of the command-line client to the local API of a running instance, the error that
// ends a command, and the rules by which answers are printed and read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/record.h"

namespace zelkon::cli {

using model::JsonValue;

// The error that ends a command: a message and, for failures of the HTTP client, the chain of
// underlying causes. Errors made by the command itself carry no causes.
struct CommandError {
  std::string message;
  std::vector<std::string> causes;
};

// How long a command waits for the instance's whole answer: an instance that is stopped
// (SIGSTOP) or hung still accepts connections, so without a limit a command would wait for
// ever. 30 s, or ZELKON_CLI_DEADLINE_MS when set to a positive number (tests shorten it).
inline constexpr std::chrono::milliseconds kDefaultRequestDeadline{30'000};
std::chrono::milliseconds request_deadline();

// A manual pass answers only once the pass has run, which may take hours on a big folder: its
// request waits this long instead.
inline constexpr std::chrono::milliseconds kPassDeadline{std::chrono::hours(24)};

// Each request uses a new connection with `deadline` (request_deadline() when absent) from the
// start of connecting to the last byte of the answer, carries no credentials, and goes to the
// plain concatenation of host and path (nothing is added, removed or escaped). A loopback host
// is reached by the command line's own client (loopback_http.h), any other through the general
// HTTP client. A request past its deadline fails with a message that names the instance, the
// request and the wait.
std::expected<JsonValue, CommandError> api_get(std::string_view host, std::string_view path);
std::expected<JsonValue, CommandError> api_post(
    std::string_view host, std::string_view path, const JsonValue& body,
    std::optional<std::chrono::milliseconds> deadline = std::nullopt);
std::expected<void, CommandError> api_delete(std::string_view host, std::string_view path);

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(std::uint16_t status);

// "Error: <message>", then for causes a blank line, "Caused by:" and one line per cause
// (indented by four spaces, or numbered from 0 in five columns when there are two or more).
void report_command_error(const CommandError& error, std::ostream& err);

// The JSON output rule: the answer indented by two spaces, members sorted by name, one newline.
void print_json(const JsonValue& answer, std::ostream& out);

// Text from an answer made safe for a terminal: control characters (C0, DEL and C1) are
// written as escapes ("\n", "\t", "\x1b", "\u009b") so that a name holding a newline or an
// escape sequence can neither forge output lines nor drive the terminal. Bytes that are not
// valid UTF-8 are kept as they are.
std::string printable(std::string_view text);

// Members of an answer for text output, as printable text. On a value that is not an object, and
// for a name the object lacks, the member is absent and the default applies.
std::string text_member(const JsonValue& answer, std::string_view name, std::string_view fallback);
// A JSON number written as a non-negative integer; anything else (a sign, a fraction, an
// exponent, a text) counts 0.
std::uint64_t count_member(const JsonValue& answer, std::string_view name);
bool flag_member(const JsonValue& answer, std::string_view name);
const JsonValue::array_t& list_member(const JsonValue& answer, std::string_view name);

// The text left-aligned in a column of `width` characters (code points): padded with spaces on
// the right, never cut.
std::string column(std::string_view text, std::size_t width);

}  // namespace zelkon::cli

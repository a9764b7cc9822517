// Requests of the command-line client to the local API of a running instance, the error that
// ends a command, and the rules by which answers are printed and read.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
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

// Each request uses a new connection without any time-out (beyond libcurl's default limit on
// connecting), carries no credentials, and goes to the plain concatenation of host and path
// (nothing is added, removed or escaped). A loopback host is reached by the command line's own
// client (loopback_http.h), any other through the general HTTP client.
std::expected<JsonValue, CommandError> api_get(std::string_view host, std::string_view path);
std::expected<JsonValue, CommandError> api_post(std::string_view host, std::string_view path,
                                                const JsonValue& body);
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

// The secret that callers from other machines must give when the local API listens on an
// address that is not loopback: made at each start, kept beside the state file for the user,
// and printed in the start-up line as part of the interface's address.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelkon::app {

// 32 random bytes from the operating system's generator, as 64 lower-case hex digits.
std::string make_network_token();

// Where the token of the client serving `db_file` is kept: "<db_file>.api-token". Beside the
// state file, so that two clients with two databases in one folder keep their own.
std::filesystem::path network_token_path(const std::filesystem::path& db_file);

// Writes the token to `path` with mode 0600, replacing the token of an earlier start. The
// error is the operating system's text.
std::expected<void, std::string> keep_network_token(const std::filesystem::path& path,
                                                    std::string_view token);

// The interface's address with the token, as the start-up line prints it:
// "http://192.0.2.7:9400/?token=<token>".
std::string address_with_token(std::string_view bound_address, std::string_view token);

}  // namespace zelkon::app

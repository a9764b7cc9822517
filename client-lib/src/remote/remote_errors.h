// Remote paths in URLs, and remote failures turned into the local API's upstream errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/api_error.h"
#include "remote/http_client.h"

namespace zelkon::remote {

// Percent-encodes every byte but A-Z, a-z, 0-9, "-", ".", "/", "_" and "~" as "%XX" (upper-case
// hexadecimal digits); "/" stays so that a path keeps its segments.
std::string encode_remote_path(std::string_view path);

// A remote answer that is not a success: 400-499 gives UpstreamRejected "engine refused
// {label}: {body}", anything else UpstreamServer "engine failed for {label}: {body}", with the
// body cut to its first 200 characters.
ApiError upstream_status_error(std::uint16_t status, std::string_view body, std::string_view label);

// A request that got no answer: a connection failure or a time-out gives UpstreamUnreachable
// "couldn't reach engine for ...", a failure while sending UpstreamProtocol "malformed request
// to engine for ...", anything else UpstreamUnreachable "transport error talking to engine
// for ...".
ApiError upstream_transport_error(const HttpError& error, std::string_view label);

// The text as UTF-8 with invalid sequences replaced by U+FFFD, cut to its first
// `max_chars` characters (not bytes).
std::string first_chars(std::string_view text, std::size_t max_chars);

}  // namespace zelkon::remote

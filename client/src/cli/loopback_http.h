// The command line's own HTTP/1.1 client for a running instance on this machine: one request
// over a plain socket to a loopback address, so that a command never loads libcurl and the
// libraries it brings, which cost a command more than the rest of its run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/http_client.h"

namespace zelkon::cli {

// Where a URL sends a request, worked out as libcurl does for the URLs this client takes.
struct LoopbackUrl {
  std::vector<std::string> addresses;  // numeric, tried in order ("localhost" has two)
  std::uint16_t port = 80;
  std::string host_header;  // the host as typed, with the port unless it is 80
  std::string target;       // path and query for the request line

  bool operator==(const LoopbackUrl&) const = default;
};

// The URL as this client sends it: http (the scheme may be left out, as libcurl guesses it),
// a host that is localhost, a name under .localhost or a loopback address literal, and an
// optional port. The target drops the fragment and the "." and ".." segments of the path and
// percent-encodes bytes above 0x7F, as libcurl does. None for any other URL (another host, https,
// a user name, a space or control character, a port out of range): those go to the general
// client, which serves or refuses them with its own errors.
std::optional<LoopbackUrl> parse_loopback_url(std::string_view url);

// libcurl's own default connection limit, so that a command waits for a connection as long as
// it did through libcurl when the request sets none.
inline constexpr std::chrono::milliseconds kDefaultConnectLimit{300'000};

// Sends the request to `where` and reads the whole answer, framed by Content-Length, chunked
// transfer coding or the end of the connection. The request's method, headers, body,
// max_body_bytes, timeout (from the start of connecting to the last byte of the answer) and
// connect_timeout are honoured; its streaming, cancellation and redirect fields are not, as
// the command line uses none of them (a redirect is returned as the answer it is). The request
// carries Host, "Accept: */*", the request's headers and, when it has a body or is a POST, PUT
// or PATCH, Content-Length. Errors are those of remote::HttpClient, with its message form
// "<METHOD> <url>: <cause>".
std::expected<remote::HttpResponse, remote::HttpError> perform_loopback(
    const LoopbackUrl& where, const remote::HttpRequest& request);

}  // namespace zelkon::cli

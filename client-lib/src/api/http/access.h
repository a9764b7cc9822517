// Who may call the local API: the Host and Origin checks against DNS rebinding and
// cross-site requests, and the owner of a loopback caller's socket.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelkon::api {

// What the checks know of the server they guard.
struct AccessPolicy {
  bool loopback_bind = true;  // the listener is bound to a loopback address
  std::uint16_t port = 0;     // the bound port (never 0 once bound)
  // A non-loopback bind's own address as it appears in a URL ("192.0.2.7", "[2001:db8::1]");
  // requests from pages served at that address are the client's own too. Empty otherwise.
  std::string bind_host;
};

// True for "localhost" (any case) and for literal loopback addresses (127.0.0.0/8, "[::1]"),
// with or without ":port".
bool is_loopback_host(std::string_view host_header);

// True for GET, HEAD and OPTIONS, which change nothing.
bool is_safe_method(std::string_view method);

// The short plain text of the 403 answer when the request must be refused, else nothing.
// With a loopback bind the Host must name a loopback address or localhost (a request
// without Host is refused too); a state-changing request with an Origin must come from the
// client's own origin: http://127.0.0.1:<port>, http://localhost:<port>, http://[::1]:<port>
// (and http://<bind_host>:<port> for a non-loopback bind).
std::optional<std::string> refusal_reason(const AccessPolicy& policy, std::string_view method,
                                          std::optional<std::string_view> host,
                                          std::optional<std::string_view> origin);

// How a request from a peer that is not loopback shows that its sender was given the address
// printed at start: the secret made then, as "Authorization: Bearer <token>", as the query
// parameter "token" (the printed address carries it), or as the cookie that an answer to such
// a query sets. Loopback peers never need it.
enum class TokenProof {
  kNone,    // no valid token: the request is refused with 401
  kHeader,  // a valid token in the Authorization header or the cookie
  kQuery,   // a valid token in the query: the answer sets the cookie for the page's later requests
};

// The proof this request carries of `token`. An empty `token` is never matched, so a server
// without one refuses every peer that is not loopback. Compared in constant time.
TokenProof token_proof(std::string_view token, std::uint16_t port,
                       std::optional<std::string_view> authorization,
                       std::optional<std::string_view> cookie, std::string_view query);

// The cookie named for the server's port (two clients on one host keep their own):
// "zelkon_token_9400".
std::string token_cookie_name(std::uint16_t port);

// The Set-Cookie value that keeps the token for later requests of the page: not readable
// by scripts, and not sent with requests that other sites start.
std::string token_cookie(std::string_view token, std::uint16_t port);

// The 401 text for a peer that is not loopback and carries no valid token.
inline constexpr std::string_view kTokenRefusal =
    "Unauthorized: a caller from another machine must give the token printed at start";

// The 403 text for a caller whose socket belongs to another user.
inline constexpr std::string_view kOtherUserRefusal = "Forbidden: the caller is another user";

// True when the peer address text is a loopback address ("127.0.0.1", "::1",
// "::ffff:127.0.0.1").
bool is_loopback_address(std::string_view address);

// The user id that owns the TCP socket whose local end is `peer` and whose remote end is
// `local` (the other end of one of our accepted connections), asked of the kernel through
// socket diagnostics. Only sockets of this network namespace can be found.
std::expected<std::uint32_t, std::string> tcp_peer_owner_uid(std::string_view peer_address,
                                                             std::uint16_t peer_port,
                                                             std::string_view local_address,
                                                             std::uint16_t local_port);

// The same for a connected TCP socket descriptor: the owner of the socket at its other end.
std::expected<std::uint32_t, std::string> tcp_peer_owner_uid(int connected_fd);

}  // namespace zelkon::api

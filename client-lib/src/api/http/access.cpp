// Host and Origin checks of the local API.
#include "api/http/access.h"
#include "api/http/ascii_case.h"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace zelkon::api {
namespace {

// Only the form counts: one to five decimal digits. An empty text is no port, so "localhost:" is
// malformed rather than a host without a port.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port" into the host (brackets kept) and
// whether the rest is a well-formed port; nothing when the text is not of these forms.
std::optional<std::string_view> host_part(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Brackets are handled first because an IPv6 literal has colons of its own: cutting "[::1]:9400"
  // at its first colon would split the address.
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return std::nullopt;
    return text.substr(0, close + 1);
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return text;
  // An unbracketed "::1" ends here: after its first colon comes ":1", which is not a port.
  if (!is_port(text.substr(colon + 1))) return std::nullopt;
  return text.substr(0, colon);
}

// Equal texts, in a time that depends on their lengths only.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the whole length with no early exit, so the time taken does not
  // show where the first wrong byte is.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The value of `name` in a list of `separator`-separated "name=value" items (blanks around
// items are skipped), or nothing.
std::optional<std::string_view> item_value(std::string_view list, char separator,
                                           std::string_view name) {
  while (!list.empty()) {
    auto end = list.find(separator);
    std::string_view item = list.substr(0, end);
    // The list moves on before the item is examined; after the last item it becomes empty, which
    // ends the loop.
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    // The "=" must follow the name directly, so "zelkon_token_94000=x" does not answer for
    // "zelkon_token_9400". The size test keeps that index in range.
    if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=')
      return item.substr(name.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string token_cookie_name(std::uint16_t port) { return fmt::format("zelkon_token_{}", port); }

std::string token_cookie(std::string_view token, std::uint16_t port) {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", token_cookie_name(port), token);
}

TokenProof token_proof(std::string_view token, std::uint16_t port,
                       std::optional<std::string_view> authorization,
                       std::optional<std::string_view> cookie, std::string_view query) {
  // Without this, the empty value in "token=" would equal an empty token and pass as proof.
  if (token.empty()) return TokenProof::kNone;
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme compares without case, the token exactly. A header that fails does not end the
  // search: the cookie and the query are still tried.
  if (authorization && authorization->size() > kBearer.size() &&
      ascii_iequals(authorization->substr(0, kBearer.size()), kBearer) &&
      same_secret(authorization->substr(kBearer.size()), token))
    return TokenProof::kHeader;
  if (cookie) {
    // The result points into the cookie text, not into the temporary name, so it stays valid after
    // this statement.
    auto kept = item_value(*cookie, ';', token_cookie_name(port));
    if (kept && same_secret(*kept, token)) return TokenProof::kHeader;
  }
  // The query comes last, so a request that also has a valid header or cookie gives kHeader, not
  // kQuery.
  auto given = item_value(query, '&', "token");
  if (given && same_secret(*given, token)) return TokenProof::kQuery;
  return TokenProof::kNone;
}

bool is_loopback_address(std::string_view address) {
  // inet_pton needs a terminating null, which a string_view does not promise.
  std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // A mapped address keeps its IPv4 octets in bytes 12 to 15, so byte 12 is the "127".
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool is_loopback_host(std::string_view host_header) {
  auto host = host_part(host_header);
  if (!host) return false;
  // No names are resolved here, so "localhost" has to be matched as text.
  if (ascii_iequals(*host, "localhost")) return true;
  if (host->size() >= 2 && host->front() == '[')
    return is_loopback_address(host->substr(1, host->size() - 2));
  // A bare IPv6 text is not a valid Host; only dotted IPv4 is taken without brackets.
  if (host->find(':') != std::string_view::npos) return false;
  return is_loopback_address(*host);
}

bool is_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

std::optional<std::string> refusal_reason(const AccessPolicy& policy, std::string_view method,
                                          std::optional<std::string_view> host,
                                          std::optional<std::string_view> origin) {
  if (policy.loopback_bind && (!host || !is_loopback_host(*host)))
    return std::string("Forbidden: the Host header does not name this machine");
  // A missing Origin passes, but one that is present and empty, or "null", must match and is
  // refused.
  if (origin && !is_safe_method(method)) {
    std::string port = fmt::format(":{}", policy.port);
    bool own = false;
    for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"})
      own = own || ascii_iequals(*origin, fmt::format("http://{}{}", name, port));
    if (!policy.bind_host.empty())
      own = own || ascii_iequals(*origin, fmt::format("http://{}{}", policy.bind_host, port));
    if (!own) return std::string("Forbidden: cross-site request");
  }
  return std::nullopt;
}

}  // namespace zelkon::api

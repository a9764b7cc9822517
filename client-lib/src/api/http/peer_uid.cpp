// The owner of a loopback caller's socket, asked of the kernel through socket diagnostics.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "api/http/access.h"
#include "support/unique_fd.h"

namespace zelkon::api {
namespace {

// The error number is a parameter because the kernel's lookup errors arrive inside a netlink
// message, not in errno; both kinds get their text here.
std::string errno_text(std::string_view what, int err) {
  return fmt::format("{}: {}", what, std::strerror(err));
}

// For IPv4 the address sits in words[0] and the other three stay zero; IPv6 fills all four.
struct Address {
  int family = AF_UNSPEC;
  std::array<std::uint32_t, 4> words{};  // network byte order, as inet_diag_sockid wants it
};

// Reads an address text; an IPv4-mapped IPv6 address becomes the IPv4 address, because
// the socket at the other end of such a connection is an IPv4 socket.
std::optional<Address> parse_address(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string s(text);
  Address out;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out.family = AF_INET;
    out.words[0] = v4.s_addr;
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    out.family = AF_INET;
    std::memcpy(&out.words[0], &v6.s6_addr[12], 4);
    return out;
  }
  out.family = AF_INET6;
  std::memcpy(out.words.data(), v6.s6_addr, 16);
  return out;
}

// Gives the numeric address and the port in host byte order, the form tcp_peer_owner_uid takes. A
// family other than IPv4 or IPv6, such as a Unix socket, gives nullopt.
std::optional<std::pair<std::string, std::uint16_t>> endpoint_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    if (!inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf)) return std::nullopt;
    return std::pair{std::string(buf), ntohs(sin.sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (!inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf)) return std::nullopt;
    return std::pair{std::string(buf), ntohs(sin6.sin6_port)};
  }
  return std::nullopt;
}

}  // namespace

// Sends the kernel one lookup for the TCP socket at the peer's end of the connection and returns
// the uid from the answer. Ports are in host byte order. Each failure comes back as a text, never
// as a uid.
std::expected<std::uint32_t, std::string> tcp_peer_owner_uid(std::string_view peer_address,
                                                             std::uint16_t peer_port,
                                                             std::string_view local_address,
                                                             std::uint16_t local_port) {
  auto peer = parse_address(peer_address);
  auto local = parse_address(local_address);
  if (!peer || !local) return std::unexpected(std::string("socket owner: not an IP address"));
  if (peer->family != local->family)
    return std::unexpected(std::string("socket owner: address families differ"));

  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::unexpected(errno_text("socket owner: netlink socket", errno));
  // The kernel answers at once; the limit only guards against a netlink that never does.
  timeval limit{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // Header and request lie back to back, so one send carries the whole netlink message and sizeof
  // message is its length.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up the one socket named by the id instead of listing
  // sockets.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  auto& req = message.request;
  req.sdiag_family = static_cast<std::uint8_t>(peer->family);
  req.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the request itself rules out no TCP state.
  req.idiag_states = ~0u;
  // The socket we look for has the peer's end as its source and ours as its destination.
  req.id.idiag_sport = htons(peer_port);
  // For a client on port 50000 connected to our port 8080, the source port is 50000 and the
  // destination port 8080; swapped, the lookup would name our own end.
  req.id.idiag_dport = htons(local_port);
  std::memcpy(req.id.idiag_src, peer->words.data(), sizeof req.id.idiag_src);
  std::memcpy(req.id.idiag_dst, local->words.data(), sizeof req.id.idiag_dst);
  // The no-cookie value in both halves tells the kernel to match by addresses and ports alone.
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // The port id nl_pid stays zero, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return std::unexpected(errno_text("socket owner: netlink request", errno));

  // The netlink headers are read in place, so the buffer needs their alignment.
  alignas(nlmsghdr) std::array<char, 8192> buffer{};
  ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
  // When the receive limit of 2 seconds runs out, recv fails and ends up here too.
  if (n < 0) return std::unexpected(errno_text("socket owner: netlink answer", errno));
  int len = static_cast<int>(n);
  // NLMSG_OK checks that a whole message remains, and NLMSG_NEXT lowers len as it steps forward.
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, len);
       h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // Error 0 is an acknowledgement and names no socket, so the search goes on.
      if (err->error == 0) continue;
      // Netlink carries errno values negated: -2 becomes 2, ENOENT.
      return std::unexpected(errno_text("socket owner: kernel lookup", -err->error));
    }
    // The length is checked before the cast, so a short message is passed over rather than read
    // beyond its end.
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* info = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      return info->idiag_uid;
    }
  }
  return std::unexpected(std::string("socket owner: no such socket"));
}

// Takes both ends from the connected socket itself and hands them to the overload above, the
// remote end as the peer.
std::expected<std::uint32_t, std::string> tcp_peer_owner_uid(int connected_fd) {
  sockaddr_storage peer{};
  sockaddr_storage local{};
  socklen_t peer_len = sizeof peer;
  socklen_t local_len = sizeof local;
  if (::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
    return std::unexpected(errno_text("socket owner: getpeername", errno));
  if (::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
    return std::unexpected(errno_text("socket owner: getsockname", errno));
  auto p = endpoint_text(peer);
  auto l = endpoint_text(local);
  if (!p || !l) return std::unexpected(std::string("socket owner: not a TCP/IP socket"));
  return tcp_peer_owner_uid(p->first, p->second, l->first, l->second);
}

}  // namespace zelkon::api

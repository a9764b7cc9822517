// Host and Origin checks, and the kernel's answer on who owns a loopback caller's socket.
#include "api/http/access.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkon::api {
namespace {

// The false rows cover texts that merely begin with a loopback name or address, addresses of other
// machines, IPv6 without brackets, and malformed ports or endings. They guard against a check that
// matches by prefix.
TEST(AccessHost, LoopbackNamesOnly) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.0.0.1:9400", true},
      {"127.1.2.3:80", true},
      {"localhost", true},
      {"LocalHost:9400", true},
      {"[::1]", true},
      {"[::1]:9400", true},
      {"[::ffff:127.0.0.1]:1", true},
      {"evil.example", false},
      {"evil.example:9400", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"192.168.1.2:9400", false},
      {"0.0.0.0:9400", false},
      {"::1", false},
      {"[::2]:9400", false},
      {"localhost:abc", false},
      {"localhost:", false},
      {"[::1]x", false},
      {"", false},
  };
  // The host is printed on failure, since the rows share one line of code.
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(AccessPolicy, HostAndOriginRefusals) {
  // The port matters to the Origin rows: with 9400 here, an origin at port 9401 on the same
  // address is a foreign one.
  AccessPolicy loopback{.loopback_bind = true, .port = 9400, .bind_host = ""};
  struct Case {
    std::string method;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    bool refused;
  };
  // The first rows settle the Host check with no Origin present; the later ones keep a valid Host,
  // so their result depends on method and Origin alone. "null" is what browsers send for an opaque
  // origin, and it must not pass as a missing one.
  const std::vector<Case> cases = {
      {"GET", "127.0.0.1:9400", std::nullopt, false},
      {"GET", "evil.example:9400", std::nullopt, true},
      {"GET", std::nullopt, std::nullopt, true},
      // Reads may come from anywhere that passed the Host check: no state changes.
      {"GET", "localhost:9400", "http://evil.example", false},
      {"HEAD", "localhost:9400", "http://evil.example", false},
      {"OPTIONS", "localhost:9400", "http://evil.example", false},
      {"POST", "localhost:9400", std::nullopt, false},
      {"POST", "localhost:9400", "http://127.0.0.1:9400", false},
      {"POST", "localhost:9400", "http://localhost:9400", false},
      {"DELETE", "localhost:9400", "http://[::1]:9400", false},
      {"PATCH", "localhost:9400", "HTTP://LOCALHOST:9400", false},
      {"POST", "localhost:9400", "http://evil.example", true},
      {"POST", "localhost:9400", "http://127.0.0.1:9401", true},
      {"POST", "localhost:9400", "http://127.0.0.1", true},
      {"POST", "localhost:9400", "https://127.0.0.1:9400", true},
      {"PUT", "localhost:9400", "null", true},
      {"POST", "localhost:9400", "", true},
  };
  for (const auto& c : cases) {
    auto reason = refusal_reason(loopback, c.method, c.host, c.origin);
    EXPECT_EQ(reason.has_value(), c.refused)
        << c.method << " host=" << c.host.value_or("-") << " origin=" << c.origin.value_or("-");
    // The reason is the text of the answer, so its prefix is checked as well as its presence.
    if (reason) {
      EXPECT_TRUE(reason->starts_with("Forbidden: "));
    }
  }
}

TEST(AccessPolicy, NonLoopbackBindSkipsTheHostCheckButNotTheOrigin) {
  // The Host rule is off for this policy, and bind_host adds one more accepted origin to the three
  // loopback ones.
  AccessPolicy lan{.loopback_bind = false, .port = 9400, .bind_host = "192.0.2.7"};
  EXPECT_FALSE(refusal_reason(lan, "GET", "192.0.2.7:9400", std::nullopt));
  EXPECT_FALSE(refusal_reason(lan, "POST", "192.0.2.7:9400", "http://192.0.2.7:9400"));
  // Only the Origin differs from the accepted POST above, so the refusal can come from nothing
  // else.
  EXPECT_TRUE(refusal_reason(lan, "POST", "192.0.2.7:9400", "http://evil.example"));
}

// Callers from other machines prove they were given the printed address by its token, in a
// header, the cookie or the query; anything near it is no proof.
TEST(AccessToken, OnlyTheExactTokenIsProof) {
  // The near misses below change this token by one step each: the last letter in upper case, one
  // character fewer, one more, or a different last digit.
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::optional<std::string_view> authorization;
    std::optional<std::string_view> cookie;
    std::string_view query;
    TokenProof proof;
  };
  // The cookie rows also try the name of another port and a name with a letter in front; both hold
  // the right token and must still fail, because the name has to match whole.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "", TokenProof::kNone},
      {"Bearer 0123456789abcdef0123456789abcdef", std::nullopt, "", TokenProof::kHeader},
      {"bearer 0123456789abcdef0123456789abcdef", std::nullopt, "", TokenProof::kHeader},
      {"Bearer 0123456789abcdef0123456789abcdeF", std::nullopt, "", TokenProof::kNone},
      {"Bearer 0123456789abcdef0123456789abcde", std::nullopt, "", TokenProof::kNone},
      {"Bearer 0123456789abcdef0123456789abcdef0", std::nullopt, "", TokenProof::kNone},
      {"Basic 0123456789abcdef0123456789abcdef", std::nullopt, "", TokenProof::kNone},
      {"Bearer ", std::nullopt, "", TokenProof::kNone},
      {std::nullopt, "zelkon_token_9400=0123456789abcdef0123456789abcdef", "", TokenProof::kHeader},
      {std::nullopt, "a=b; zelkon_token_9400=0123456789abcdef0123456789abcdef; c=d", "",
       TokenProof::kHeader},
      {std::nullopt, "zelkon_token_9401=0123456789abcdef0123456789abcdef", "", TokenProof::kNone},
      {std::nullopt, "xzelkon_token_9400=0123456789abcdef0123456789abcdef", "", TokenProof::kNone},
      {std::nullopt, std::nullopt, "token=0123456789abcdef0123456789abcdef", TokenProof::kQuery},
      {std::nullopt, std::nullopt, "a=1&token=0123456789abcdef0123456789abcdef&b=2",
       TokenProof::kQuery},
      {std::nullopt, std::nullopt, "token=0123456789abcdef0123456789abcdee", TokenProof::kNone},
      {std::nullopt, std::nullopt, "xtoken=0123456789abcdef0123456789abcdef", TokenProof::kNone},
      {std::nullopt, std::nullopt, "token=", TokenProof::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token_proof(token, 9400, c.authorization, c.cookie, c.query), c.proof)
        << c.authorization.value_or("-") << " | " << c.cookie.value_or("-") << " | " << c.query;
  }
  // A server without a token accepts no caller from another machine, not even an empty proof.
  EXPECT_EQ(token_proof("", 9400, "Bearer ", "zelkon_token_9400=", "token="), TokenProof::kNone);
  // The cookie must carry the very name that token_proof looked up above, or a browser would send
  // back a cookie the server does not find.
  EXPECT_EQ(token_cookie(token, 9400),
            "zelkon_token_9400=0123456789abcdef0123456789abcdef; Path=/; HttpOnly; "
            "SameSite=Strict");
}

TEST(AccessAddress, LoopbackPeers) {
  EXPECT_TRUE(is_loopback_address("127.0.0.1"));
  EXPECT_TRUE(is_loopback_address("127.255.0.9"));
  EXPECT_TRUE(is_loopback_address("::1"));
  EXPECT_TRUE(is_loopback_address("::ffff:127.0.0.1"));
  // A mapped address counts by the IPv4 address inside it, so the mapped form alone is not enough.
  EXPECT_FALSE(is_loopback_address("::ffff:10.0.0.1"));
  EXPECT_FALSE(is_loopback_address("10.0.0.1"));
  // This function takes literal addresses only; the name is accepted one level up, in
  // is_loopback_host.
  EXPECT_FALSE(is_loopback_address("localhost"));
}

// A connected loopback pair made by this process: the accepted end and the client end.
struct LoopbackPair {
  // -1 means not opened. The destructor relies on it, and the tests read a negative accepted as a
  // failed setup.
  int listener = -1, client = -1, accepted = -1;
  explicit LoopbackPair(int family) {
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Large enough for either family, and zeroed so that the port is 0, which lets the kernel pick
    // a free one.
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(addr);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(addr);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      len = sizeof a;
    }
    // The constructor reports failure by returning early with accepted still at -1, as on a
    // machine without an IPv6 loopback.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0) return;
    ::listen(listener, 1);
    // Reads back the port the kernel chose; addr is then the target of the connect below.
    socklen_t got = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &got);
    client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the connection in the listen queue, so one thread can connect first and
    // accept afterwards without blocking itself.
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), got) != 0) return;
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~LoopbackPair() {
    // Runs after a partial setup too, so only descriptors that were opened are closed.
    for (int fd : {accepted, client, listener})
      if (fd >= 0) ::close(fd);
  }
};

TEST(PeerOwner, OwnLoopbackConnectionBelongsToThisUser) {
  // IPv4 goes first: a skip leaves the whole test, and by then the IPv4 pair has been checked.
  for (int family : {AF_INET, AF_INET6}) {
    LoopbackPair pair(family);
    // Only IPv6 may be absent; a failed IPv4 pair is an error at the next assertion.
    if (family == AF_INET6 && pair.accepted < 0) GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_GE(pair.accepted, 0);
    // Given the accepted end, the lookup must find the owner of the client end. This process made
    // both, so the expected user is its own.
    auto uid = tcp_peer_owner_uid(pair.accepted);
    ASSERT_TRUE(uid.has_value()) << uid.error();
    EXPECT_EQ(*uid, ::geteuid());
  }
}

TEST(PeerOwner, UnknownSocketIsAnErrorNotAUid) {
  // Port 1 on loopback has no socket of ours connected to it.
  auto uid = tcp_peer_owner_uid("127.0.0.1", 1, "127.0.0.1", 2);
  // An error is required here, because any number returned for an unknown socket could be taken
  // for a real user id.
  EXPECT_FALSE(uid.has_value());
  EXPECT_FALSE(tcp_peer_owner_uid("not-an-ip", 1, "127.0.0.1", 2).has_value());
}

}  // namespace
}  // namespace zelkon::api

// One HTTP/1.1 exchange with a loopback address over a plain socket: the request written by
// hand, the answer read through Beast's response parser (the HTTP parser the local API's
// server uses), every wait bounded by poll against the request's deadlines.
#include "cli/loopback_http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <system_error>

#include "support/unique_fd.h"

namespace zelkon::cli {
namespace {

namespace http = boost::beast::http;
using remote::HttpError;
using remote::HttpMethod;
using remote::HttpRequest;
using remote::HttpResponse;
using Clock = std::chrono::steady_clock;

// Far above any answer head of the local API; a peer that sends more is not one.
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

bool has_scheme(std::string_view url, std::size_t scheme_end) {
  if (scheme_end == 0) return false;
  for (std::size_t i = 0; i < scheme_end; ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return false;
  }
  return true;
}

// The path without its "." and ".." segments (the removal of dot segments of RFC 3986).
std::string without_dot_segments(std::string_view input) {
  // Consumes `input` from the front, each round either dropping a dot segment or moving one
  // segment to `output`. "/a/b/../c/./d/." builds "/a/b", falls back to "/a" at "/../", grows to
  // "/a/c" and "/a/c/d", and the closing "/." leaves "/a/c/d/".
  std::string output;
  auto drop_last_segment = [&output] {
    const auto slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      drop_last_segment();
    } else if (input == "/..") {
      input = "/";
      drop_last_segment();
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search starts at 1 because the slash at 0 belongs to this segment. An empty segment is
      // therefore kept: "//api" moves "/" first and "/api" next. Each segment has at least one
      // character, which is what ends the loop.
      const auto end = input.find('/', 1);
      const auto segment = input.substr(0, end);
      output += segment;
      input.remove_prefix(segment.size());
    }
  }
  return output;
}

// Bytes below 0x80 pass unchanged, so an escape already typed, such as "%2e", is neither decoded
// nor escaped twice. The byte 0xC3 becomes "%c3"; the cast to unsigned matters because a plain
// char may be negative there.
std::string encode_high_bytes(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      out += fmt::format("%{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// Parses the address and prints it again, which gives one spelling for equal addresses:
// "0:0:0:0:0:0:0:1" comes back as "::1". A colon selects IPv6. Text that inet_pton refuses, such
// as the short form "127.1", gives an empty string.
std::string numeric_address(const std::string& host) {
  unsigned char bytes[sizeof(in6_addr)];
  char text[INET6_ADDRSTRLEN] = {};
  const int family = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (inet_pton(family, host.c_str(), bytes) != 1) return {};
  if (inet_ntop(family, bytes, text, sizeof text) == nullptr) return {};
  return text;
}

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// Milliseconds left until `deadline` for poll: -1 for none, 0 once it has passed.
int poll_wait(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  // Rounded up: with 0.4 ms left poll gets 1, where rounding down would give 0 and report a
  // timeout before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Waits for `events` on `fd`: 1 when ready, 0 when the deadline passed, -1 on failure (errno).
int wait_for(int fd, short events, std::optional<Clock::time_point> deadline) {
  // A signal restarts the wait with the time left worked out afresh, so interruptions do not
  // stretch the deadline. A hang-up or socket error also counts as ready; the caller's next socket
  // call then brings out the cause.
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, poll_wait(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready;
  }
}

// One exchange: its request, its deadlines, and the errors it reports.
class Exchange {
 public:
  Exchange(const LoopbackUrl& where, const HttpRequest& request)
      : where_(where), request_(request), started_(Clock::now()) {
    // An absent or zero timeout leaves `deadline_` empty, and the waits for sending and receiving
    // are then unbounded.
    if (request.timeout && request.timeout->count() > 0) deadline_ = started_ + *request.timeout;
    // Zero means the default, as it does to libcurl.
    const auto connect_limit = request.connect_timeout.value_or(kDefaultConnectLimit);
    connect_deadline_ =
        started_ + (connect_limit.count() > 0 ? connect_limit : kDefaultConnectLimit);
    // Connecting may not outlast the whole exchange: a timeout of 2 s with no connect_timeout cuts
    // the 300 s default to 2 s.
    if (deadline_ && *deadline_ < connect_deadline_) connect_deadline_ = *deadline_;
  }

  // The head is built before connecting, so a header that cannot be sent fails without touching
  // the network. Each later step starts only when the one before succeeded, and the first error is
  // handed back unchanged.
  std::expected<HttpResponse, HttpError> run() {
    auto head = request_head();
    if (!head) return std::unexpected(head.error());
    auto socket = connect();
    if (!socket) return std::unexpected(socket.error());
    if (auto sent = send_all(socket->get(), *head); !sent) return std::unexpected(sent.error());
    return read_answer(socket->get());
  }

 private:
  HttpError fail(HttpError::Kind kind, std::string_view cause) const {
    return HttpError{
        kind, fmt::format("{} {}: {}", remote::method_name(request_.method), request_.url, cause)};
  }

  std::expected<std::string, HttpError> request_head() const {
    const auto method = request_.method;
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n",
                                   remote::method_name(method), where_.target, where_.host_header);
    for (const auto& header : request_.headers) {
      if (!remote::is_sendable_header(header))
        return std::unexpected(
            fail(HttpError::Kind::kBuild, fmt::format("invalid header {}", header.name)));
      head += fmt::format("{}: {}\r\n", header.name, header.value);
    }
    // These three methods announce a length even without a body, so an empty POST carries
    // "Content-Length: 0" while a DELETE without a body carries no length at all.
    const bool with_body = request_.body.has_value() || method == HttpMethod::kPost ||
                           method == HttpMethod::kPut || method == HttpMethod::kPatch;
    if (with_body)
      head += fmt::format("Content-Length: {}\r\n", request_.body ? request_.body->size() : 0);
    head += "\r\n";
    if (request_.body) head += *request_.body;
    return head;
  }

  // The first address that accepts; otherwise the last address's failure.
  std::expected<UniqueFd, HttpError> connect() const {
    std::string cause = "no address to connect to";
    auto kind = HttpError::Kind::kConnect;
    for (const auto& address : where_.addresses) {
      sockaddr_storage storage{};
      socklen_t length = 0;
      if (address.find(':') == std::string::npos) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(where_.port);
        inet_pton(AF_INET, address.c_str(), &v4.sin_addr);
        length = sizeof v4;
      } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(where_.port);
        inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
        length = sizeof v6;
      }
      // Non-blocking, so that connect, send and recv return at once and the waiting happens in
      // poll, where the deadlines apply.
      UniqueFd socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      const int fd = socket.get();
      if (fd < 0) return std::unexpected(fail(HttpError::Kind::kConnect, errno_text(errno)));
      int error = 0;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
          const int ready = wait_for(fd, POLLOUT, connect_deadline_);
          socklen_t size = sizeof error;
          if (ready == 0) {
            kind = HttpError::Kind::kTimeout;
            cause = fmt::format(
                "no connection to {} port {} within {} ms", address, where_.port,
                std::chrono::duration_cast<std::chrono::milliseconds>(connect_deadline_ - started_)
                    .count());
            break;  // the deadline covers every address
          }
          error = ready < 0 ? errno : 0;
          // A pending connection turns writable whether it succeeded or failed. SO_ERROR holds the
          // result: 0 when connected, otherwise the errno of the attempt, which sends the loop on
          // to the next address.
          if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = errno;
        }
      }
      if (error == 0) return socket;
      kind = HttpError::Kind::kConnect;
      cause =
          fmt::format("cannot connect to {} port {}: {}", address, where_.port, errno_text(error));
    }
    return std::unexpected(fail(kind, cause));
  }

  // Reached only after wait_for returned 0. Without a deadline poll waits for ever and does not
  // return 0, so `timeout` has a value here.
  HttpError timed_out() const {
    return fail(HttpError::Kind::kTimeout,
                fmt::format("no complete answer within {} ms", request_.timeout->count()));
  }

  std::expected<void, HttpError> send_all(int fd, std::string_view bytes) const {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
      // would end the process by default.
      const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(put));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return std::unexpected(
            fail(HttpError::Kind::kRequest,
                 fmt::format("the request could not be sent: {}", errno_text(errno))));
      const int ready = wait_for(fd, POLLOUT, deadline_);
      if (ready == 0) return std::unexpected(timed_out());
      if (ready < 0) return std::unexpected(fail(HttpError::Kind::kRequest, errno_text(errno)));
    }
    return {};
  }

  // Bytes from the peer appended to `buffer`: how many (0 at the end of the connection).
  std::expected<std::size_t, HttpError> receive(int fd, std::string& buffer) const {
    for (;;) {
      const std::size_t had = buffer.size();
      // Grown first, because recv writes straight into the string, then cut back to what arrived;
      // -1 counts as nothing, so a failed call leaves the earlier bytes as they were.
      buffer.resize(had + kReadChunk);
      const ssize_t got = ::recv(fd, buffer.data() + had, kReadChunk, 0);
      buffer.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return 0;  // the peer is gone: judged as its close is
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return std::unexpected(fail(HttpError::Kind::kRequest, errno_text(errno)));
      const int ready = wait_for(fd, POLLIN, deadline_);
      if (ready == 0) return std::unexpected(timed_out());
      if (ready < 0) return std::unexpected(fail(HttpError::Kind::kRequest, errno_text(errno)));
    }
  }

  using Parser = http::response_parser<http::string_body>;

  // Needed for every new parser, as the limits and the HEAD setting belong to the object and not
  // to the connection.
  void prepare(Parser& parser) const {
    // Without eager the parser stops after the head and leaves the body for another call.
    parser.eager(true);
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(request_.max_body_bytes);
    // An answer to HEAD may announce a Content-Length for a body that does not follow; the parser
    // would wait for it.
    if (request_.method == HttpMethod::kHead) parser.skip(true);
  }

  HttpError malformed(const Parser& parser, const boost::system::error_code& ec) const {
    if (ec == http::error::body_limit)
      return fail(HttpError::Kind::kBody,
                  fmt::format("the answer is larger than {} bytes", request_.max_body_bytes));
    if (parser.is_header_done())
      return fail(HttpError::Kind::kBody,
                  fmt::format("the answer's body is malformed: {}", ec.message()));
    return fail(HttpError::Kind::kRequest,
                fmt::format("the answer's head is malformed: {}", ec.message()));
  }

  // `received` counts the bytes of the whole exchange and the parser only the current message, so
  // a close right after an interim answer is reported as inside the head, not as no answer.
  HttpError cut_short(const Parser& parser, std::size_t received) const {
    if (received == 0)
      return fail(HttpError::Kind::kRequest, "the connection closed without an answer");
    if (!parser.is_header_done())
      return fail(HttpError::Kind::kRequest, "the connection closed inside the answer's head");
    return fail(HttpError::Kind::kBody,
                fmt::format("the connection closed after {} bytes of the answer's body",
                            parser.get().body().size()));
  }

  // Alternates between parsing what is in `buffer` and receiving more, until the parser has a
  // whole message or the connection ends. The connection is not reused, so bytes after the message
  // are ignored.
  std::expected<HttpResponse, HttpError> read_answer(int fd) const {
    std::optional<Parser> parser;
    parser.emplace();
    prepare(*parser);
    std::string buffer;  // received and not yet parsed
    std::size_t received = 0;
    std::optional<std::chrono::milliseconds> head_latency;
    for (;;) {
      bool need_more = buffer.empty();
      if (!need_more) {
        boost::system::error_code ec;
        // put reports how many bytes it took, possibly fewer than given; the rest stay in `buffer`
        // and are offered again together with the next ones. need_more is the normal sign of an
        // incomplete message, not a failure.
        const std::size_t used = parser->put(boost::asio::buffer(buffer), ec);
        buffer.erase(0, used);
        if (ec && ec != http::error::need_more) return std::unexpected(malformed(*parser, ec));
        if (parser->is_header_done() && !head_latency)
          head_latency =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
        if (parser->is_done()) {
          // An interim answer (100 Continue and the like) precedes the real one.
          if (parser->get().result_int() / 100 != 1 || parser->get().result_int() == 101) break;
          // `buffer` may already hold the start of the real answer, so the loop goes back to
          // parsing without receiving. The latency is cleared, as it is to be that of the real
          // head.
          parser.emplace();
          prepare(*parser);
          head_latency.reset();
          continue;
        }
        need_more = ec == http::error::need_more || used == 0 || buffer.empty();
      }
      if (!need_more) continue;
      auto got = receive(fd, buffer);
      if (!got) return std::unexpected(got.error());
      received += *got;
      if (*got == 0) {
        // put_eof expects a message to have begun, so a connection closed before the first byte of
        // one is settled here.
        if (!parser->got_some()) return std::unexpected(cut_short(*parser, received));
        boost::system::error_code ec;
        // The end of the connection completes a body sent without a length, and is an error inside
        // a sized or chunked one.
        parser->put_eof(ec);
        if (ec || !parser->is_done()) return std::unexpected(cut_short(*parser, received));
        break;
      }
    }
    auto message = parser->release();
    HttpResponse response;
    response.status = static_cast<std::uint16_t>(message.result_int());
    for (const auto& field : message)
      response.headers.push_back(
          {remote::ascii_lower(field.name_string()), std::string(field.value())});
    response.body = std::move(message.body());
    response.head_latency = head_latency.value_or(std::chrono::milliseconds{0});
    return response;
  }

  const LoopbackUrl& where_;
  const HttpRequest& request_;
  const Clock::time_point started_;
  std::optional<Clock::time_point> deadline_;  // of the whole exchange, when set
  Clock::time_point connect_deadline_;
};

}  // namespace

std::optional<LoopbackUrl> parse_loopback_url(std::string_view url) {
  // Spaces, control characters and DEL are refused before anything is cut out of the URL, which
  // keeps line breaks out of the request line and the Host header built from it.
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return std::nullopt;
  }
  std::string_view rest = url;
  const auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos && has_scheme(url, scheme_end)) {
    if (remote::ascii_lower(url.substr(0, scheme_end)) != "http") return std::nullopt;
    rest.remove_prefix(scheme_end + 3);
  }
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority.size());
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port_text = after.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
    if (port_text.empty()) return std::nullopt;
  }
  if (host.empty() || !remote::is_loopback_host(host)) return std::nullopt;

  LoopbackUrl where;
  if (!port_text.empty()) {
    // Five digits reach 99999 at most, so `value` cannot overflow before the range check.
    if (port_text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    where.port = static_cast<std::uint16_t>(value);
  }

  const std::string lower = remote::ascii_lower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) {
    // The client's default bind is 127.0.0.1, so the IPv4 address is tried first.
    where.addresses = {"127.0.0.1", "::1"};
  } else {
    const bool bracketed = host.starts_with('[');
    auto numeric = numeric_address(std::string(bracketed ? host.substr(1, host.size() - 2) : host));
    if (numeric.empty() || (numeric.find(':') != std::string::npos) != bracketed)
      return std::nullopt;
    where.addresses = {std::move(numeric)};
  }
  where.host_header = std::string(host);
  if (where.port != 80) where.host_header += fmt::format(":{}", where.port);

  // Cut in this order because a "#" ends the query too and a "?" after it is part of the fragment.
  // Dot segments are removed from the path alone: "?q=../x" goes out as typed.
  rest = rest.substr(0, rest.find('#'));
  const auto query_start = rest.find('?');
  const std::string_view path = rest.substr(0, query_start);
  const std::string_view query =
      query_start == std::string_view::npos ? std::string_view{} : rest.substr(query_start);
  where.target = encode_high_bytes(path.empty() ? "/" : without_dot_segments(path));
  where.target += encode_high_bytes(query);
  return where;
}

// Exchange keeps references to both arguments, so it must not outlive this call.
std::expected<remote::HttpResponse, remote::HttpError> perform_loopback(
    const LoopbackUrl& where, const remote::HttpRequest& request) {
  Exchange exchange(where, request);
  return exchange.run();
}

}  // namespace zelkon::cli

// Streamed request bodies under load: many small and large bodies, whole, in pieces and
// chunked, one after another on kept-alive connections, with clients that leave mid-body.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/http/test_http.h"

namespace zelkon::api {
namespace {

using namespace std::chrono_literals;
using testing_support::RawConnection;
using testing_support::ServerHarness;

std::uint64_t digest(std::string_view bytes, std::uint64_t sum = 0) {
  for (char c : bytes) sum = sum * 31 + static_cast<unsigned char>(c);
  return sum;
}

// A handler that takes its body in pieces of varying size, now and then slower than the
// client sends, and answers with the length and digest of what it read.
Handler digest_handler() {
  return [](const Request& request) {
    thread_local std::minstd_rand random(std::random_device{}());
    std::string piece(64 * 1024, '\0');
    std::uint64_t length = 0;
    std::uint64_t sum = 0;
    for (;;) {
      const std::size_t want = 1 + random() % piece.size();
      if (random() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
      auto got = request.body_source->read(piece.data(), want);
      if (!got) return Response::text(500, got.error());
      if (*got == 0) break;
      sum = digest(std::string_view(piece.data(), *got), sum);
      length += *got;
    }
    return Response::text(200, fmt::format("{} {}", length, sum));
  };
}

// Reads one answer (head and Content-Length body) from a kept-alive connection; empty when the
// connection closed or the receive deadline passed first.
struct Answer {
  std::string head;
  std::string body;
};
std::optional<Answer> read_answer(int fd, std::string& pending) {
  char buffer[16 * 1024];
  auto fill = [&] {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end = 0;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  Answer answer{pending.substr(0, end + 4), {}};
  std::size_t length = 0;
  if (auto at = answer.head.find("Content-Length: "); at != std::string::npos) {
    const char* first = answer.head.data() + at + 16;
    std::from_chars(first, answer.head.data() + answer.head.size(), length);
  }
  while (pending.size() < end + 4 + length)
    if (!fill()) return std::nullopt;
  answer.body = pending.substr(end + 4, length);
  pending.erase(0, end + 4 + length);
  return answer;
}

enum class Framing { kWhole, kPieces, kChunked, kLeaves };

// The request's bytes, in the pieces the client sends them in.
std::vector<std::string> request_pieces(const std::string& body, Framing framing,
                                        std::minstd_rand& random) {
  const std::string target = "PUT /api/v1/files/r/f.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::vector<std::string> pieces;
  if (framing == Framing::kChunked) {
    pieces.push_back(target + "Transfer-Encoding: chunked\r\n\r\n");
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t n = std::min(body.size() - at, 1 + random() % (300 * 1024));
      pieces.push_back(fmt::format("{:x}\r\n{}\r\n", n, body.substr(at, n)));
      at += n;
    }
    pieces.push_back("0\r\n\r\n");
    return pieces;
  }
  const std::string head = target + fmt::format("Content-Length: {}\r\n\r\n", body.size());
  if (framing == Framing::kWhole) return {head + body};
  pieces.push_back(head);
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n = std::min(body.size() - at, 1 + random() % (200 * 1024));
    pieces.push_back(body.substr(at, n));
    at += n;
  }
  return pieces;
}

// Each client sends its bodies one after another on a kept-alive connection and checks each
// answer: every byte reached the handler in order, and no answer waits past the deadline.
// A client that leaves mid-body opens a fresh connection for its next request.
TEST(HttpServerStreamedBody, ManyBodiesOnKeptAliveConnectionsAllArriveWhole) {
  Router router;
  router.add_streamed("PUT", "/api/v1/files/{relationship_id}/{*path}", digest_handler());
  ServerOptions options;
  options.stall_timeout = 5s;
  ServerHarness harness(std::move(router), options);
  // Small bodies, and bodies about the piece the session reads at once (256 KiB) and about the
  // bytes it reads ahead (1 MiB), where it waits for the handler to make room.
  std::vector<std::size_t> sizes = {0, 1, 16, 4095};
  for (std::size_t edge : {std::size_t{256} << 10, std::size_t{1} << 20})
    for (std::size_t size : {edge - 1, edge, edge + 1}) sizes.push_back(size);
  constexpr int kClients = 4;
  constexpr int kRequests = 16;
  std::atomic<int> answered = 0;
  std::vector<std::thread> clients;
  for (int id = 0; id < kClients; ++id) {
    clients.emplace_back([&, id] {
      std::minstd_rand random(static_cast<unsigned>(id) * 7919 + 1);
      std::string block(4099, '\0');
      for (auto& c : block) c = static_cast<char>(random());
      // Without Nagle's wait on the client's side, a body's last small piece leaves at once.
      auto connect = [&] {
        auto made = std::make_unique<RawConnection>(harness.port());
        int yes = 1;
        ::setsockopt(made->fd(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        return made;
      };
      auto connection = connect();
      std::string pending;
      for (int n = 0; n < kRequests; ++n) {
        // Cut from a random block of prime length, so that no two pieces look alike.
        std::string body(sizes[random() % sizes.size()], '\0');
        const std::size_t offset = random();
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = block[(offset + i) % block.size()];
        const auto framing = static_cast<Framing>(random() % 4);
        auto pieces = request_pieces(body, framing, random);
        if (framing == Framing::kLeaves) {
          // Half of the body, then gone.
          pieces.resize(std::max<std::size_t>(1, pieces.size() / 2));
          if (pieces.size() == 1 && !body.empty()) pieces[0].resize(pieces[0].size() - 1);
        }
        bool sent = true;
        for (const auto& piece : pieces) {
          sent = sent && connection->send_all(piece);
          if (framing != Framing::kWhole && random() % 4 == 0) std::this_thread::sleep_for(200us);
        }
        if (framing == Framing::kLeaves) {
          connection = connect();
          pending.clear();
          continue;
        }
        ASSERT_TRUE(sent) << "client " << id << " request " << n;
        auto answer = read_answer(connection->fd(), pending);
        ASSERT_TRUE(answer) << "client " << id << " request " << n << ": no answer (" << body.size()
                            << " bytes, framing " << static_cast<int>(framing) << ")";
        ASSERT_TRUE(answer->head.starts_with("HTTP/1.1 200")) << answer->head << answer->body;
        EXPECT_EQ(answer->body, fmt::format("{} {}", body.size(), digest(body)));
        EXPECT_EQ(answer->head.find("Connection: close"), std::string::npos) << answer->head;
        ++answered;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_GT(answered.load(), kClients * kRequests / 2);
}

}  // namespace
}  // namespace zelkon::api

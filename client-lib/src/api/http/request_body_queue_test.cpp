/*
 * Checks the queue's contract from both sides: byte order across pieces, the room signal, waiting
 * between threads, and how a body ends. Most cases push first and then read on the same thread,
 * which works because queued bytes or a recorded ending satisfy the read's first wait. One case
 * uses a real writer thread with a queue smaller than the body.
 */
#include "api/http/request_body_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace zelkon::api {
namespace {

using namespace std::chrono_literals;

// Reads until the end and appends a failure's text to the bytes that came before it, so one
// comparison checks both.
std::string read_all(RequestBodyQueue& queue, std::size_t piece) {
  std::string out;
  std::string buffer(piece, '\0');
  for (;;) {
    auto got = queue.read(buffer.data(), buffer.size());
    if (!got) return out + "<failed: " + got.error() + ">";
    if (*got == 0) return out;
    out.append(buffer.data(), *got);
  }
}

TEST(RequestBodyQueue, HandsOverTheBytesInOrderAcrossPiecesOfAnySize) {
  // Pieces of 1, 3 and 7 bytes split the pushed chunks; 64 takes both chunks in one read.
  for (std::size_t piece : {1u, 3u, 7u, 64u}) {
    RequestBodyQueue queue(std::nullopt, 1024, 1s);
    queue.push("hello ");
    queue.push("");
    queue.push("streamed world");
    queue.finish();
    EXPECT_EQ(read_all(queue, piece), "hello streamed world") << piece;
  }
}

TEST(RequestBodyQueue, AFullQueueHasNoRoomUntilTheReaderTakesAndThenWakesTheConnection) {
  RequestBodyQueue queue(std::uint64_t{8}, 8, 1s);
  std::atomic<int> wakes = 0;
  queue.set_on_room([&] { ++wakes; });
  EXPECT_EQ(queue.declared_length(), std::optional<std::uint64_t>(8));
  queue.push("abcd");
  EXPECT_TRUE(queue.has_room());
  queue.push("efgh");
  EXPECT_FALSE(queue.has_room());
  char buffer[3];
  // Taking 3 of 8 bytes leaves 5, below the capacity, so the callback runs once.
  ASSERT_EQ(queue.read(buffer, sizeof buffer).value_or(0), 3u);
  EXPECT_TRUE(queue.has_room());
  EXPECT_EQ(wakes.load(), 1);
  ASSERT_EQ(queue.read(buffer, sizeof buffer).value_or(0), 3u);
  EXPECT_EQ(wakes.load(), 1);  // only the read that made room wakes
}

TEST(RequestBodyQueue, AReaderWaitsForBytesFromAnotherThread) {
  // Ten letters pass through a queue of 4, so the writer depends on the reader making room.
  RequestBodyQueue queue(std::nullopt, 4, 5s);
  std::thread writer([&] {
    for (char c : std::string("abcdefghij")) {
      while (!queue.has_room()) std::this_thread::sleep_for(1ms);
      queue.push(std::string(1, c));
    }
    queue.finish();
  });
  EXPECT_EQ(read_all(queue, 2), "abcdefghij");
  writer.join();
}

TEST(RequestBodyQueue, ABrokenOrStalledBodyFailsTheReadAfterTheBytesThatCame) {
  RequestBodyQueue broken(std::nullopt, 64, 1s);
  broken.push("part");
  broken.fail("the client left");
  EXPECT_EQ(read_all(broken, 16), "part<failed: the client left>");

  // Nothing is pushed or ended, so the first wait runs out after 20 ms.
  RequestBodyQueue stalled(std::nullopt, 64, 20ms);
  EXPECT_EQ(read_all(stalled, 16),
            "<failed: the request body stalled: nothing arrived within the stall limit>");

  // A failure after the end changes nothing: the body was whole.
  RequestBodyQueue whole(std::nullopt, 64, 1s);
  whole.push("all");
  whole.finish();
  whole.fail("closed");
  EXPECT_EQ(read_all(whole, 16), "all");
}

}  // namespace
}  // namespace zelkon::api

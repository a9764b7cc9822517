// The conflict list cache: kept answers, dropped on change, never kept across a change, one
// read shared by the requests that arrive while it runs.
#include "api/routes/conflict_list_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelkon::api {
namespace {

using Body = std::expected<std::string, int>;

// The cache's shared answer as a plain one, to compare.
template <typename Shared>
Body text(const Shared& answer) {
  if (!answer) return std::unexpected(answer.error());
  return (*answer)->text();
}

TEST(ConflictListCache, KeepsAnAnswerUntilAChange) {
  ConflictListCache cache;
  int reads = 0;
  auto read = [&reads] { return Body(std::to_string(++reads)); };
  EXPECT_EQ(text(cache.body(read)), Body("1"));
  EXPECT_EQ(text(cache.body(read)), Body("1"));
  EXPECT_EQ(cache.body(read)->get(), cache.body(read)->get()) << "one kept copy, shared";
  cache.changed();
  EXPECT_EQ(text(cache.body(read)), Body("2"));
  EXPECT_EQ(reads, 2);
}

TEST(ConflictListCache, KeepsNoFailureAndNoAnswerReadAcrossAChange) {
  ConflictListCache cache;
  EXPECT_EQ(text(cache.body([] { return Body(std::unexpected(500)); })),
            Body(std::unexpected(500)));
  // A change lands while the folder is being read: that answer may predate it.
  auto overlapped = [&cache] {
    cache.changed();
    return Body("old");
  };
  EXPECT_EQ(text(cache.body(overlapped)), Body("old"));
  EXPECT_EQ(text(cache.body([] { return Body("new"); })), Body("new"));
  EXPECT_EQ(text(cache.body([] { return Body("newer"); })), Body("new"));
}

TEST(ConflictListCache, RequestsArrivingDuringAReadShareIt) {
  ConflictListCache cache;
  constexpr int kRequests = 8;
  std::atomic<int> reads = 0;
  std::latch arrived(kRequests);
  auto slow_read = [&reads] {
    ++reads;
    // Long enough for every other request to arrive while this read runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Body("list");
  };
  std::vector<ConflictListCache::Body> answers(kRequests);
  {
    std::vector<std::jthread> requests;
    for (int i = 0; i < kRequests; ++i)
      requests.emplace_back([&, i] {
        arrived.arrive_and_wait();
        answers[i] = *cache.body(slow_read);
      });
  }
  EXPECT_EQ(reads.load(), 1);
  for (const auto& answer : answers) EXPECT_EQ(answer, answers[0]);

  // A read that fails leaves the waiting requests to read for themselves.
  cache.changed();
  std::atomic<int> attempts = 0;
  auto failing_once = [&attempts] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ++attempts == 1 ? Body(std::unexpected(500)) : Body("again");
  };
  std::vector<Body> results(4);
  {
    std::vector<std::jthread> requests;
    for (int i = 0; i < 4; ++i)
      requests.emplace_back([&, i] { results[i] = text(cache.body(failing_once)); });
  }
  int failed = 0;
  for (const auto& result : results) {
    if (!result)
      ++failed;
    else
      EXPECT_EQ(*result, "again");
  }
  EXPECT_EQ(failed, 1) << "only the request whose read failed sees the failure";
}

TEST(ConflictListCache, AReadThatThrowsReleasesTheRequestsAfterIt) {
  ConflictListCache cache;
  auto throwing = []() -> Body { throw std::runtime_error("record unreadable"); };
  EXPECT_THROW(cache.body(throwing), std::runtime_error);
  auto next = std::async(std::launch::async,
                         [&cache] { return text(cache.body([] { return Body("list"); })); });
  const bool answered = next.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // A change lets a request still waiting go, so that this test ends either way.
  if (!answered) cache.changed();
  EXPECT_TRUE(answered) << "the next request waited for a read that had ended";
  EXPECT_EQ(next.get(), Body("list"));
}

}  // namespace
}  // namespace zelkon::api

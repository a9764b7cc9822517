// GET /sync/{id}/activity keeps its answer between changes: after every kind of change of the
// records it answers what the store holds, and a listing that overlaps a store never leaves an
// answer older than that store behind.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_router.h"
#include "api/router_fixture.h"
#include "model/json.h"
#include "sync/activity.h"

namespace zelkon::api {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kId = "rel-1";
constexpr std::size_t kLimit = 50;  // the route's limit

class ActivityRouteTest : public testing::RouterFixture {
 protected:
  const state::StateStore& store() const { return state_->state_store; }

  std::string get_activity() const {
    Request request;
    request.method = "GET";
    request.path = request.raw_path = fmt::format("/api/v1/sync/{}/activity", kId);
    auto answer = router_.route(request);
    EXPECT_EQ(answer.status, 200);
    return std::string(answer.body_text());
  }
  // What the route must answer: the store's records, read now.
  std::string stored_answer() const {
    auto records = sync::list_sync_activity(store(), kId, kLimit);
    EXPECT_TRUE(records);
    return model::to_json_compact(records.value_or(std::vector<model::SyncEvent>{}));
  }
  // A record of this relationship with its own timestamp. Document names sort by it as text,
  // so tests keep to timestamps of one width, as real ones are.
  static model::SyncEvent record(std::int64_t timestamp) {
    auto made = sync::error_activity_record(kId, "one", fmt::format("failure {}", timestamp));
    made.timestamp = timestamp;
    return made;
  }
};

TEST_F(ActivityRouteTest, AnswersWhatIsStoredAfterEveryChange) {
  const auto first = record(1000);
  const struct {
    const char* what;
    std::function<void()> change;
  } changes[] = {
      {"first record stored", [&] { ASSERT_TRUE(sync::put_sync_activity(store(), first)); }},
      {"one more stored", [&] { ASSERT_TRUE(sync::put_sync_activity(store(), record(2000))); }},
      {"a pass logged",
       [&] { ASSERT_TRUE(sync::log_full_sync(store(), kId, "one", sync::SyncOutcome{})); }},
      {"stored in a batch",
       [&] {
         const auto batched = record(3000);
         ASSERT_TRUE(store().store_documents(
             {{sync::activity_document_path(batched), model::to_json_pretty(batched)}}));
       }},
      {"one deleted", [&] { ASSERT_TRUE(store().remove(sync::activity_document_path(first))); }},
      {"another relationship's stored",
       [&] {
         auto other = record(4000);
         other.relationship_id = "rel-2";
         ASSERT_TRUE(sync::put_sync_activity(store(), other));
       }},
  };
  EXPECT_EQ(get_activity(), "[]");
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    (void)get_activity();  // so that an answer is kept when the change comes
    c.change();
    const std::string expected = stored_answer();
    EXPECT_EQ(get_activity(), expected);
    EXPECT_EQ(get_activity(), expected) << "the kept answer";
  }
  EXPECT_EQ(Json::parse(get_activity()).size(), 3u);
}

TEST_F(ActivityRouteTest, ListingsBesideStoresNeverAnswerOlderThanTheLastEndedStore) {
  constexpr int kStores = 120;
  constexpr int kReaders = 3;
  constexpr std::int64_t kFirst = 1'000'000;
  std::atomic<std::int64_t> ended{0};  // the timestamp of the newest record whose store ended
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::int64_t t = kFirst; t < kFirst + kStores; ++t) {
      EXPECT_TRUE(sync::put_sync_activity(store(), record(t)));
      ended.store(t);
    }
    done.store(true);
  });
  std::vector<std::thread> readers;
  std::atomic<int> stale{0}, answers{0};
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      do {
        const std::int64_t at_least = ended.load();
        const Json answer = Json::parse(get_activity());
        const std::int64_t newest = answer.empty() ? 0 : answer[0]["timestamp"].get<std::int64_t>();
        if (newest < at_least) ++stale;
        ++answers;
      } while (!done.load());
    });
  }
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(stale.load(), 0) << "of " << answers.load() << " answers";
  EXPECT_GT(answers.load(), 0);
  const Json last = Json::parse(get_activity());
  ASSERT_EQ(last.size(), kLimit);
  EXPECT_EQ(last[0]["timestamp"], kFirst + kStores - 1);
  EXPECT_EQ(get_activity(), stored_answer());
}

}  // namespace
}  // namespace zelkon::api

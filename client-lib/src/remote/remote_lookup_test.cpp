// Folder listings read page by page against the stand-in server: every entry once, pages of a
// big folder asked for together, a failed page, and a folder that grows or shrinks while it is
// read.
#include "remote/remote_lookup.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_remote.h"
#include "remote/loopback_server_test_util.h"
#include "remote/remote_client.h"

namespace zelkon::remote {
namespace {

namespace fs = std::filesystem;
using fake_remote::RouteMatch;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class RemoteFolderPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("zelkon-lookup-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir / "root");
    auto started = fake_remote::FakeRemote::start({.root = dir / "root", .api_key = "key"});
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    http = *HttpClient::create({.timeout = kSharedClientTimeout});
    model::RemoteConnection c;
    c.id = "fake";
    c.name = "fake";
    c.url = server->base_url();
    c.api_key = "key";
    client.emplace(c, http, cache.get("fake"));
  }
  void TearDown() override {
    if (server) server->stop();
    fs::remove_all(dir);
  }

  // Files `first` .. `first + count - 1` in the remote folder `name`.
  void make_files(const std::string& name, int first, int count) {
    fs::create_directories(dir / "root" / name);
    for (int i = first; i < first + count; ++i)
      std::ofstream(dir / "root" / name / fmt::format("f{:05}.txt", i)) << i;
  }
  std::size_t listing_requests(const std::string& folder) {
    return server->requests_to("GET", "/files/" + folder).size();
  }
  // How often each name was visited. Each page is told done once, after all its entries were
  // seen and before any of the next: only the folder's last may be short.
  std::expected<std::map<std::string, int>, ApiError> visit_all(const std::string& folder,
                                                                std::size_t in_flight) {
    std::map<std::string, int> seen;
    std::vector<std::size_t> page_sizes;
    std::size_t since_page = 0;
    auto visited = visit_remote_folder_until(
        *client, "/" + folder, nullptr,
        [&](model::RemoteEntry&& entry) {
          seen[entry.name] += 1;
          since_page += 1;
          return false;
        },
        in_flight,
        [&] {
          page_sizes.push_back(since_page);
          since_page = 0;
        });
    if (!visited) return std::unexpected(visited.error());
    EXPECT_FALSE(*visited);
    EXPECT_EQ(since_page, 0u) << "entries after the last page was done";
    std::size_t short_pages = 0;
    for (std::size_t size : page_sizes) short_pages += size < 1000;
    EXPECT_LE(short_pages, 1u);
    // A folder that does not exist has no page; every page asked for of one that does is done.
    EXPECT_EQ(page_sizes.size(),
              fs::exists(dir / "root" / folder) ? listing_requests(folder) : std::size_t{0});
    return seen;
  }

  testing::NoProxyEnv no_proxy;
  fs::path dir;
  std::unique_ptr<fake_remote::FakeRemote> server;
  std::shared_ptr<HttpClient> http;
  JwtCache cache;
  std::optional<RemoteClient> client;
};

TEST_F(RemoteFolderPagesTest, EveryEntryIsVisitedOnceWithAsFewRequestsAsPages) {
  struct Case {
    int files;  // -1: the folder does not exist
    std::size_t requests;
  };
  const Case cases[] = {{-1, 1}, {0, 1}, {999, 1}, {1000, 1}, {1001, 2}, {3500, 4}};
  for (const Case& c : cases) {
    for (const std::size_t in_flight : {1u, 4u}) {
      SCOPED_TRACE(fmt::format("{} files, {} pages at a time", c.files, in_flight));
      const std::string folder = fmt::format("n{}-{}", c.files + 1, in_flight);
      if (c.files >= 0) make_files(folder, 0, c.files);
      auto seen = visit_all(folder, in_flight);
      ASSERT_TRUE(seen.has_value()) << seen.error().text();
      EXPECT_EQ(seen->size(), static_cast<std::size_t>(std::max(c.files, 0)));
      for (const auto& [name, times] : *seen) EXPECT_EQ(times, 1) << name;
      EXPECT_EQ(listing_requests(folder), c.requests);
    }
  }
}

// Once the first page gave the folder's size, the others are asked for before any of them is
// answered (each is answered late); one at a time, each waits for the one before.
TEST_F(RemoteFolderPagesTest, ThePagesAfterTheFirstAreAskedForTogether) {
  for (const std::size_t in_flight : {1u, 4u}) {
    SCOPED_TRACE(fmt::format("{} pages at a time", in_flight));
    const std::string folder = fmt::format("big{}", in_flight);
    make_files(folder, 0, 3500);
    std::mutex mu;
    std::vector<std::size_t> asked_at_answers;
    server->set_delay(RouteMatch{"GET", "/files/" + folder}, 200ms);
    for (int page = 0; page < 4; ++page) {
      server->after_answer(RouteMatch{"GET", "/files/" + folder}, [&, folder] {
        std::lock_guard lock(mu);
        asked_at_answers.push_back(listing_requests(folder));
      });
    }
    auto seen = visit_all(folder, in_flight);
    ASSERT_TRUE(seen.has_value()) << seen.error().text();
    EXPECT_EQ(seen->size(), 3500u);
    std::lock_guard lock(mu);
    ASSERT_EQ(asked_at_answers.size(), 4u);
    EXPECT_EQ(asked_at_answers[0], 1u);
    EXPECT_EQ(asked_at_answers[1], in_flight == 1 ? 2u : 4u);
  }
}

TEST_F(RemoteFolderPagesTest, AFailedPageFailsTheListingAndAnEarlyStopAsksForNoMore) {
  make_files("big", 0, 3500);
  server->after_answer(RouteMatch{"GET", "/files/big"}, [&] {
    server->queue_status(RouteMatch{"GET", "/files/big"}, 500, "disk on fire");
  });
  auto failed = visit_all("big", 4);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().text(), HasSubstr("HTTP 500"));
  EXPECT_THAT(failed.error().text(), HasSubstr("the listing of /big"));

  server->clear_requests();
  int visits = 0;
  auto stopped = visit_remote_folder_until(
      *client, "/big", nullptr, [&](model::RemoteEntry&&) { return ++visits == 10; }, 4);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().text();
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(visits, 10);
  EXPECT_EQ(listing_requests("big"), 1u);
}

// Entries added after the first page was read lie beyond the size it announced: they are read
// too, as one page after another would have.
TEST_F(RemoteFolderPagesTest, AFolderThatGrowsWhileItIsReadIsReadToItsNewEnd) {
  make_files("growing", 0, 1500);
  server->after_answer(RouteMatch{"GET", "/files/growing"},
                       [&] { make_files("growing", 1500, 1200); });
  auto seen = visit_all("growing", 4);
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  EXPECT_EQ(seen->size(), 2700u);
  for (const auto& [name, times] : *seen) EXPECT_EQ(times, 1) << name;
  EXPECT_EQ(listing_requests("growing"), 3u);
}

// An entry removed ahead of the reader moves the next page's first entry into the page already
// read, where no page shows it. A listing that saw its folder shrink is read again; a visitor
// that cannot be handed entries twice gets a failure instead of a listing short of a name.
TEST_F(RemoteFolderPagesTest, AFolderThatLosesAnEntryWhileItIsReadIsReadAgainOrFails) {
  make_files("shrinking", 0, 2500);
  const fs::path folder = dir / "root" / "shrinking";
  auto remove_after_next_page = [&](const std::string& name) {
    server->after_answer(RouteMatch{"GET", "/files/shrinking"},
                         [folder, name] { fs::remove(folder / name); });
  };

  remove_after_next_page("f00000.txt");
  auto listed = list_remote_folder(*client, "/shrinking", nullptr);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  std::set<std::string> names;
  for (const auto& entry : *listed) names.insert(entry.name);
  EXPECT_EQ(names.size(), 2499u);
  EXPECT_TRUE(names.contains("f01000.txt"));  // the entry the shift hid from the second page
  EXPECT_FALSE(names.contains("f00000.txt"));

  remove_after_next_page("f00001.txt");
  auto found = lookup_remote_entry(*client, "/shrinking/f01001.txt", nullptr);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_TRUE(found->has_value());

  for (std::size_t in_flight : {1u, 4u}) {
    remove_after_next_page(fmt::format("f{:05}.txt", 1 + in_flight));
    auto seen = visit_all("shrinking", in_flight);
    ASSERT_FALSE(seen.has_value()) << in_flight << " pages at a time";
    EXPECT_THAT(seen.error().text(), HasSubstr("lost entries while it was read"));
  }
}

// A rename between two pages keeps the count, so the shrinkage check does not fire, and no page
// shows the renamed entry: under its new name it sorts into the page already read. What a
// listing of several pages lacks is taken as absent only when a second reading agrees.
TEST_F(RemoteFolderPagesTest, AnEntryRenamedBetweenTwoPagesIsFoundByASecondReading) {
  make_files("renaming", 0, 1500);
  const fs::path folder = dir / "root" / "renaming";
  auto rename_after_next_page = [&](const std::string& from, const std::string& to) {
    server->after_answer(RouteMatch{"GET", "/files/renaming"},
                         [folder, from, to] { fs::rename(folder / from, folder / to); });
  };

  rename_after_next_page("f01400.txt", "a-renamed.txt");
  auto listed = list_remote_folder(*client, "/renaming", nullptr);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  std::set<std::string> names;
  for (const auto& entry : *listed) names.insert(entry.name);
  EXPECT_TRUE(names.contains("a-renamed.txt"));
  EXPECT_FALSE(names.contains("f01400.txt"));
  EXPECT_EQ(names.size(), 1500u);

  rename_after_next_page("f01401.txt", "a-renamed-too.txt");
  auto found = lookup_remote_entry(*client, "/renaming/a-renamed-too.txt", nullptr);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_TRUE(found->has_value()) << "a name missed by one reading is not taken as absent";

  // A folder renamed under every reading never gives two that agree.
  for (int i = 0; i < 6; ++i)
    rename_after_next_page(fmt::format("f{:05}.txt", 1402 + i), fmt::format("b{}.txt", i));
  auto unsettled = list_remote_folder(*client, "/renaming", nullptr);
  ASSERT_FALSE(unsettled.has_value());
  EXPECT_THAT(unsettled.error().text(), HasSubstr("changed while it was read"));
}

}  // namespace
}  // namespace zelkon::remote

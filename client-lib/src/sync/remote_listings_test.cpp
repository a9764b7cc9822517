// The push's background listings against a folder whose names change between two pages: a
// name is never taken as absent on a reading that may have missed it.
#include "sync/remote_listings.h"

#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_remote.h"
#include "remote/loopback_server_test_util.h"
#include "sync/sync_test_util.h"

namespace zelkon::sync {
namespace {

namespace fs = std::filesystem;
using fake_remote::RouteMatch;
using ::testing::HasSubstr;

class RemoteListingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder.path() / "remote" / "big");
    for (int i = 0; i < 1500; ++i)
      std::ofstream(folder.path() / "remote" / "big" / fmt::format("f{:05}.txt", i)) << i;
    auto started = fake_remote::FakeRemote::start({.root = folder.path() / "remote"});
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    http = *remote::HttpClient::create({.timeout = remote::kSharedClientTimeout});
    connection.id = "conn";
    connection.name = "stand-in";
    connection.url = server->base_url();
    client.emplace(connection, http, jwt_cache.get(connection.id));
  }
  void TearDown() override {
    if (server) server->stop();
  }
  // Renames an entry of the big folder right after the next page of its listing is answered.
  void rename_after_next_page(const std::string& from, const std::string& to) {
    const fs::path big = folder.path() / "remote" / "big";
    server->after_answer(RouteMatch{"GET", "/files/big"},
                         [big, from, to] { fs::rename(big / from, big / to); });
  }

  zelkon::testing::NoProxyEnv no_proxy;
  testing::TempFolder folder{"zelkon-listings"};
  std::unique_ptr<fake_remote::FakeRemote> server;
  std::shared_ptr<remote::HttpClient> http;
  remote::JwtCache jwt_cache;
  remote::CancelToken cancel;
  model::RemoteConnection connection;
  std::optional<remote::RemoteClient> client;
};

// The renamed entry sorts into the first page under its new name after that page was read, and
// leaves the second under its old one: the count stays, and only a second reading shows it.
TEST_F(RemoteListingsTest, ANameRenamedBetweenTwoPagesIsNotTakenAsAbsent) {
  rename_after_next_page("f01200.txt", "a-renamed.txt");
  RemoteListings listings(*client, cancel, nullptr, {});
  auto renamed = listings.entry("/big/a-renamed.txt");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().text();
  EXPECT_TRUE(renamed->has_value()) << "the push would create a name that is taken";
  auto old_name = listings.entry("/big/f01200.txt");
  ASSERT_TRUE(old_name.has_value()) << old_name.error().text();
  EXPECT_FALSE(old_name->has_value());
  auto kept = listings.entry("/big/f00007.txt");
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  EXPECT_TRUE(kept->has_value());
}

TEST_F(RemoteListingsTest, AFolderRenamedUnderEveryReadingFailsItsListing) {
  for (int i = 0; i < 8; ++i)
    rename_after_next_page(fmt::format("f{:05}.txt", 1100 + i), fmt::format("a{}.txt", i));
  RemoteListings listings(*client, cancel, nullptr, {});
  auto unsettled = listings.entry("/big/z-new.txt");
  ASSERT_FALSE(unsettled.has_value());
  EXPECT_THAT(unsettled.error().text(), HasSubstr("changed while it was read"));
}

}  // namespace
}  // namespace zelkon::sync

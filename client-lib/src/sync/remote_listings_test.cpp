// The push's background listings against a folder whose names change between two pages: a
// name is never taken as absent on a reading that may have missed it.
#include "sync/remote_listings.h"

#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_remote.h"
#include "remote/loopback_server_test_util.h"
#include "sync/file_blake3.h"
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

// A file replaced in place between two readings moves no entry, but changes its digest. The
// caller's own uploads (noted as sent) do so under every reading while it edits many files of the
// folder: they must not fail the listing, where a change of anyone else's still counts. The
// file on the second page is rewritten after the last page of the first reading and after that
// of the second, so that no two readings show the same digest.
TEST_F(RemoteListingsTest, OnlyTheCallersOwnUploadsBetweenReadingsLetThemAgree) {
  struct Case {
    const char* name;
    bool noted;           // the contents written are noted as sent
    const char* written;  // the content written, followed by a number
    bool agreed;
  };
  const Case cases[] = {
      {"the caller's own uploads", true, "sent", true},
      {"someone else's edits", false, "theirs", false},
      {"someone else's edits over the caller's uploads", true, "theirs", false},
  };
  const fs::path edited = folder.path() / "remote" / "big" / "f01200.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteListings listings(*client, cancel, nullptr, {});
    for (int round = 1; round <= 2; ++round) {
      const std::string content = fmt::format("{} {}", c.written, round);
      if (c.noted) listings.sending("/big/f01200.txt", blake3_hex(fmt::format("sent {}", round)));
      server->after_answer(RouteMatch{"GET", "/files/big"}, [] {});
      server->after_answer(RouteMatch{"GET", "/files/big"},
                           [edited, content] { std::ofstream(edited) << content; });
    }
    server->clear_requests();
    auto there = listings.entry("/big/f01200.txt");
    server->clear_scripts();
    if (!c.agreed) {
      ASSERT_FALSE(there.has_value());
      EXPECT_THAT(there.error().text(), HasSubstr("changed while it was read"));
      continue;
    }
    ASSERT_TRUE(there.has_value()) << there.error().text();
    ASSERT_TRUE(there->has_value());
    // The later reading stands: the second and the first agreed.
    EXPECT_EQ((*there)->hash, blake3_hex("sent 1"));
    EXPECT_EQ(server->requests_to("GET", "/files/big").size(), 4u);
  }
}

}  // namespace
}  // namespace zelkon::sync

// Tests of what the stand-in server offers the portal's pages: shares and links in the shapes
// the pages read, API keys per user, tokens that name their key, the event stream signed in by
// query, ZIP downloads, one file restored from a snapshot, and pages served from directories.
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fake_remote.h"
#include "fake_remote_test_util.h"

namespace zelkon::fake_remote {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kKey = "server-key";
constexpr const char* kRoot = "00000000-0000-0000-0000-000000000000";

// Owns the temporary directory and the server working in it. Clients made by client() talk to that
// server's port, so they are of use only between SetUp and TearDown.
class PortalRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_util::make_temp_dir();
    fs::create_directories(dir_ / "pages/sub");
    std::ofstream(dir_ / "pages/host.html") << "<!DOCTYPE html><title>host</title>";
    std::ofstream(dir_ / "pages/sub/app.js") << "export {};";
    // This file lies beside pages, not in it, so its text must never come back from a /portal/
    // request.
    std::ofstream(dir_ / "secret.txt") << "outside";
    auto started = FakeRemote::start(
        {.root = dir_ / "root", .api_key = kKey, .static_roots = {{"/portal/", dir_ / "pages"}}});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed at its assertion, and server_ is then still null. The
    // server stops before its directory is removed so that it does not work on vanishing files.
    if (server_) server_->stop();
    fs::remove_all(dir_);
  }

  httplib::Client client(std::optional<std::string> bearer = kKey) {
    return test_util::bearer_client(server_->port(), bearer);
  }

  // Sends and expects `status`; gives the answer's JSON (null for an empty body).
  json call(httplib::Client& cli, const std::string& method, const std::string& path, int status,
            const json& body = nullptr) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    // A null body sends neither content nor a content type, which is how a GET and an empty PUT
    // are made.
    if (!body.is_null()) {
      req.body = body.dump();
      req.set_header("Content-Type", "application/json");
    }
    auto res = cli.send(req);
    EXPECT_TRUE(res) << method << " " << path;
    // The function returns a value, so it cannot use ASSERT, which needs a void function; the
    // check above records the failure and this return avoids reading a missing response.
    if (!res) return nullptr;
    EXPECT_EQ(res->status, status) << method << " " << path << ": " << res->body;
    // With exceptions off, text that is not JSON gives a discarded value instead of throwing out
    // of the test.
    return res->body.empty() ? json(nullptr) : json::parse(res->body, nullptr, false);
  }

  std::string token_for(const std::string& key) {
    // The exchange is made without credentials, as the key travels in the body.
    auto anonymous = client(std::nullopt);
    return call(anonymous, "POST", "/auth/token", 200, {{"api_key", key}}).value("token", "");
  }

  fs::path dir_;
  std::unique_ptr<FakeRemote> server_;
};

// The claims of a token shaped as a JWT.
json claims_of(const std::string& token) {
  // The claims are the middle of three parts separated by dots; the signature is not checked.
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  std::string text = token.substr(first + 1, second - first - 1);
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // Each character adds six bits, and a byte is taken whenever eight are waiting. For "ey" the
    // values 30 and 50 make 1970 with 12 bits waiting; shifted right by 4 that is 123, the
    // character "{". The four bits left over go into the next byte.
    bits = (bits << 6) | static_cast<std::uint32_t>(std::strchr(digits, c) - digits);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // Bits already used stay in the upper part of the number, so the mask is needed to keep only
      // the current byte.
      bytes += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return json::parse(bytes, nullptr, false);
}

// Follows shares and links from creation to removal. The folder is shared as "/docs/" and read
// back as "/docs", and one request naming a user and a group yields a row for each.
TEST_F(PortalRoutesTest, SharesAreRowsPerUserAndGroupAndLinksCarryTheirExpiry) {
  auto cli = client();
  call(cli, "POST", "/files/share", 200,
       {{"paths", {"/docs/"}},
        {"users", {"user-1"}},
        {"groups", {"staff"}},
        {"permissions", ".r..l..."}});
  auto shares = call(cli, "GET", "/files/shares?path=%2Fdocs", 200)["shares"];
  ASSERT_EQ(shares.size(), 2u);
  // The ids are dropped so that whole rows can be compared with fixed values.
  for (auto& row : shares) row.erase("id");
  EXPECT_EQ(shares[0], (json{{"user_id", "user-1"},
                             {"username", "alice"},
                             {"group", "user:user-1"},
                             {"path", "/docs"},
                             {"path_pattern", "/docs"},
                             {"allow", ".r..l..."}}));
  EXPECT_EQ(shares[1], (json{{"group", "staff"},
                             {"path", "/docs"},
                             {"path_pattern", "/docs"},
                             {"allow", ".r..l..."}}));
  // The query matches the exact path: a share on the folder above is not listed for an entry below
  // it.
  EXPECT_EQ(call(cli, "GET", "/files/shares?path=%2Fdocs%2Fa", 200)["shares"], json::array());

  // Refusals: nobody to share with, a user the server does not know, a short pattern.
  for (const json& bad :
       {json{{"paths", {"/docs"}}, {"permissions", "--------"}},
        json{{"paths", {"/docs"}}, {"users", {"nobody"}}, {"permissions", "--------"}},
        json{{"paths", {"/docs"}}, {"groups", {"staff"}}, {"permissions", "r"}}}) {
    call(cli, "POST", "/files/share", 400, bad);
  }

  // The group staff holds alice and bob; bob sees the folder through it.
  auto bob = client(
      call(cli, "POST", "/auth/keys", 201, {{"expires_in_days", 1}, {"user_id", "user-2"}})["key"]
          .get<std::string>());
  EXPECT_EQ(
      call(bob, "GET", "/files/shared-with-me", 200),
      (json{{"paths",
             {{{"path", "/docs"}, {"path_pattern", nullptr}, {"permissions", ".r..l..."}}}}}));
  // The caller here is the root user, whom neither the row for alice nor the one for staff names.
  EXPECT_EQ(call(cli, "GET", "/files/shared-with-me", 200), (json{{"paths", json::array()}}));
  call(cli, "DELETE", "/files/shares", 204,
       {{"path", "/docs/"}, {"group", "staff"}, {"path_pattern", "/docs"}});
  // Repeating the same removal must give 404, which shows that the first one really took the row
  // away.
  call(cli, "DELETE", "/files/shares", 404,
       {{"path", "/docs/"}, {"group", "staff"}, {"path_pattern", "/docs"}});
  EXPECT_EQ(call(bob, "GET", "/files/shared-with-me", 200), (json{{"paths", json::array()}}));
  // The row made for alice alone survives the removal of the group's row.
  EXPECT_EQ(call(cli, "GET", "/files/shares?path=%2Fdocs", 200)["shares"].size(), 1u);

  // Taken before the link is made, so the server's clock reading cannot be earlier and the lower
  // bound holds exactly. The upper bound allows a day of slack, with 86,400,000 ms to the day.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto year = call(cli, "POST", "/files/share-link", 201,
                   {{"paths", {"/docs/a.txt"}},
                    {"expires_in_days", 365},
                    {"base_url", "http://share.example/"}});
  auto never = call(cli, "POST", "/files/share-link", 201,
                    {{"paths", {"/docs/a.txt"}}, {"expires_in_days", nullptr}, {"base_url", "x"}});
  std::string key = year["key_id"];
  // The base URL was given with a trailing slash, which must not appear twice in the link.
  EXPECT_EQ(year["url"], "http://share.example/s/" + key);
  EXPECT_GE(year["expires_at"].get<std::int64_t>(), before + 365LL * 86'400'000);
  EXPECT_LT(year["expires_at"].get<std::int64_t>(), before + 366LL * 86'400'000);
  EXPECT_TRUE(never["expires_at"].is_null());
  auto links = call(cli, "GET", "/files/share-links?path=%2Fdocs%2Fa.txt", 200)["links"];
  ASSERT_EQ(links.size(), 2u);
  // Links come back in the order they were made, so the one with the yearly expiry is first.
  EXPECT_EQ(links[0]["key_id"], key);
  EXPECT_TRUE(links[0]["label"].is_null());
  call(cli, "DELETE", "/files/share-links/" + key, 204);
  call(cli, "DELETE", "/files/share-links/" + key, 404);
  EXPECT_EQ(call(cli, "GET", "/files/share-links?path=%2Fdocs%2Fa.txt", 200)["links"].size(), 1u);
}

// A user other than root lists nothing outside what is shared with them and, inside a shared
// folder, the entries with that share's permissions; a shared file is named as its folder and
// its name, with the file's size and type.
TEST_F(PortalRoutesTest, OtherUsersListOnlyWhatIsSharedWithThem) {
  auto cli = client();
  // No body is sent, so the file is empty; the size of 0 expected below comes from here.
  call(cli, "PUT", "/files/docs/sub/report.txt", 201);
  call(cli, "PUT", "/files/team/plan.txt", 201);
  call(cli, "POST", "/files/share", 200,
       {{"paths", {"/docs/sub/report.txt"}}, {"users", {"user-2"}}, {"permissions", ".r..l..."}});
  call(cli, "POST", "/files/share", 200,
       {{"paths", {"/team/"}}, {"groups", {"ops"}}, {"permissions", "crudl..."}});
  auto bob = client(
      call(cli, "POST", "/auth/keys", 201, {{"expires_in_days", 1}, {"user_id", "user-2"}})["key"]
          .get<std::string>());

  auto shared = call(bob, "GET", "/files/shared-with-me", 200)["paths"];
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared[0]["path"], "/docs/sub");
  // Sharing the single file yields its folder as path and its name as pattern, while the shared
  // folder further down keeps a null pattern.
  EXPECT_EQ(shared[0]["path_pattern"], "report.txt");
  EXPECT_EQ(shared[0]["permissions"], ".r..l...");
  EXPECT_EQ(shared[0]["size"], 0);
  EXPECT_EQ(shared[0]["content_type"], "text/plain");
  EXPECT_EQ(shared[1],
            (json{{"path", "/team"}, {"path_pattern", nullptr}, {"permissions", "crudl..."}}));

  struct Case {
    const char* folder;
    std::vector<std::string> names;
    const char* rights;
  };
  // The first three folders answer 200 with no entries. That includes /docs/sub, whose file is
  // shared: a share on a file does not open the listing of its folder. Their empty rights are
  // never compared, as the loop over items does not run.
  for (const Case& c :
       {Case{"/files/%2F", {}, ""}, Case{"/files/docs/", {}, ""}, Case{"/files/docs/sub/", {}, ""},
        Case{"/files/team/", {"plan.txt"}, "crudl..."}}) {
    auto page = call(bob, "GET", c.folder, 200);
    std::vector<std::string> names;
    for (const auto& item : page["items"]) {
      names.push_back(item["name"]);
      EXPECT_EQ(item["effective_permissions"], c.rights) << c.folder;
    }
    EXPECT_EQ(names, c.names) << c.folder;
    EXPECT_EQ(page["total"], c.names.size()) << c.folder;
  }
  // The root user lists the tree as it is.
  EXPECT_EQ(call(cli, "GET", "/files/%2F", 200)["total"], 2);
}

TEST_F(PortalRoutesTest, UsersAndGroupsIncludeTheRootUserAndTheUsersOwnGroups) {
  auto cli = client();
  auto users = call(cli, "GET", "/auth/keys/users", 200)["items"];
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[0], (json{{"user_id", kRoot}, {"username", "root"}}));
  EXPECT_EQ(users[1], (json{{"user_id", "user-1"}, {"username", "alice"}}));
  std::vector<std::string> groups;
  auto listed = call(cli, "GET", "/system/groups", 200);
  for (const auto& group : listed["items"]) {
    groups.push_back(group["name"]);
  }
  // The named groups come first, then one group for each user in the order of the user list.
  EXPECT_THAT(groups, ElementsAre("staff", "ops", std::string("user:") + kRoot, "user:user-1",
                                  "user:user-2", "user:user-3"));
}

// Follows a key made for alice through its whole life: creation, exchange for a token, use,
// renaming and revocation. It also checks what she may not do with the keys of others.
TEST_F(PortalRoutesTest, KeysBelongToTheirUsersAndRevokingOneEndsItsTokens) {
  auto admin = client();
  auto own = call(admin, "GET", "/auth/keys", 200)["items"];
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["user_id"], kRoot);
  EXPECT_FALSE(own[0].contains("key")) << "secrets are shown once, at creation";

  auto made = call(admin, "POST", "/auth/keys", 201,
                   {{"expires_in_days", 30}, {"label", "CI"}, {"user_id", "user-1"}});
  std::string secret = made["key"];
  std::string key_id = made["key_id"];
  EXPECT_EQ(made["label"], "CI");
  std::string token = token_for(secret);
  EXPECT_EQ(claims_of(token)["sub"], "user-1");
  EXPECT_EQ(claims_of(token)["key_id"], key_id);
  // The server key is exchanged in the same way and its token speaks for the root user.
  EXPECT_EQ(claims_of(token_for(kKey))["sub"], kRoot);

  // The client holds the token and not the secret, so the 401 after revocation shows that a token
  // already issued stops working with its key.
  auto alice = client(token);
  auto hers = call(alice, "GET", "/auth/keys", 200)["items"];
  ASSERT_EQ(hers.size(), 1u);
  EXPECT_EQ(hers[0]["username"], "alice");
  EXPECT_EQ(hers[0]["is_revoked"], false);
  call(alice, "GET", "/auth/keys/admin", 403);
  call(alice, "DELETE", "/auth/keys/admin/" + key_id, 403);
  // This refusal is a 400 and not a 403 because KeyBook::create reports it like any other bad
  // body.
  call(alice, "POST", "/auth/keys", 400, {{"expires_in_days", 1}, {"user_id", "user-2"}});
  call(alice, "POST", "/auth/keys", 400, {{"label", "no expiry"}});
  // Her own second key, already expired: listed, but no token for it.
  auto expired = call(alice, "POST", "/auth/keys", 201, {{"expires_in_days", -1}});
  auto anonymous = client(std::nullopt);
  call(anonymous, "POST", "/auth/token", 401, {{"api_key", expired["key"]}});

  call(admin, "PATCH", "/auth/keys/admin/" + key_id, 200, {{"label", "Renamed"}});
  call(admin, "PATCH", "/auth/keys/admin/nope", 404, {{"label", "x"}});
  auto all = call(admin, "GET", "/auth/keys/admin", 200)["items"];
  std::map<std::string, json> by_id;
  for (const auto& key : all) by_id[key["key_id"]] = key;
  // The three are the server key, the CI key and the one already expired, which stays listed.
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id[key_id]["label"], "Renamed");

  call(admin, "DELETE", "/auth/keys/admin/" + key_id, 204);
  call(alice, "GET", "/auth/keys", 401);
  call(anonymous, "POST", "/auth/token", 401, {{"api_key", secret}});
  // Keys are listed in the order they were added: the server key at 0 and the revoked CI key at 1.
  EXPECT_EQ(call(admin, "GET", "/auth/keys/admin", 200)["items"][1]["is_revoked"], true);
  call(admin, "DELETE", "/auth/keys/admin/nope", 404);
}

TEST_F(PortalRoutesTest, EventStreamTakesItsTokenFromTheQueryAndMarksFolders) {
  auto anonymous = client(std::nullopt);
  EXPECT_EQ(anonymous.Get("/system/events?token=wrong")->status, 401);
  std::string token = token_for(kKey);
  std::string received;
  std::mutex mu;
  // Reading the stream blocks for as long as it is open, so it needs a thread of its own while the
  // test causes the events.
  std::thread reader([&] {
    auto cli = client(std::nullopt);
    cli.set_read_timeout(10, 0);
    cli.Get("/system/events?token=" + token, [&](const char* data, std::size_t size) {
      std::lock_guard lock(mu);
      received.append(data, size);
      return true;
    });
  });
  // Events caused before the reader has subscribed could be missed, so nothing is changed until
  // the server counts one subscriber.
  ASSERT_TRUE(server_->wait_for_event_subscribers(1, 5s));
  auto cli = client();
  call(cli, "POST", "/files/mkdir", 201, {{"path", "/docs"}});
  ASSERT_EQ(cli.Put("/files/docs/a.txt", "a", "text/plain")->status, 201);
  // Closing the streams ends the reader's request, which lets join return. After that no other
  // thread touches received, so it is read below without the lock.
  server_->close_event_streams();
  reader.join();
  // The raw text is compared, so the member order counts. A folder's entry carries entry_type,
  // while the uploaded file's entry has a path alone.
  EXPECT_NE(received.find(R"("entries":[{"entry_type":"directory","path":"/docs"}])"),
            std::string::npos)
      << received;
  EXPECT_NE(received.find(R"("entries":[{"path":"/docs/a.txt"}])"), std::string::npos) << received;
}

// The entries of a ZIP archive by name, each checked against its CRC-32.
std::map<std::string, std::string> unzip(const std::string& zip) {
  std::map<std::string, std::string> out;
  // Numbers are stored with the low byte first. The cast to unsigned char comes before widening,
  // as a byte above 0x7f could otherwise turn negative and fill the upper bits.
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at]) |
                                      static_cast<unsigned char>(zip[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::size_t at = 0;
  // Each entry begins with a fixed header of 30 bytes, followed by the name, an extra field and
  // the data. The length is tested first so that the reads stay inside the string.
  while (at + 30 <= zip.size() && u32(at) == 0x04034b50) {
    std::uint32_t crc = u32(at + 14);
    std::uint32_t size = u32(at + 18);
    std::uint32_t name_length = u16(at + 26);
    std::uint32_t extra = u16(at + 28);
    std::string name = zip.substr(at + 30, name_length);
    // The bytes are taken as they stand, without inflating, so this reads only archives whose
    // entries are stored uncompressed.
    std::string bytes = zip.substr(at + 30 + name_length + extra, size);
    EXPECT_EQ(crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()), crc) << name;
    out[name] = bytes;
    // For "sub/b.txt" holding "bee", with no extra field, the step is 30 + 9 + 0 + 3 = 42, where
    // the next header must begin.
    at += 30 + name_length + extra + size;
  }
  EXPECT_EQ(u32(at), 0x02014b50u) << "the central directory follows the entries";
  return out;
}

// Selects a folder and a file from different places. Comparing the whole map shows both that names
// start at the selected item and that /docs/skip.txt, beside the chosen folder, stays out.
TEST_F(PortalRoutesTest, DownloadZipsFilesAndFoldersOfTheSelection) {
  auto cli = client();
  for (auto [path, text] : {std::pair{"/docs/sub/b.txt", "bee"},
                            {"/docs/sub/deep/c.txt", "sea"},
                            {"/other.txt", "other"},
                            {"/docs/skip.txt", "no"}}) {
    ASSERT_EQ(cli.Put(std::string("/files") + path, text, "text/plain")->status, 201);
  }
  auto res =
      cli.Post("/files/download", R"({"paths":["/docs/sub","/other.txt"]})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/zip");
  EXPECT_EQ(unzip(res->body),
            (std::map<std::string, std::string>{
                {"sub/b.txt", "bee"}, {"sub/deep/c.txt", "sea"}, {"other.txt", "other"}}));
  call(cli, "POST", "/files/download", 404, {{"paths", {"/gone"}}});
  call(cli, "POST", "/files/download", 400, {{"paths", json::array()}});
  // A path that climbs above the root is refused while it is resolved, hence 400 and not the 404
  // of a missing one.
  call(cli, "POST", "/files/download", 400, {{"paths", {"/../x"}}});
}

TEST_F(PortalRoutesTest, OneFileIsRestoredFromASnapshot) {
  auto cli = client();
  ASSERT_EQ(cli.Put("/files/docs/a.txt", "one", "text/plain")->status, 201);
  ASSERT_EQ(cli.Put("/files/docs/b.txt", "bee", "text/plain")->status, 201);
  std::string id = call(cli, "POST", "/versions/snapshots", 201, {{"name", "first"}})["id"];
  // Replacing a file answers 200 where creating one answers 201, so these lines also confirm that
  // the snapshot was followed by overwrites.
  ASSERT_EQ(cli.Put("/files/docs/a.txt", "two", "text/plain")->status, 200);
  ASSERT_EQ(cli.Put("/files/docs/b.txt", "bee 2", "text/plain")->status, 200);
  ASSERT_EQ(cli.Put("/files/docs/new.txt", "new", "text/plain")->status, 201);
  EXPECT_EQ(call(cli, "POST", "/versions/restore/docs/a.txt", 200, {{"id", id}}),
            (json{{"restored", "/docs/a.txt"}, {"snapshot_id", id}}));
  EXPECT_EQ(cli.Get("/files/docs/a.txt")->body, "one");
  EXPECT_EQ(cli.Get("/files/docs/b.txt")->body, "bee 2") << "only the one file goes back";
  // The file exists now but was uploaded after the snapshot, so there is nothing to restore it
  // from.
  call(cli, "POST", "/versions/restore/docs/new.txt", 404, {{"id", id}});
  call(cli, "POST", "/versions/restore/docs/a.txt", 404, {{"id", "nope"}});
  // The body has no member "id", so the request fails on its form before any snapshot is looked
  // up.
  call(cli, "POST", "/versions/restore/docs/a.txt", 400, {{"name", id}});
}

TEST_F(PortalRoutesTest, PagesAreServedWithoutCredentialsFromTheirDirectoryOnly) {
  auto anonymous = client(std::nullopt);
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string type;
  };
  // The "%2E%2E" paths are encoded ".." steps aimed at secret.txt. A directory gives 404 because
  // only regular files are served, and PUT gives 401 because the open access to pages covers GET
  // alone.
  const Case cases[] = {
      {"GET", "/portal/host.html", 200, "text/html; charset=utf-8"},
      {"GET", "/portal/sub/app.js", 200, "application/javascript; charset=utf-8"},
      {"GET", "/portal/missing.html", 404, ""},
      {"GET", "/portal/sub", 404, ""},
      {"GET", "/portal/%2E%2E/secret.txt", 404, ""},
      {"GET", "/portal/sub/%2E%2E/%2E%2E/secret.txt", 404, ""},
      {"PUT", "/portal/host.html", 401, ""},
      {"GET", "/files/", 401, ""},
      // No client API here: a page looking for one learns so without signing in.
      {"GET", "/api/v1/preferences", 404, ""},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = anonymous.send(req);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    if (!c.type.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    }
    // Checked for every case, whatever its status: the word is the content of secret.txt.
    EXPECT_EQ(res->body.find("outside"), std::string::npos) << c.path;
  }
  EXPECT_EQ(anonymous.Get("/portal/host.html")->body, "<!DOCTYPE html><title>host</title>");
}

}  // namespace
}  // namespace zelkon::fake_remote

// End-to-end tests of the conflict, share and preferences routes through the real executable.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "api_instance.h"
#include "engine/digest.h"
#include "engine/path_utils.h"
#include "engine/read_file.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"
#include "engine/store_file.h"
#include "state/state_store.h"

namespace zelkon::e2e {
namespace {

engine::Bytes bytes_of(std::string_view s) { return engine::Bytes(s.begin(), s.end()); }

// Conflict records written through the engine into the state database before the client
// opens it: a.txt with two stored versions, b.txt whose versions are not in the database.
std::string seed_conflicts(const fs::path& database) {
  // The store is local to this function, so it is destroyed on return, before the caller starts a
  // client on the same file.
  auto store = state::StateStore::open(database.string());
  if (!store) return "open: " + store.error().text();
  engine::StorageEngine& engine = *store->engine();
  const auto context = engine::RequestContext::system();
  // The order matters: "old" goes in first and "new" second on the same path, so "new" is the
  // current version and "old" an earlier one that a resolve can bring back.
  auto old_version =
      engine::store_file(engine, context, "/docs/a.txt", bytes_of("old"), "text/plain");
  auto new_version =
      engine::store_file(engine, context, "/docs/a.txt", bytes_of("new"), std::nullopt);
  if (!old_version || !new_version) return "store failed";
  // The hash is taken over the encoded file record, not over the text of the file. A conflict side
  // must carry this value for its version to be found in the database.
  auto hash = [](const engine::FileRecord& record) {
    return engine::to_hex(*engine::file_content_hash(1, *record.encode(32)));
  };
  // The content type is passed as Json rather than as a string so that nullptr becomes a JSON
  // null.
  auto side = [](std::string h, Json type) {
    return Json{{"hash", std::move(h)},
                {"virtual_time", 3},
                {"node_id", 4},
                {"size", 5},
                {"content_type", std::move(type)}};
  };
  // Builds the text of one conflict record. Winner and loser are moved in, so each call needs its
  // own two sides.
  auto record = [&](const std::string& path, Json winner, Json loser) {
    return Json{
        {"path", path},       {"conflict_type", "both_modified"}, {"auto_winner", "remote"},
        {"created_at", 1700}, {"winner", std::move(winner)},      {"loser", std::move(loser)}}
        .dump();
  };
  // The newer version is the winner and has no content type; the older one is the loser with
  // text/plain. Picking the loser therefore means going back to "old".
  const std::string a = record("/docs/a.txt", side(hash(*new_version), nullptr),
                               side(hash(*old_version), "text/plain"));
  // "00" and "11" are the hash of no stored version, so this record can be listed and dismissed
  // but not resolved.
  const std::string b = record("/docs/b.txt", side("00", nullptr), side("11", nullptr));
  // A record lives at the conflict directory, then the document's own path, then "/.meta":
  // /docs/a.txt becomes /.zelkon-conflicts/docs/a.txt/.meta.
  for (const auto& [path, text] : {std::pair{"/.zelkon-conflicts/docs/a.txt/.meta", a},
                                   std::pair{"/.zelkon-conflicts/docs/b.txt/.meta", b}}) {
    if (!engine::store_file(engine, context, path, bytes_of(text), std::nullopt)) return "meta";
  }
  // Empty means success; the other returns name the step that failed, and the caller's comparison
  // with "" prints that text.
  return "";
}

// Follows the number of records through the test: 2 after seeding and after the refusals, 1 once
// a.txt is resolved, still 1 after the failed resolve of b.txt, and 0 once b.txt is dismissed.
TEST(ConflictRoutes, ListDismissResolveAndTheirFailures) {
  Sandbox sandbox;
  fs::create_directories(sandbox.root() / "data");
  ASSERT_EQ(seed_conflicts(sandbox.root() / "data" / "state.zelkon"), "");
  ApiInstance api(sandbox);
  ASSERT_TRUE(api.start());

  auto list = api.get("/api/v1/conflicts");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json().size(), 2u) << list.body;
  // Compares the raw text, so the member order is checked too. Only the loser of a.txt has
  // text/plain, so the match also shows that a.txt is listed first.
  EXPECT_EQ(list.body.find("[{\"auto_winner\":\"remote\",\"conflict_type\":\"both_modified\","
                           "\"created_at\":1700,\"loser\":{\"content_type\":\"text/plain\","),
            0u)
      << list.body;
  EXPECT_EQ(list.json()[0]["winner"]["content_type"], nullptr);

  // An empty error means that only the status is checked. An unknown path gives 404 from dismiss
  // but 500 from resolve, and the pick value is case-sensitive: "Winner" is refused.
  const struct {
    std::string route;
    Json body;
    int status;
    std::string error;
  } refusals[] = {
      {"resolve",
       {{"path", "/docs/a.txt"}, {"pick", "Winner"}},
       400,
       "bad request: invalid pick value 'Winner': must be 'winner' or 'loser'"},
      {"dismiss", {{"path", "/docs/none.txt"}}, 404, ""},
      {"resolve", {{"path", "/docs/none.txt"}, {"pick", "winner"}}, 500, ""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.route + " " + c.body.dump());
    auto answer = api.post("/api/v1/conflicts/" + c.route, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.json()["error"], c.error);
    }
  }
  EXPECT_NE(api.post("/api/v1/conflicts/dismiss", {{"path", "/docs/none.txt"}})
                .json()["error"]
                .get<std::string>()
                .find("No conflict found for path: /docs/none.txt"),
            std::string::npos);
  // None of the refused requests removed a record.
  EXPECT_EQ(api.get("/api/v1/conflicts").json().size(), 2u);

  // Resolve with the loser makes the old version current; the record goes.
  auto resolved =
      api.post("/api/v1/conflicts/resolve", {{"path", "/docs/a.txt"}, {"pick", "loser"}});
  EXPECT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_EQ(resolved.body, R"({"path":"/docs/a.txt","pick":"loser","resolved":true})");
  // b.txt's versions are not stored: the engine finds no picked version (404); the record stays.
  EXPECT_EQ(
      api.post("/api/v1/conflicts/resolve", {{"path", "/docs/b.txt"}, {"pick", "winner"}}).status,
      404);
  EXPECT_EQ(api.get("/api/v1/conflicts").json().size(), 1u);
  auto dismissed = api.post("/api/v1/conflicts/dismiss", {{"path", "/docs/b.txt"}});
  EXPECT_EQ(dismissed.body, R"({"dismissed":true,"path":"/docs/b.txt"})");
  // A second dismiss of the same path is a 404, not a silent success.
  EXPECT_EQ(api.post("/api/v1/conflicts/dismiss", {{"path", "/docs/b.txt"}}).status, 404);
  EXPECT_EQ(api.get("/api/v1/conflicts").body, "[]");
  // With nothing left, dismiss-all still succeeds and reports zero.
  EXPECT_EQ(api.post("/api/v1/conflicts/dismiss-all").body, R"({"dismissed_count":0})");
}

// Needs a sandbox of its own, since the test above empties the list. The count of 2 includes
// b.txt, so dismissing does not depend on stored versions.
TEST(ConflictRoutes, DismissAllCountsEveryRecord) {
  Sandbox sandbox;
  fs::create_directories(sandbox.root() / "data");
  ASSERT_EQ(seed_conflicts(sandbox.root() / "data" / "state.zelkon"), "");
  ApiInstance api(sandbox);
  ASSERT_TRUE(api.start());
  EXPECT_EQ(api.post("/api/v1/conflicts/dismiss-all").body, R"({"dismissed_count":2})");
  EXPECT_EQ(api.get("/api/v1/conflicts").body, "[]");
}

// `count` records of conflicts whose versions are not stored, /docs/f000.txt onwards.
std::string seed_many_conflicts(const fs::path& database, int count) {
  auto store = state::StateStore::open(database.string());
  if (!store) return "open: " + store.error().text();
  const auto context = engine::RequestContext::system();
  for (int i = 0; i < count; ++i) {
    // The number is padded with zeros to 64 hexadecimal digits, so i = 10 gives 63 zeros and then
    // "a". Both sides of a record share this value.
    const Json side = {{"hash", fmt::format("{:064x}", i)},
                       {"virtual_time", 3},
                       {"node_id", 4},
                       {"size", 5},
                       {"content_type", nullptr}};
    // Three digits keep name order equal to number order for up to 1000 records, f000 to f999.
    const std::string path = fmt::format("/docs/f{:03}.txt", i);
    const std::string text = Json{
        {"path", path},
        {"conflict_type", "both_modified"},
        {"auto_winner", "remote"},
        {"created_at", 1700 + i},
        {"winner", side},
        {"loser", side}}.dump();
    if (!engine::store_file(*store->engine(), context, "/.zelkon-conflicts" + path + "/.meta",
                            bytes_of(text), std::nullopt))
      return "meta " + path;
  }
  return "";
}

// The desktop window's view asks for gzip: a long list goes out compressed, inflates to the
// plain answer, follows each change, and HEAD announces the same; other clients get identity.
TEST(ConflictRoutes, LongListGoesOutGzipToClientsThatAskForIt) {
  Sandbox sandbox;
  fs::create_directories(sandbox.root() / "data");
  ASSERT_EQ(seed_many_conflicts(sandbox.root() / "data" / "state.zelkon", 100), "");
  ApiInstance api(sandbox);
  ASSERT_TRUE(api.start());
  const httplib::Headers gzip = {{"Accept-Encoding", "gzip, deflate"}};
  // Two clients are needed: one inflates the body for comparison with the plain answer, the other
  // keeps the bytes as sent so that their size can be measured.
  httplib::Client inflating("127.0.0.1", api.port());
  httplib::Client raw("127.0.0.1", api.port());
  raw.set_decompress(false);

  // The second round repeats every check after one record has gone, which would expose a
  // compressed answer kept from before the change.
  for (std::size_t expected : {100u, 99u}) {
    auto plain = raw.Get("/api/v1/conflicts");
    ASSERT_TRUE(plain);
    EXPECT_EQ(Json::parse(plain->body).size(), expected);
    EXPECT_FALSE(plain->has_header("Content-Encoding"));
    // The plain answer carries Vary as well, since a cache must not hand it to a client that would
    // have been sent the gzip form, or the reverse.
    EXPECT_EQ(plain->get_header_value("Vary"), "Accept-Encoding");

    auto coded = raw.Get("/api/v1/conflicts", gzip);
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->get_header_value("Content-Encoding"), "gzip");
    EXPECT_EQ(coded->get_header_value("Vary"), "Accept-Encoding");
    EXPECT_LT(coded->body.size(), plain->body.size() / 4);
    auto inflated = inflating.Get("/api/v1/conflicts", gzip);
    ASSERT_TRUE(inflated);
    EXPECT_EQ(inflated->body, plain->body) << "the gzip form follows the change";

    auto head = raw.Head("/api/v1/conflicts", gzip);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->get_header_value("Content-Encoding"), "gzip");
    // HEAD has to announce the compressed length. The size of `coded` serves for this because the
    // raw client did not inflate it.
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(coded->body.size()));

    // The first round dismisses number 100 - 100 = 0, /docs/f000.txt, which leaves the 99 records
    // expected next; the second dismisses 100 - 99 = 1, /docs/f001.txt.
    auto dismissed = api.post("/api/v1/conflicts/dismiss",
                              {{"path", fmt::format("/docs/f{:03}.txt", 100 - expected)}});
    EXPECT_EQ(dismissed.status, 200) << dismissed.body;
  }
  // A short answer is left as it is.
  auto small = raw.Get("/api/v1/status", gzip);
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->has_header("Content-Encoding"));
  // An answer that is not compressed for its shortness does not name Accept-Encoding in Vary
  // either.
  EXPECT_FALSE(small->has_header("Vary"));
  EXPECT_EQ(Json::parse(small->body, nullptr, false).is_discarded(), false) << small->body;
}

// Gives each test a running client with two relationships: "rel" uses the configured connection,
// while "orphan" names a connection id that config.yaml does not hold, for the look-up failure.
class ShareRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    model::SyncRelationship r;
    r.id = "rel";
    r.name = "docs";
    r.remote_connection_id = std::string(kInstanceConnectionId);
    r.remote_path = "/docs/";
    r.local_path = (sandbox_.root() / "local").string();
    r.enabled = false;
    // Copied after `enabled` is cleared, so both relationships are disabled.
    model::SyncRelationship orphan = r;
    orphan.id = "orphan";
    orphan.remote_connection_id = "gone";
    orphan.local_path = (sandbox_.root() / "orphan").string();  // folders never nest
    api_ = std::make_unique<ApiInstance>(sandbox_, std::vector{r, orphan});
    // A fatal failure here keeps the test body from running, so tests may use api_ without
    // checking it.
    ASSERT_TRUE(api_->start());
  }
  // Returns copies of the recorded requests whose path begins with `prefix`. A short prefix also
  // catches longer routes: "/files/share-link" matches "/files/share-links" too, so clear the
  // recorded requests before counting.
  std::vector<fake_remote::RecordedRequest> remote_requests(std::string_view prefix) {
    std::vector<fake_remote::RecordedRequest> out;
    for (auto& r : api_->remote().requests())
      if (r.path.starts_with(prefix)) out.push_back(r);
    return out;
  }
  // Must stay declared before api_: ApiInstance keeps a reference to the sandbox, and members are
  // destroyed in reverse order, so the client ends before its directory is removed.
  Sandbox sandbox_;
  std::unique_ptr<ApiInstance> api_;
};

TEST_F(ShareRoutes, RelaysWithEncodingBaseUrlAndFailures) {
  // The path reaches the remote percent-encoded inside its one parameter.
  auto listed = api_->get("/api/v1/shares/rel?path=/a%20b%26c%23d%2Be/f");
  EXPECT_EQ(listed.status, 200) << listed.body;
  auto sent = remote_requests("/files/shares");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "path=/a%20b%26c%23d%2Be/f");
  api_->remote().clear_requests();
  EXPECT_EQ(api_->get("/api/v1/shares/rel/links").status, 200);
  // Without a path in the request, the remote is asked about "/".
  EXPECT_EQ(remote_requests("/files/share-links")[0].query, "path=/");

  // Link creation: base_url is the connection's normalised url and replaces one sent.
  api_->remote().clear_requests();
  auto link = api_->post("/api/v1/shares/rel/link", {{"paths", {"/docs/x"}}, {"base_url", "evil"}});
  EXPECT_EQ(link.status, 200) << link.body;
  auto created = remote_requests("/files/share-link");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(Json::parse(created[0].body)["base_url"], api_->remote().base_url());
  api_->remote().clear_requests();
  // A body that is not an object has no place for base_url and is passed on unchanged.
  EXPECT_EQ(api_->post("/api/v1/shares/rel/link", Json::array({1, 2})).status, 200);
  EXPECT_EQ(remote_requests("/files/share-link")[0].body, "[1,2]");

  // An empty 2xx answer is {"ok":true}.
  api_->remote().queue_status({"DELETE", "/files/shares"}, 204);
  auto unshared = api_->request("DELETE", "/api/v1/shares/rel", R"({"path":"/docs/x"})");
  EXPECT_EQ(unshared.status, 200);
  EXPECT_EQ(unshared.body, R"({"ok":true})");

  // 401 twice: two requests to the route, then 502 with the second status.
  api_->remote().clear_requests();
  // Both answers are queued in advance because a single call to the local API leads to two remote
  // requests.
  api_->remote().queue_status({"GET", "/auth/keys/users"}, 401);
  api_->remote().queue_status({"GET", "/auth/keys/users"}, 401);
  auto users = api_->get("/api/v1/shares/rel/users");
  EXPECT_EQ(users.status, 502);
  EXPECT_EQ(
      users.json(),
      (Json{{"category", "bad_gateway"},
            {"error", "bad gateway: server error: get users returned HTTP 401 Unauthorized"}}));
  EXPECT_EQ(remote_requests("/auth/keys/users").size(), 2u);

  // A remote 404 is a 502 too; a 2xx answer that is not JSON names the parse failure.
  api_->remote().queue_status({"GET", "/system/groups"}, 404);
  EXPECT_EQ(api_->get("/api/v1/shares/rel/groups").json()["error"],
            "bad gateway: server error: get groups returned HTTP 404 Not Found");
  api_->remote().queue_status({"POST", "/files/share"}, 200, "not json");
  auto shared = api_->post("/api/v1/shares/rel", {{"paths", {"/docs/x"}}});
  EXPECT_EQ(shared.status, 502);
  EXPECT_NE(shared.body.find("failed to parse share response: "), std::string::npos);

  // Key ids that could leave their one segment never reach the remote.
  api_->remote().clear_requests();
  // These decode to ".", ".." and "a/b". Each is refused with 400 before any request is sent, as
  // the empty list below shows.
  for (std::string key : {"%2E", "%2E%2E", "a%2Fb"}) {
    SCOPED_TRACE(key);
    auto revoked = api_->del("/api/v1/shares/rel/links/" + key);
    EXPECT_EQ(revoked.status, 400) << revoked.body;
  }
  EXPECT_TRUE(remote_requests("/files/").empty());
  // An encoded space is an acceptable key: the request does reach the remote, and the 502 reports
  // the remote's own refusal.
  auto missing_link = api_->del("/api/v1/shares/rel/links/k%20y");
  EXPECT_EQ(missing_link.status, 502);
  ASSERT_EQ(remote_requests("/files/share-links/").size(), 1u);
  EXPECT_EQ(remote_requests("/files/share-links/")[0].path, "/files/share-links/k y");

  // Look-up failures are not wrapped.
  EXPECT_EQ(api_->get("/api/v1/shares/orphan/users").json()["error"],
            "not found: connection not found: gone");
}

// Refusals run first, while preferences.yaml does not exist yet, so its absence proves that
// nothing was written. The file appears only with the first accepted change.
TEST(PreferencesRoutes, MergePatchRulesAndFile) {
  Sandbox sandbox;
  ApiInstance api(sandbox);
  ASSERT_TRUE(api.start());
  const fs::path file = api.config_file().parent_path() / "preferences.yaml";
  // The record is served in full even though no file exists; it is the baseline for the empty
  // patch below.
  const Json initial = api.get("/api/v1/preferences").json();
  ASSERT_TRUE(initial.contains("file_browser")) << initial.dump();

  // Each error_start is compared as a prefix only. The rows cover a wrong media type, the right
  // one in capitals, a body of blanks, which counts as invalid JSON and not as empty, and two
  // patches whose result is not a valid record. In a merge patch, a bare null replaces the whole
  // record.
  const struct {
    std::string content_type, body;
    int status;
    std::string error_start;
  } refusals[] = {
      {"application/json", "{}", 400,
       "bad request: PATCH /preferences requires Content-Type: application/merge-patch+json (got "
       "application/json)"},
      {"Application/Merge-Patch+Json", "{}", 400, "bad request: PATCH /preferences requires"},
      {"application/merge-patch+json", "   ", 400,
       "bad request: preferences patch is not valid JSON: "},
      {"application/merge-patch+json", "null", 400,
       "bad request: preferences patch produced invalid state: "},
      {"application/merge-patch+json", R"({"file_browser":{"show_hidden":"yes"}})", 400,
       "bad request: preferences patch produced invalid state: "},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.content_type + " " + c.body);
    auto answer = api.request("PATCH", "/api/v1/preferences", c.body, c.content_type);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.json()["error"].get<std::string>().rfind(c.error_start, 0), 0u) << answer.body;
    EXPECT_FALSE(fs::exists(file));
  }
  // No body: the current record, nothing written.
  auto empty = api.request("PATCH", "/api/v1/preferences", "",
                           "application/merge-patch+json; charset=utf-8");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json(), initial);
  EXPECT_FALSE(fs::exists(file));

  // The charset parameter after the media type is accepted. The unknown member does not fail the
  // patch but is dropped from the result.
  auto changed = api.request("PATCH", "/api/v1/preferences",
                             R"({"file_browser":{"show_hidden":true},"unknown":1})",
                             "application/merge-patch+json; charset=utf-8");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["file_browser"]["show_hidden"], true);
  EXPECT_FALSE(changed.json().contains("unknown"));
  EXPECT_EQ(read_yaml(file)["file_browser"]["show_hidden"], true);
  // Kept to show that a refused patch also leaves an existing file unchanged, byte for byte.
  const std::string saved = read_file(file);
  EXPECT_EQ(
      api.request("PATCH", "/api/v1/preferences", "null", "application/merge-patch+json").status,
      400);
  EXPECT_EQ(read_file(file), saved);
  EXPECT_EQ(api.get("/api/v1/preferences").json(), changed.json());
}

}  // namespace
}  // namespace zelkon::e2e

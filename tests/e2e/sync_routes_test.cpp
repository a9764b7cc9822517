// End-to-end tests of the sync relationship and loop routes through the real executable:
// statuses, texts and config.yaml after each change; loops following the relationships.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api_instance.h"

namespace zelkon::e2e {
namespace {

constexpr auto kSyncDeadline = std::chrono::seconds(60);

// Parent folders are made first because an ofstream creates none. The stream is a temporary, so it
// is flushed and closed by the end of the statement and the content is on disk when the function
// returns.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// An id that isn't in the list gives a null Json. A lookup such as ["name"] on that result then
// compares unequal to the wanted text, so the expectation fails without an exception.
Json find_in(const Json& list, const std::string& id) {
  for (const auto& item : list)
    if (item.value("id", "") == id) return item;
  return nullptr;
}

// False means either a row that says so or no row at all for the id. A caller that must tell a
// stopped loop from a deleted relationship has to look at the rows themselves.
bool is_running(const ApiInstance& api, const std::string& id) {
  for (const auto& row : api.get("/api/v1/sync/runner/status").json())
    if (row.value("relationship_id", "") == id) return row.value("running", false);
  return false;
}

// The steps share one running client and build on each other: `id` and `second_id` come from the
// creations, and each later step relies on the loops being as the previous step left them. A step
// moved or removed changes what the following ones should see.
TEST(SyncRelationshipRoutes, CreateReadChangeDeleteWithConfigReadBack) {
  Sandbox sandbox;
  ApiInstance api(sandbox);
  ASSERT_TRUE(api.remote_started());
  ASSERT_TRUE(api.start());

  // Refusals before anything is created.
  const fs::path nowhere = sandbox.root() / "never" / "made";
  Json body = relationship_body("docs", nowhere, "docs");
  // The connection is the one thing wrong in this body, so the 400 belongs to it. The missing
  // folder checked below shows that a refused creation leaves no directories behind.
  body["remote_connection_id"] = "no-such-connection";
  auto refused = api.post("/api/v1/sync", body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json(),
            (Json{{"category", "bad_request"},
                  {"error", "bad request: connection not found: no-such-connection"}}));
  EXPECT_FALSE(fs::exists(nowhere));
  write_text(sandbox.root() / "a-file", "x");
  // The path exists but is a regular file, which is a different case from a missing folder: that
  // one gets created.
  refused = api.post("/api/v1/sync", relationship_body("docs", sandbox.root() / "a-file", "docs"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error"], "configuration error: local path is not a directory: " +
                                         (sandbox.root() / "a-file").string());
  // This is well-formed JSON with a number where a name belongs, and it gets 422. The refusals
  // above had readable bodies with unacceptable values, and got 400.
  auto unreadable = api.request("POST", "/api/v1/sync", "{\"name\":1}");
  EXPECT_EQ(unreadable.status, 422);

  // Creation: the folder chain is made, the remote path normalised, the loop started.
  const fs::path local = sandbox.root() / "deep" / "er" / "local";
  auto created = api.post("/api/v1/sync", relationship_body("b-docs", local, "docs"));
  // A fatal check, because the lines below read the id out of the body and everything after
  // depends on it.
  ASSERT_EQ(created.status, 201) << created.body;
  const Json record = created.json();
  const std::string id = record["id"];
  EXPECT_EQ(id.size(), 36u);
  // "docs" was sent without slashes and comes back with one on each side.
  EXPECT_EQ(record["remote_path"], "/docs/");
  EXPECT_EQ(record["enabled"], true);
  EXPECT_EQ(record["filter"], nullptr);
  EXPECT_EQ(record["delete_propagation"],
            (Json{{"local_to_remote", false}, {"remote_to_local", false}}));
  EXPECT_EQ(record["created_at"], record["updated_at"]);
  EXPECT_TRUE(fs::is_directory(local));
  // The status is read once, without waiting, so the loop must already be listed as running when
  // the creation has been answered.
  EXPECT_TRUE(is_running(api, id));
  // A second relationship on the same folder, or one inside it, would sync its files twice.
  for (const fs::path& overlapping : {local, local / "inner"}) {
    // Remote path and direction differ from the first relationship, so the shared local folder is
    // what remains to refuse. The list of exactly two further down also shows that neither attempt
    // was stored.
    auto nested =
        api.post("/api/v1/sync", relationship_body("A-first", overlapping, "/", "pull_only"));
    EXPECT_EQ(nested.status, 400) << nested.body;
  }
  auto second = api.post("/api/v1/sync",
                         relationship_body("A-first", sandbox.root() / "beside", "/", "pull_only"));
  ASSERT_EQ(second.status, 201) << second.body;
  const std::string second_id = second.json()["id"];

  // The list is ordered by name; config.yaml holds both.
  auto list = api.get("/api/v1/sync").json();
  ASSERT_EQ(list.size(), 2u);
  // "A-first" was created last yet comes first, which rules out creation order.
  EXPECT_EQ(list[0]["name"], "A-first");
  EXPECT_EQ(list[1]["name"], "b-docs");
  Json yaml = api.config_yaml();
  ASSERT_EQ(yaml["relationships"].size(), 2u) << yaml.dump();
  EXPECT_EQ(find_in(yaml["relationships"], id)["local_path"], local.string());
  // The whole record is compared, so creating the second relationship must have left every member
  // of the first as it was, `updated_at` included.
  EXPECT_EQ(api.get("/api/v1/sync/" + id).json(), record);

  // PATCH: an empty filter clears it, members change, the loop keeps running.
  auto patched = api.patch("/api/v1/sync/" + id,
                           Json{{"name", "b-renamed"}, {"filter", "*.txt"}, {"remote_path", "x"}});
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.json()["filter"], "*.txt");
  EXPECT_EQ(patched.json()["remote_path"], "/x/");
  patched = api.patch("/api/v1/sync/" + id, Json{{"filter", ""}});
  EXPECT_EQ(patched.json()["filter"], nullptr);
  // Only `filter` was sent this time, so the name from the previous PATCH must survive: members
  // absent from the body are left alone.
  EXPECT_EQ(patched.json()["name"], "b-renamed");
  EXPECT_TRUE(is_running(api, id));
  // `yaml` is a parsed copy, so it has to be read again after each change.
  yaml = api.config_yaml();
  EXPECT_EQ(find_in(yaml["relationships"], id)["name"], "b-renamed");
  EXPECT_EQ(find_in(yaml["relationships"], id)["remote_path"], "/x/");

  // The not-found forms differ by route.
  const struct {
    std::string method, path;
    int status;
    std::string error;
  } missing[] = {
      {"GET", "/api/v1/sync/nope", 404, "not found: sync relationship not found: nope"},
      {"PATCH", "/api/v1/sync/nope", 404, "not found: sync relationship not found: nope"},
      {"DELETE", "/api/v1/sync/nope", 404, "not found: sync relationship not found: nope"},
      {"POST", "/api/v1/sync/nope/enable", 404, "not found: sync relationship not found: nope"},
      {"POST", "/api/v1/sync/nope/start", 400,
       "bad request: configuration error: sync relationship not found: nope"},
      {"POST", "/api/v1/sync/nope/stop", 400,
       "bad request: configuration error: sync not running for relationship nope"},
      {"POST", "/api/v1/sync/nope/trigger", 404, "not found: sync relationship not found: nope"},
      {"POST", "/api/v1/sync/nope/force-resync", 404,
       "not found: sync relationship not found: nope"},
      {"GET", "/api/v1/shares/nope", 404, "not found: relationship not found: nope"},
  };
  // PATCH is given an empty object so that its answer turns on the unknown id and not on an absent
  // body. The other methods send no body.
  for (const auto& c : missing) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto answer = api.request(
        c.method, c.path, c.method == "PATCH" ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.json()["error"], c.error) << answer.body;
  }
  // Activity of an unknown id is an empty list, not a 404. An id of "%2E%2E", which decodes to
  // "..", is refused outright.
  EXPECT_EQ(api.get("/api/v1/sync/nope/activity").body, "[]");
  EXPECT_EQ(api.get("/api/v1/sync/%2E%2E/activity").status, 400);

  // Start and stop of one loop.
  auto again = api.post("/api/v1/sync/" + id + "/start");
  // The loop has been running since creation, so this start is a duplicate.
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.json()["error"].get<std::string>().find("sync already running for relationship"),
            std::string::npos);
  EXPECT_EQ(api.post("/api/v1/sync/" + id + "/stop").json(),
            (Json{{"message", "sync stopped for " + id}}));
  EXPECT_FALSE(is_running(api, id));
  // Starting it again matters for the next step, which needs a running loop to pause.
  EXPECT_EQ(api.post("/api/v1/sync/" + id + "/start").json(),
            (Json{{"message", "sync started for " + id}}));

  // Pause-all keeps `enabled`; resume-all starts the enabled ones only.
  ASSERT_EQ(api.post("/api/v1/sync/" + second_id + "/disable").json()["enabled"], false);
  // The second relationship was disabled just before, so resume-all has one loop to bring back and
  // one to leave alone.
  EXPECT_EQ(api.post("/api/v1/sync/pause-all").json(),
            (Json{{"message", "all sync runners paused"}}));
  EXPECT_FALSE(is_running(api, id));
  EXPECT_EQ(find_in(api.config_yaml()["relationships"], id)["enabled"], true);
  EXPECT_EQ(api.post("/api/v1/sync/resume-all").json(),
            (Json{{"message", "all enabled sync runners resumed"}}));
  EXPECT_TRUE(is_running(api, id));
  EXPECT_FALSE(is_running(api, second_id));
  auto enabled = api.post("/api/v1/sync/" + second_id + "/enable");
  EXPECT_EQ(enabled.json()["enabled"], true);
  // No start was requested here: enabling also starts the loop.
  EXPECT_TRUE(is_running(api, second_id));
  EXPECT_EQ(find_in(api.config_yaml()["relationships"], second_id)["enabled"], true);

  // DELETE stops the loop and answers 204, then 404.
  auto deleted = api.del("/api/v1/sync/" + id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_EQ(api.del("/api/v1/sync/" + id).status, 404);
  EXPECT_EQ(api.post("/api/v1/sync/" + id + "/stop").status, 400);  // no loop left
  auto rows = api.get("/api/v1/sync/runner/status").json();
  // Fatal, because rows[0] is read next. The deleted relationship must have lost its row, not
  // merely show as stopped.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["relationship_id"], second_id);
  yaml = api.config_yaml();
  ASSERT_EQ(yaml["relationships"].size(), 1u);
  EXPECT_EQ(yaml["relationships"][0]["id"], second_id);
}

// Many writers at once: every creation and every change reaches config.yaml.
TEST(SyncRelationshipRoutes, ConcurrentCreationsAndChangesAllLand) {
  // Fifty stored relationships are renamed while fifty new ones are created, one thread per
  // request. If two writers each saved config.yaml from their own older copy, one change would
  // vanish, and the comparison of names at the end would show it.
  Sandbox sandbox;
  std::vector<model::SyncRelationship> existing;
  for (int i = 0; i < 50; ++i) {
    model::SyncRelationship r;
    r.id = "rel-" + std::to_string(i);
    r.name = "old-" + std::to_string(i);
    r.remote_connection_id = std::string(kInstanceConnectionId);
    r.remote_path = "/p/";
    r.local_path = (sandbox.root() / ("existing-" + std::to_string(i))).string();
    r.enabled = false;
    existing.push_back(r);
  }
  ApiInstance api(sandbox, existing);
  ASSERT_TRUE(api.start());
  const fs::path local = sandbox.root() / "new";
  fs::create_directories(local);

  std::vector<std::thread> writers;
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed,
  // but growing the vector meanwhile would move the elements under them.
  std::vector<int> statuses(100, 0);
  for (int i = 0; i < 100; ++i) {
    // `i` is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    writers.emplace_back([&, i] {
      // Halving the index pairs the requests: 6 creates "new-3" in folder new/3, while 7 renames
      // "rel-3" to "patched-3".
      if (i % 2 == 0) {
        // Each in a folder of its own: nested local folders are refused.
        Json body = relationship_body("new-" + std::to_string(i / 2), local / std::to_string(i / 2),
                                      "/n/", "pull_only");
        statuses[i] = api.post("/api/v1/sync", body).status;
      } else {
        statuses[i] = api.patch("/api/v1/sync/rel-" + std::to_string(i / 2),
                                Json{{"name", "patched-" + std::to_string(i / 2)}})
                          .status;
      }
    });
  }
  // Every request must be answered before the statuses and the file are read.
  for (auto& w : writers) w.join();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(statuses[i], i % 2 == 0 ? 201 : 200) << i;

  Json yaml = api.config_yaml();
  ASSERT_TRUE(yaml.is_object()) << read_file(api.config_file());
  std::vector<std::string> names;
  for (const auto& r : yaml["relationships"]) names.push_back(r["name"]);
  // The threads finish in no fixed order, so both lists are sorted before they are compared.
  std::sort(names.begin(), names.end());
  std::vector<std::string> wanted;
  for (int i = 0; i < 50; ++i) {
    wanted.push_back("new-" + std::to_string(i));
    wanted.push_back("patched-" + std::to_string(i));
  }
  std::sort(wanted.begin(), wanted.end());
  // Equality of the full lists, 100 names each, catches a lost creation, a leftover "old-" name
  // and a duplicated entry alike.
  EXPECT_EQ(names, wanted);
}

}  // namespace
}  // namespace zelkon::e2e

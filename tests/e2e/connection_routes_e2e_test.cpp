// End-to-end tests of the connection, settings, health and recovery routes through the
// executable, and of the `connections` commands against them.
#include <sys/wait.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "files_routes_fixture.h"
#include "process_util.h"

namespace zelkon::e2e {
namespace {

using fake_remote::RouteMatch;

// An answer without an "error" member yields an empty string, so a comparison on it fails with
// readable text instead of an exception.
std::string error_of(const Answer& answer) { return answer.json().value("error", std::string()); }

// Follows one connection from creation to deletion, checking both the API answer and the config
// file at each stage. The two differ on purpose: answers show a null key and a tidy URL, while the
// file keeps the key and the text as it was written.
TEST_F(FilesRoutesFixture, ConnectionsAreListedSortedWithoutKeysAndSavedOnDisk) {
  auto config = base_config();
  // Copied from the fixture's own connection so that the fields not overwritten below stay valid;
  // each round replaces only the id, name and URL.
  auto hand_edited = config.connections[0];
  for (const char* name : {"beta", "Alpha", "alpha"}) {
    hand_edited.id = std::string("id-") + name;
    hand_edited.name = name;
    hand_edited.url = "  example.test:9/  ";
    config.connections.push_back(hand_edited);
  }
  start_client(config);
  auto list = get("/api/v1/connections");
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> names;
  for (const auto& c : list.json()) {
    names.push_back(c["name"]);
    EXPECT_TRUE(c["api_key"].is_null()) << c;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta", "stand-in"}));
  EXPECT_EQ(list.json()[0]["url"], "http://example.test:9");
  // The URL is normalised on the way out only.
  EXPECT_NE(read_file(config_file_).find("  example.test:9/  "), std::string::npos);

  auto created =
      call("POST", "/api/v1/connections",
           R"({"name":"new","url":"other.test//","auth_type":"api_key","api_key":"k1"})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The server picks the id, so every later step on this connection has to use the one from this
  // answer.
  const std::string id = created.json()["id"];
  EXPECT_EQ(created.json()["url"], "http://other.test");
  EXPECT_TRUE(created.json()["api_key"].is_null());
  EXPECT_EQ(created.json()["created_at"], created.json()["updated_at"]);
  const std::string file = read_file(config_file_);
  EXPECT_NE(file.find(id), std::string::npos);
  EXPECT_NE(file.find("k1"), std::string::npos) << "the key is kept on disk";
  // The mask leaves the nine permission bits, and the equality then demands exactly 0600: the file
  // holds keys, so a single group or other bit fails the test.
  EXPECT_EQ(fs::status(config_file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // An empty string clears an optional field and reads back as null, while the URL goes through
  // the same clean-up as on creation.
  auto patched =
      call("PATCH", "/api/v1/connections/" + id, R"({"share_base_url":"","url":"x.test/"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.json()["url"], "http://x.test");
  EXPECT_TRUE(patched.json()["share_base_url"].is_null());
  EXPECT_TRUE(patched.json()["api_key"].is_null());
  // Read again through a separate request, which shows that the change was stored and not merely
  // echoed by the PATCH.
  EXPECT_EQ(get("/api/v1/connections/" + id).json()["url"], "http://x.test");

  EXPECT_EQ(call("DELETE", "/api/v1/connections/" + id).status, 204);
  // Deletion is not silently repeatable: the second call finds nothing and names the id in its
  // 404.
  auto again = call("DELETE", "/api/v1/connections/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_of(again), "not found: connection not found: " + id);
  EXPECT_EQ(read_file(config_file_).find(id), std::string::npos);
  // Even a patch that changes nothing needs an existing connection.
  EXPECT_EQ(call("PATCH", "/api/v1/connections/nope", "{}").status, 404);
}

// Counts the exchanges at the fake remote: two browses share one token, then a PATCH makes the
// next browse fetch another, so the count goes from 1 to 2.
TEST_F(FilesRoutesFixture, ChangingOrDeletingAConnectionDropsItsCachedToken) {
  start_client();
  const std::string browse = "/api/v1/browse/" + std::string(kRelationshipId);
  ASSERT_EQ(get(browse).status, 200);
  ASSERT_EQ(get(browse).status, 200);
  EXPECT_EQ(remote_->tokens_issued(), 1u) << "the token is reused";
  const std::string path = "/api/v1/connections/" + std::string(kConnectionId);
  // Only the name changes, neither the URL nor the key, and still the cached token has to go.
  ASSERT_EQ(call("PATCH", path, R"({"name":"renamed"})").status, 200);
  ASSERT_EQ(get(browse).status, 200);
  EXPECT_EQ(remote_->tokens_issued(), 2u) << "a fresh exchange after the change";
}

// Covers the ways a probe can end: an answer, an HTTP error, a timeout, a refused connection and
// an unknown id. All but the last give HTTP 200 from the route itself, with the outcome in the
// body.
TEST_F(FilesRoutesFixture, ConnectionTestOutcomes) {
  ::setenv("ZELKON_CONNECTION_TEST_TIMEOUT_MS", "500", 1);
  auto config = base_config();
  auto dead = config.connections[0];
  dead.id = "dead";
  // A port picked as free should have no listener, so connecting fails at once instead of running
  // into the timeout.
  dead.url = "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port());
  config.connections.push_back(dead);
  // Has to run between setting and unsetting the variable: the client takes the 500 ms limit from
  // the environment at its start, and later tests must not inherit it.
  start_client(config);
  ::unsetenv("ZELKON_CONNECTION_TEST_TIMEOUT_MS");
  const std::string test = "/api/v1/connections/" + std::string(kConnectionId) + "/test";

  // The health pinger probes the same route on its own; only this call's probe is looked at.
  remote_->clear_requests();
  auto ok = call("POST", test);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["success"], true);
  EXPECT_EQ(ok.json()["message"], "connected (HTTP 200)");
  EXPECT_TRUE(ok.json()["latency_ms"].is_number_unsigned());
  auto probes = remote_->requests_to("GET", "/system/health");
  // Fatal on purpose, as calling front() on an empty list is undefined.
  ASSERT_FALSE(probes.empty());
  // The key itself, not a token from the exchange.
  EXPECT_EQ(probes.front().header("authorization"), "Bearer " + std::string(kRemoteKey));

  // Every probe fails while this case runs, so that the pinger cannot take the only failure.
  remote_->set_status(RouteMatch{"GET", "/system/health"}, 503);
  auto unavailable = call("POST", test);
  remote_->set_status(RouteMatch{"GET", "/system/health"}, 0);
  // A 503 is a failed test but still an answer, so a latency is reported, unlike in the timeout
  // case below.
  EXPECT_EQ(unavailable.json()["success"], false);
  EXPECT_EQ(unavailable.json()["message"], "server returned HTTP 503");
  EXPECT_TRUE(unavailable.json()["latency_ms"].is_number());

  // Ten times the 500 ms limit, so the limit is sure to end the probe first.
  remote_->set_delay(RouteMatch{"GET", "/system/health"}, std::chrono::seconds(5));
  auto slow = call("POST", test);
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.json()["message"], "connection timed out (500ms)");
  EXPECT_TRUE(slow.json()["latency_ms"].is_null());
  remote_->set_delay(RouteMatch{"GET", "/system/health"}, std::chrono::milliseconds(0));

  auto refused = call("POST", "/api/v1/connections/dead/test");
  EXPECT_EQ(refused.json()["success"], false);
  // Only the prefix is fixed; the reason that follows it is left open.
  EXPECT_TRUE(refused.json()["message"].get<std::string>().starts_with("connection failed: "));
  EXPECT_EQ(call("POST", "/api/v1/connections/none/test").status, 404);
}

// These routes work on the whole connection, not on a relationship, so paths count from the
// remote's root and "/docs" stays visible in the answers.
TEST_F(FilesRoutesFixture, FolderPickerPortalLinkAndProxy) {
  start_client();
  write_remote("docs/a/x.txt", "x");
  write_remote("docs/b/y.txt", "y");
  write_remote("docs/file.txt", "f");
  const std::string base = "/api/v1/connections/" + std::string(kConnectionId);
  // Without a leading slash, with an encoded one and with surplus trailing ones: each has to come
  // out as "/docs".
  for (const std::string query : {"?path=docs", "?path=%2Fdocs", "?path=%2Fdocs%2F%2F%2F"}) {
    SCOPED_TRACE(query);
    auto listing = get(base + "/browse" + query);
    ASSERT_EQ(listing.status, 200) << listing.body;
    // Comparing the whole body also proves that file.txt is left out, since the picker offers
    // folders only.
    EXPECT_EQ(listing.body, R"({"path":"/docs","entries":[{"name":"a","full_path":"/docs/a"},)"
                            R"({"name":"b","full_path":"/docs/b"}]})");
  }
  // The remote's 404 turns into a 502, so that it cannot be mistaken for an unknown connection.
  // The message shows the path as sent, with a slash added at both ends.
  auto missing = get(base + "/browse?path=nope");
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(error_of(missing),
            "bad gateway: server error: remote returned HTTP 404 Not Found for /nope/");

  auto portal = get(base + "/portal-url?path=my%20docs");
  ASSERT_EQ(portal.status, 200) << portal.body;
  const std::string url = portal.json()["url"];
  // The token between the two fixed ends varies, so the start and the end are checked separately.
  EXPECT_TRUE(url.starts_with(remote_->base_url() + "/?token=")) << url;
  EXPECT_TRUE(url.ends_with("&page=files&path=/my%20docs")) << url;

  // What follows "/proxy" is sent on as the remote path, and the query goes with it unchanged.
  auto stats = get(base + "/proxy/system/stats?a=1");
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_TRUE(stats.json().contains("files")) << stats.body;
  EXPECT_EQ(remote_->requests_to("GET", "/system/stats").back().query, "a=1");
  // Remote content is served under the client's own origin; the bare sandbox directive makes
  // browsers give it an opaque origin and run no scripts.
  EXPECT_EQ(stats.header("Content-Security-Policy"), "sandbox");

  // The proxy hands a remote error through with its own status, body and type, where the folder
  // picker above wraps it in a 502.
  remote_->queue_status(RouteMatch{"GET", "/system/stats"}, 404, "<h1>gone</h1>", "text/html");
  auto gone = get(base + "/proxy/system/stats");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "<h1>gone</h1>");
  EXPECT_EQ(gone.header("Content-Type"), "text/html");
  // Keeps a browser from guessing another type than the one the remote declared.
  EXPECT_EQ(gone.header("X-Content-Type-Options"), "nosniff");

  // A large body passes through whole.
  write_remote("big.bin", std::string(3 << 20, 'b'));
  auto big = get(base + "/proxy/files/big.bin");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 3u << 20);
}

// The rows run in order against one client, so the last accepted interval, 3600, is what the
// settings hold afterwards.
TEST_F(FilesRoutesFixture, SettingsBoundsNameAndHealth) {
  start_client();
  struct Case {
    std::string body;
    int status;
  };
  // Both bounds are inclusive: 9 and 3601 fail, 10 and 3600 pass. The first row pairs a bad
  // interval with a good name to show that a patch is applied whole or not at all.
  for (const auto& c : std::vector<Case>{{R"({"sync_interval_seconds":9,"client_name":"a"})", 400},
                                         {R"({"sync_interval_seconds":3601})", 400},
                                         {R"({"sync_interval_seconds":0})", 400},
                                         {R"({"sync_interval_seconds":10})", 200},
                                         {R"({"sync_interval_seconds":3600})", 200}}) {
    SCOPED_TRACE(c.body);
    auto answer = call("PATCH", "/api/v1/settings", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 400) {
      EXPECT_EQ(error_of(answer), "bad request: sync_interval_seconds must be between 10 and 3600");
    }
  }
  auto settings = get("/api/v1/settings");
  EXPECT_EQ(settings.json()["sync_interval_seconds"], 3600);
  EXPECT_NE(settings.json()["client_name"], "a") << "a refused request changes nothing";

  auto named = call("PATCH", "/api/v1/settings", R"({"client_name":"desk"})");
  EXPECT_EQ(named.json()["client_name"], "desk");
  EXPECT_NE(read_file(config_file_).find("desk"), std::string::npos);
  // An empty name clears the stored one, which also has to vanish from the config file.
  auto cleared = call("PATCH", "/api/v1/settings", R"({"client_name":""})");
  EXPECT_TRUE(cleared.json()["client_name"].is_null()) << "no stored name reads as none";
  EXPECT_TRUE(get("/api/v1/settings").json()["client_name"].is_null());
  EXPECT_EQ(read_file(config_file_).find("desk"), std::string::npos);
  auto autostart = call("PATCH", "/api/v1/settings", R"({"auto_start_system":true})");
  EXPECT_EQ(autostart.json()["auto_start_system"], true);

  // Only the status and the shape are checked, not what the list holds.
  auto health = get("/api/v1/health/connections");
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(health.json().is_array()) << health.body;
}

// The relationship stands for /docs on the remote: requests give paths below it, the client adds
// the prefix on the way out and removes it from successful answers. The steps build on each other,
// so their order matters: upload, delete, restore, copy, rename.
TEST_F(FilesRoutesFixture, RecoveryRoutesRelayToTheRemoteWithRelativePaths) {
  start_client();
  const std::string rel(kRelationshipId);
  // Two uploads to one path give the file a history, and the differing contents show later which
  // version was restored.
  ASSERT_EQ(call("PUT", files_path("a%20b.txt"), "one", "text/plain").status, 200);
  ASSERT_EQ(call("PUT", files_path("a%20b.txt"), "two", "text/plain").status, 200);

  // The encoded leading slash is accepted as part of the path and does not end up doubled in the
  // answer.
  auto history = get("/api/v1/versions/" + rel + "/history/%2Fa%20b.txt");
  ASSERT_EQ(history.status, 200) << history.body;
  EXPECT_NE(history.body.find(R"("path":"/a b.txt")"), std::string::npos) << history.body;
  EXPECT_EQ(history.body.find("/docs/"), std::string::npos) << history.body;

  auto snapshot = call("POST", "/api/v1/snapshots/" + rel, R"({"name":"first"})");
  ASSERT_EQ(snapshot.status, 200) << snapshot.body;
  auto snapshots = get("/api/v1/snapshots/" + rel);
  ASSERT_EQ(snapshots.status, 200) << snapshots.body;

  ASSERT_EQ(call("DELETE", files_path("a%20b.txt")).status, 200);
  auto deleted = get("/api/v1/browse/" + rel + "/deleted");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_NE(deleted.body.find(R"("/a b.txt")"), std::string::npos) << deleted.body;
  // The remote is asked about the whole folder, prefix and trailing slash included, although the
  // route was given only the relationship.
  EXPECT_EQ(remote_->requests_to("GET", "/files/deleted").back().query, "path=/docs/");

  auto restored = call("POST", "/api/v1/files/" + rel + "/restore", R"({"path":"/a b.txt"})");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(read_file(remote_root_ / "docs" / "a b.txt"), "two");

  // The empty file is there only so that the destination folder exists before the copy.
  write_remote("docs/dest/.keep", "");
  auto copied = call("POST", "/api/v1/files/" + rel + "/copy",
                     R"({"paths":["/a b.txt"],"destination":"/dest"})");
  ASSERT_EQ(copied.status, 200) << copied.body;
  EXPECT_EQ(read_file(remote_root_ / "docs" / "dest" / "a b.txt"), "two");

  auto moved = call("POST", "/api/v1/files/" + rel + "/rename",
                    R"({"from":"/dest/a b.txt","to":"/dest/c.txt"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body, R"({"from":"/dest/a b.txt","renamed":true,"to":"/dest/c.txt"})");
  EXPECT_TRUE(fs::exists(remote_root_ / "docs" / "dest" / "c.txt"));
  auto refused =
      call("POST", "/api/v1/files/" + rel + "/rename", R"({"from":"/nope.txt","to":"/x.txt"})");
  // A refusal of the server is a bad gateway that keeps the server's own reason.
  EXPECT_EQ(refused.status, 502);
  // Unlike successful answers, the reason keeps the remote's full paths, with /docs in front.
  EXPECT_EQ(error_of(refused),
            "bad gateway: remote returned HTTP 404 Not Found for rename /docs/nope.txt to "
            "/docs/x.txt: not found: /docs/nope.txt");

  auto missing = get("/api/v1/versions/" + rel + "/history/none.txt");
  // A missing history is reported as 500, not as the 502 a refused rename gets.
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(error_of(missing), "server error: fetch_version_history returned HTTP 404 Not Found");
}

// The status stays empty when the command was still running at the deadline or was ended by a
// signal, so comparing it with an exit code then fails.
struct CommandRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs the client binary as a command and collects its output. Each run gets its own numbered pair
// of log files, and they are read only after the wait so that the text is complete.
CommandRun run_cli(const Sandbox& sandbox, std::vector<std::string> args) {
  static int counter = 0;
  const auto base = sandbox.root() / "logs" / ("cli-" + std::to_string(++counter));
  args.insert(args.begin(), ZELKON_CLIENT_BINARY);
  ChildProcess child(sandbox, std::move(args), base.string() + ".out", base.string() + ".err");
  CommandRun run;
  auto raw = child.wait_exit(kExitDeadline);
  // The exit code has a meaning only for a process that ended by itself, hence the check first.
  if (raw && WIFEXITED(*raw)) run.status = WEXITSTATUS(*raw);
  run.out = read_file(base.string() + ".out");
  run.err = read_file(base.string() + ".err");
  return run;
}

// The commands run as separate processes against the client started here, so each one needs --host
// with the fixture's port.
TEST_F(FilesRoutesFixture, ConnectionsCommandsAgainstTheRoutes) {
  auto config = base_config();
  auto dead = config.connections[0];
  dead.id = "dead";
  dead.name = "a-dead-one";
  dead.url = "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port());
  config.connections.push_back(dead);
  start_client(config);
  const std::string host = "http://127.0.0.1:" + std::to_string(port_);

  auto list = run_cli(sandbox_, {"connections", "list", "--host", host});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::string header = fmt::format("{:38} {:20} {:40} AUTH\n", "ID", "NAME", "URL");
  // The rule is as wide as the header: 38 + 20 + 40 for the columns, 3 spaces between them and 4
  // for AUTH make 105.
  EXPECT_TRUE(list.out.starts_with(header + std::string(105, '-') + "\n")) << list.out;
  EXPECT_NE(
      list.out.find(fmt::format("{:38} {:20} {:40} api_key\n", "dead", "a-dead-one", dead.url)),
      std::string::npos)
      << list.out;
  EXPECT_LT(list.out.find("a-dead-one"), list.out.find("stand-in")) << "sorted by name";
  auto json = run_cli(sandbox_, {"connections", "list", "--json", "--host", host});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.find(kRemoteKey), std::string::npos) << "no key leaves the process";
  EXPECT_NE(json.out.find("\"api_key\": null"), std::string::npos) << json.out;

  auto ok = run_cli(sandbox_, {"connections", "test", std::string(kConnectionId), "--host", host});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // The latency between the opening bracket and "ms)" differs from run to run, so only the two
  // ends are compared.
  EXPECT_TRUE(ok.out.starts_with("OK \u2014 connected (HTTP 200) (")) << ok.out;
  EXPECT_TRUE(ok.out.ends_with("ms)\n")) << ok.out;
  auto failed = run_cli(sandbox_, {"connections", "test", "dead", "--host", host});
  // A failed probe is still a result the command could deliver, so it exits with 0 and says FAILED
  // in its output.
  EXPECT_EQ(failed.status, 0) << failed.err;
  EXPECT_TRUE(failed.out.starts_with("FAILED \u2014 connection failed: ")) << failed.out;

  // An empty key is accepted, and the connection is still stored with auth_type api_key.
  auto added = run_cli(sandbox_, {"connections", "add", "--name", "cli", "--url", "cli.test/",
                                  "--api-key", "", "--host", host});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.out.find("  URL:  http://cli.test\n"), std::string::npos) << added.out;
  // The label is 8 characters long with its spaces, so the id starts right behind it and runs to
  // the end of the line.
  const auto at = added.out.find("  ID:   ") + 8;
  const std::string id = added.out.substr(at, added.out.find('\n', at) - at);
  auto stored = get("/api/v1/connections/" + id);
  EXPECT_EQ(stored.json()["auth_type"], "api_key");

  // An id that would address another route stays one segment and is simply unknown.
  auto odd = run_cli(sandbox_,
                     {"connections", "remove", "../" + std::string(kConnectionId), "--host", host});
  EXPECT_EQ(odd.status, 1);
  EXPECT_NE(odd.err.find("404"), std::string::npos) << odd.err;
  // The connection named behind the "../" has to survive the attempt.
  EXPECT_EQ(get("/api/v1/connections/" + std::string(kConnectionId)).status, 200);

  auto removed = run_cli(sandbox_, {"connections", "remove", id, "--host", host});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Connection " + id + " deleted.\n");
  EXPECT_EQ(get("/api/v1/connections/" + id).status, 404);
}

}  // namespace
}  // namespace zelkon::e2e

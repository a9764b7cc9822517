// End-to-end tests of a relationship's file routes through the executable: download from either
// side, upload limits, delete, hostile paths and names, and the browse listing.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files_routes_fixture.h"

namespace zelkon::e2e {
namespace {

using fake_remote::RouteMatch;

std::string error_of(const Answer& answer) { return answer.json().value("error", std::string()); }
std::string category_of(const Answer& answer) {
  return answer.json().value("category", std::string());
}

// A snapshot of the stand-in's whole tree as it is now; its id.
std::string take_remote_snapshot(const fake_remote::FakeRemote& remote, const std::string& name) {
  httplib::Client http(remote.base_url());
  const httplib::Headers auth = {{"Authorization", "Bearer " + std::string(kRemoteKey)}};
  auto answer = http.Post("/versions/snapshots", auth, nlohmann::json{{"name", name}}.dump(),
                          "application/json");
  if (!answer || answer->status != 201) return {};
  return nlohmann::json::parse(answer->body).value("id", std::string());
}

TEST_F(FilesRoutesFixture, DownloadServesTheLocalCopyOrPassesTheRemoteOneThrough) {
  start_client();
  write_local("both.txt", "local bytes");
  write_remote("docs/both.txt", "remote bytes at the snapshot");
  const std::string version = take_remote_snapshot(*remote_, "before");
  ASSERT_FALSE(version.empty());
  write_remote("docs/both.txt", "remote bytes");
  write_remote("docs/remote-only.txt", "only remote");
  struct Case {
    std::string rest;
    int status;
    std::string body;
    bool remote_called;
    std::string remote_query;
  };
  const std::vector<Case> cases = {
      {"both.txt", 200, "local bytes", false, ""},
      {"%2Fboth.txt", 200, "local bytes", false, ""},
      {"both.txt?source=LOCAL", 200, "local bytes", false, ""},
      {"both.txt?source=local", 200, "local bytes", false, ""},
      {"both.txt?source=remote", 200, "remote bytes", true, ""},
      {"remote-only.txt", 200, "only remote", true, ""},
      {"remote-only.txt?source=local", 404, "", false, ""},
      // An older version lives only on the server: the local copy never answers for it, even
      // when the local one is asked for.
      {"both.txt?version=" + version, 200, "remote bytes at the snapshot", true,
       "version=" + version},
      {"both.txt?source=local&version=" + version, 200, "remote bytes at the snapshot", true,
       "version=" + version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    remote_->clear_requests();
    auto answer = get(files_path(c.rest));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.body);
    }
    bool remote_called = false;
    for (const auto& r : remote_->requests()) {
      if (!r.path.starts_with("/files/")) continue;
      remote_called = true;
      EXPECT_EQ(r.query, c.remote_query);
    }
    EXPECT_EQ(remote_called, c.remote_called);
  }
  auto missing = get(files_path("remote-only.txt?source=local"));
  EXPECT_EQ(category_of(missing), "not_found");
  EXPECT_EQ(error_of(missing), "not found: file not found locally");

  // The remote's 404 is a bad gateway, not a 404.
  auto gone = get(files_path("nowhere.txt"));
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(error_of(gone),
            "bad gateway: server error: remote returned HTTP 404 Not Found for /docs/nowhere.txt");
}

TEST_F(FilesRoutesFixture, ServedContentTypesAndUntrustedContentHeaders) {
  start_client();
  struct Case {
    std::string name;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"Photo.JPG", "image/jpeg"},
      {"archive.tar.gz", "application/gzip"},
      {"README", "application/octet-stream"},
      {"page.html", "text/html"},
      {"drawing.svg", "image/svg+xml"},
      {"notes.md", "text/markdown"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_local(c.name, "<svg onload=alert(1)>");
    auto answer = get(files_path(c.name));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("Content-Type"), c.type);
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer.header("Content-Security-Policy"), "sandbox");
  }
  // A remote file keeps the remote's type, with the same protection; one the remote types only
  // as bytes takes its name's type, so that a page can draw it.
  for (const Case& c : std::vector<Case>{{"r.html", "text/html"},
                                         {"r.svg", "image/svg+xml"},
                                         {"README", "application/octet-stream"}}) {
    SCOPED_TRACE(c.name);
    write_remote("docs/" + c.name, "<svg xmlns='http://www.w3.org/2000/svg'/>");
    auto remote = get(files_path(c.name + "?source=remote"));
    ASSERT_EQ(remote.status, 200) << remote.body;
    EXPECT_EQ(remote.header("Content-Type"), c.type);
    EXPECT_EQ(remote.header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(remote.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(FilesRoutesFixture, UploadsPassTheJsonBodyLimitWhole) {
  start_client();
  // Past the 2 MiB that bounds every JSON body: a file's body streams through instead.
  const std::string bytes = std::string(2'097'152, 'x') + "y";
  auto accepted = call("PUT", files_path("big.bin"), bytes, "application/octet-stream");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.json()["message"], "uploaded /docs/big.bin");
  EXPECT_EQ(fs::file_size(remote_root_ / "docs" / "big.bin"), bytes.size());
  auto puts = remote_->requests_to("PUT", "/files/docs/big.bin");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(puts[0].body, bytes);

  auto plain = call("PUT", files_path("untyped"), "abc", "text/plain");
  ASSERT_EQ(plain.status, 200) << plain.body;
  auto deleted = call("DELETE", files_path("untyped"));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json()["message"], "deleted /docs/untyped");
  EXPECT_FALSE(fs::exists(remote_root_ / "docs" / "untyped"));
}

TEST_F(FilesRoutesFixture, UploadAnswered401ClearsTheTokenAndIsNotRepeated) {
  start_client();
  ASSERT_EQ(call("PUT", files_path("a.txt"), "1", "text/plain").status, 200);
  const auto issued = remote_->tokens_issued();
  remote_->revoke_tokens();
  remote_->clear_requests();
  auto refused = call("PUT", files_path("a.txt"), "2", "text/plain");
  EXPECT_EQ(refused.status, 502);
  // The server's own reason follows the status.
  EXPECT_EQ(error_of(refused),
            "bad gateway: server error: remote returned HTTP 401 Unauthorized for PUT /docs/a.txt: "
            "missing or invalid credentials");
  EXPECT_EQ(remote_->requests_to("PUT", "/files/docs/a.txt").size(), 1u);
  // The next upload exchanges a fresh token instead of failing the same way.
  auto next = call("PUT", files_path("a.txt"), "3", "text/plain");
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(remote_->tokens_issued(), issued + 1);
}

TEST_F(FilesRoutesFixture, TheSymlinkRouteMakesALinkOnTheServerTheWayThePushDoes) {
  start_client();
  auto made = call("POST", "/api/v1/files/" + std::string(kRelationshipId) + "/symlink",
                   R"({"path":"/l","target":"a.txt"})", "application/json");
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(fs::read_symlink(remote_root_ / "docs" / "l"), "a.txt");
  auto puts = remote_->requests_to("PUT", "/files/docs/l");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("x-zelk-symlink"), "a.txt");
  EXPECT_EQ(puts[0].body, "");
}

TEST_F(FilesRoutesFixture, HeadOfAFileChangesNothing) {
  start_client();
  write_local("a.txt", "local");
  write_remote("docs/b.txt", "remote");
  for (const std::string rest : {"a.txt", "b.txt"}) {
    SCOPED_TRACE(rest);
    auto head = call("HEAD", files_path(rest));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
  }
  EXPECT_EQ(read_file(local_ / "a.txt"), "local");
  EXPECT_EQ(read_file(remote_root_ / "docs" / "b.txt"), "remote");
  EXPECT_FALSE(fs::exists(local_ / "b.txt"));
  for (const auto& r : remote_->requests())
    EXPECT_TRUE(r.method == "GET" || r.path == "/auth/token") << r.method << " " << r.path;
}

TEST_F(FilesRoutesFixture, ABrokenOrStalledRemoteBodyEndsTheAnswerAsAFailure) {
  // Short enough to keep the test quick, long enough that a loaded machine (a sanitised build
  // beside a parallel suite) never looks like a stalled server before the scripted break.
  ::setenv("ZELKON_STALL_LIMIT_MS", "3000", 1);
  start_client();
  ::unsetenv("ZELKON_STALL_LIMIT_MS");
  write_remote("docs/big.bin", std::string(4 << 20, 'z'));
  remote_->script_body(RouteMatch{"GET", "/files/docs/big.bin"},
                       {1 << 20, fake_remote::BodyScript::Kind::kBreak});
  auto broken = get(files_path("big.bin"));
  EXPECT_FALSE(broken.complete && broken.body.size() == (4u << 20)) << broken.body.size();
  EXPECT_FALSE(broken.complete) << broken.body;

  remote_->script_body(RouteMatch{"GET", "/files/docs/big.bin"},
                       {1 << 20, fake_remote::BodyScript::Kind::kStall, std::chrono::seconds(20)});
  const auto start = Clock::now();
  auto stalled = get(files_path("big.bin"));
  EXPECT_FALSE(stalled.complete) << stalled.body;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));

  auto whole = get(files_path("big.bin"));
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.body.size(), 4u << 20) << whole.body.substr(0, 300);
}

TEST_F(FilesRoutesFixture, HostileInputsAreRefusedOrConfined) {
  start_client();
  write_local("inside.txt", "in");
  const fs::path outside = sandbox_.root() / "outside.txt";
  std::ofstream(outside) << "secret";
  fs::create_symlink(outside, local_ / "link-out");
  fs::create_symlink("inside.txt", local_ / "link-in");
  ASSERT_EQ(::mkfifo((local_ / "pipe").c_str(), 0600), 0);
  const std::string rel(kRelationshipId);
  const std::string conn(kConnectionId);
  const std::string traversal =
      R"({"category":"forbidden","error":"forbidden: path traversal denied"})";

  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string answer;  // the exact body, when not empty
  };
  const std::vector<Case> cases = {
      {"GET", files_path("..%2F..%2Fetc%2Fpasswd"), "", 403, traversal},
      {"GET", files_path("%2E%2E/secret"), "", 403, traversal},
      {"GET", files_path("a/%2e%2e/%2e%2e/x?source=remote"), "", 403, traversal},
      {"PUT", files_path("..%2Fauth%2Ftoken"), "x", 403, traversal},
      {"DELETE", files_path("sub/..%2F..%2Fsystem"), "", 403, traversal},
      {"GET", "/api/v1/browse/" + rel + "/%2E%2E", "", 403, traversal},
      {"GET", "/api/v1/browse/" + rel + "/deleted?path=..%2Fx", "", 403, traversal},
      {"GET", "/api/v1/versions/" + rel + "/history/..%2Fx", "", 403, traversal},
      {"POST", "/api/v1/files/" + rel + "/rename", R"({"from":"/a","to":"/../b"})", 403, traversal},
      {"POST", "/api/v1/files/" + rel + "/symlink", R"({"path":"/../l","target":"/x"})", 403,
       traversal},
      {"POST", "/api/v1/files/" + rel + "/copy", R"({"paths":["/../a"],"destination":"/b"})", 403,
       traversal},
      {"POST", "/api/v1/files/" + rel + "/restore", R"({"path":"../a"})", 403, traversal},
      {"POST", "/api/v1/snapshots/" + rel + "/s1/restore", R"({"path":"/.."})", 403, traversal},
      {"POST", "/api/v1/files/" + rel + "/open", R"({"path":"/docs/../x"})", 403, traversal},
      {"GET", "/api/v1/connections/" + conn + "/proxy/..%2Fauth%2Ftoken", "", 403, traversal},
      // A link whose target lies outside the folder; one inside it is served.
      {"GET", files_path("link-out"), "", 403, traversal},
      {"GET", files_path("link-in"), "", 200, "in"},
      // A FIFO is neither waited on nor read.
      {"GET", files_path("pipe"), "", 500,
       R"({"category":"server","error":"server error: not a regular file"})"},
      // A target with a line break never reaches a header.
      {"POST", "/api/v1/files/" + rel + "/symlink", R"({"path":"/l","target":"/x\r\nX-Evil: 1"})",
       500, ""},
      // A snapshot id that is not one plain segment never reaches the server.
      {"POST", "/api/v1/snapshots/" + rel + "/a%2F..%3Fb/restore", R"({"path":"/"})", 400,
       R"({"category":"bad_request","error":"bad request: invalid snapshot id: a/..?b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto start = Clock::now();
    auto answer = call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  }
  // Names holding "?", "#" and "%" reach the remote file of that name.
  auto odd = call("PUT", files_path("%2Fq%3Fa%23b%25c%20d.txt"), "odd", "text/plain");
  ASSERT_EQ(odd.status, 200) << odd.body;
  EXPECT_EQ(read_file(remote_root_ / "docs" / "q?a#b%c d.txt"), "odd");
  EXPECT_EQ(get(files_path("q%3Fa%23b%25c%20d.txt?source=remote")).body, "odd");

  // A remote answer nested deeper than the reader takes is a server error, not a crash.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  remote_->queue_status(RouteMatch{"GET", "/versions/history/docs/deep.txt"}, 200, deep,
                        "application/json");
  auto nested = get("/api/v1/versions/" + rel + "/history/deep.txt");
  EXPECT_EQ(nested.status, 500);
  EXPECT_EQ(category_of(nested), "server");

  // The remote saw only routes of the relationship's own folder (and the token exchange).
  for (const auto& request : remote_->requests()) {
    SCOPED_TRACE(request.method + " " + request.path);
    const bool allowed = request.path == "/auth/token" || request.path == "/system/health" ||
                         request.path.starts_with("/files/docs/") ||
                         request.path.starts_with("/versions/history/docs/") ||
                         request.path.starts_with("/versions/snapshots/a/..?b/");
    EXPECT_TRUE(allowed);
    EXPECT_FALSE(request.header("x-evil").has_value());
    EXPECT_FALSE(request.header("x-zelk-symlink").has_value());
  }
  EXPECT_EQ(read_file(outside), "secret");
}

TEST_F(FilesRoutesFixture, BrowsePassesPagingOnAndMapsRemoteFailures) {
  start_client();
  for (int i = 0; i < 5; ++i) write_remote("docs/f" + std::to_string(i) + ".txt", "x");
  const std::string base = "/api/v1/browse/" + std::string(kRelationshipId);
  struct Paging {
    std::string query;
    std::string remote_query;
  };
  for (const auto& p : std::vector<Paging>{{"", ""},
                                           {"?offset=2", "offset=2"},
                                           {"?limit=0", "limit=0"},
                                           {"?limit=2&offset=1&other=z", "limit=2&offset=1"}}) {
    SCOPED_TRACE(p.query);
    remote_->clear_requests();
    auto answer = get(base + p.query);
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto listed = remote_->requests_to("GET", "/files/docs/");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].query, p.remote_query);
    EXPECT_EQ(answer.json()["remote_path"], "/docs/");
  }
  EXPECT_EQ(get(base + "?limit=x").status, 400);

  const std::string long_body(300, 'e');
  struct Failure {
    int remote_status;
    std::string body;
    std::string content_type;
    int status;
    std::string category;
  };
  for (const auto& f : std::vector<Failure>{
           {404, long_body, "text/plain", 404, "upstream_rejected"},
           {500, "boom", "text/plain", 502, "upstream_server"},
           {200, "<html>not json</html>", "text/html", 502, "upstream_protocol"}}) {
    SCOPED_TRACE(f.remote_status);
    remote_->queue_status(RouteMatch{"GET", "/files/docs/"}, f.remote_status, f.body,
                          f.content_type);
    auto answer = get(base);
    EXPECT_EQ(answer.status, f.status) << answer.body;
    EXPECT_EQ(category_of(answer), f.category);
    if (f.remote_status == 404) {
      EXPECT_EQ(error_of(answer),
                "upstream rejected (HTTP 404): engine refused /docs/: " + std::string(200, 'e'));
    }
  }
  // A malformed entry is left out with a warning; the rest of the folder is listed. A name that
  // is no single entry of the folder is passed on unlooked-up, for the page to leave out.
  remote_->queue_status(RouteMatch{"GET", "/files/docs/"}, 200,
                        R"({"items":[{"name":"a.txt","entry_type":2},{"name":7,"entry_type":2},)"
                        R"({"entry_type":2},{"name":"..","entry_type":2},)"
                        R"({"name":"b.txt","entry_type":2}],"total":5})",
                        "application/json");
  auto lenient = get(base);
  ASSERT_EQ(lenient.status, 200) << lenient.body;
  const auto listing = lenient.json();
  std::vector<std::string> names;
  for (const auto& entry : listing["entries"]) names.push_back(entry["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "..", "b.txt"}));
  EXPECT_EQ(listing["entries"][1]["has_local"], false);
  EXPECT_EQ(listing["total"], 5);

  // Two 401s: one token refresh, then the refusal with the remote's status.
  remote_->clear_requests();
  remote_->queue_status(RouteMatch{"GET", "/files/docs/"}, 401, "no");
  remote_->queue_status(RouteMatch{"GET", "/files/docs/"}, 401, "no");
  auto refused = get(base);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(category_of(refused), "upstream_rejected");
  EXPECT_EQ(remote_->requests_to("GET", "/files/docs/").size(), 2u);
}

TEST_F(FilesRoutesFixture, BrowseReportsLocalCopiesAndSyncStatesAfterARealSync) {
  write_remote("docs/top.txt", "top");
  write_remote("docs/sub/inner.txt", "inner");
  auto config = base_config();
  config.relationships[0].enabled = true;
  config.relationships[0].direction = model::SyncDirection::kPullOnly;
  config.settings.sync_interval_seconds = 1;
  start_client(config);
  const std::string browse = "/api/v1/browse/" + std::string(kRelationshipId);
  // Records are stored once the files are in place: wait until the listing says so.
  Answer synced;
  ASSERT_TRUE(wait_until(
      [&] {
        synced = get(browse);
        if (synced.status != 200) return false;
        int done = 0;
        const auto listing = synced.json();
        for (const auto& entry : listing["entries"])
          done += entry["sync_status"] == "synced" && entry["has_local"] == true;
        return done == 2;
      },
      std::chrono::seconds(60)))
      << synced.body << client_->log();
  // A name that would test a file outside the folder if it were joined as a path.
  remote_->queue_status(
      RouteMatch{"GET", "/files/docs/"}, 200,
      R"({"items":[{"name":"top.txt","entry_type":2,"size":3},{"name":"sub","entry_type":3},)"
      R"({"name":"later.txt","entry_type":2},{"name":"../outside.txt","entry_type":2}],"total":4})",
      "application/json");
  std::ofstream(sandbox_.root() / "outside.txt") << "x";
  auto answer = get(browse);
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto entries = answer.json()["entries"];
  ASSERT_EQ(entries.size(), 4u) << answer.body;
  EXPECT_EQ(entries[0]["sync_status"], "synced");
  EXPECT_EQ(entries[0]["has_local"], true);
  EXPECT_EQ(entries[1]["sync_status"], "synced");
  EXPECT_EQ(entries[1]["has_local"], true);
  // Never synced and only on the server: the listing says on which side it is.
  EXPECT_EQ(entries[2]["sync_status"], "remote_only");
  EXPECT_EQ(entries[2]["has_local"], false);
  EXPECT_EQ(entries[3]["has_local"], false);
  EXPECT_EQ(answer.json()["total"], 4);
  EXPECT_EQ(answer.json()["local_path"], local_.string() + "/");
}

}  // namespace
}  // namespace zelkon::e2e

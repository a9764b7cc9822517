// Tests of the stand-in remote server over real loopback HTTP, with httplib's own client.
#include "fake_remote.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fake_remote_test_util.h"
#include "fake_remote_tree.h"
#include "tls_certificate.h"

namespace zelkon::fake_remote {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Drives a running server from three sides: HTTP requests from a client that carries the API key,
// direct changes to the root directory on disk, and the server object's own calls for scripted
// answers, delays and events. Results are checked in the answers, on the disk and in the server's
// record of requests. Tests of open event streams run the client on a second thread and wait until
// the server has seen it before they act. Start-up failures, TLS and the separate executable are
// tested without the shared fixture. Some tests spell the key out in literals, which must change
// together with this constant.
constexpr const char* kKey = "secret-key";

using test_util::make_temp_dir;

// Binary mode returns the bytes as stored, so comparisons with uploaded content are exact. A file
// that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a directory and a server of its own, so tokens, recorded requests, scripts and
// snapshots do not carry over from one test to the next.
class FakeRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    auto started = FakeRemote::start({.root = dir_ / "root", .api_key = kKey});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  void TearDown() override {
    // Null when the start failed in SetUp: gtest then skips the test body but still runs TearDown.
    // The server stops before its directory is deleted. stop() has to bear a second call, since
    // one test stops the server itself.
    if (server_) server_->stop();
    fs::remove_all(dir_);
  }

  // A client that sends the API key itself as the bearer token.
  httplib::Client client(std::optional<std::string> bearer = kKey) {
    // Tests pass nullopt for an anonymous client, or an issued token to try that token in place of
    // the key.
    return test_util::bearer_client(server_->port(), bearer);
  }

  // Asks for the changes since a root hash; a null `since` asks for the whole tree. EXPECT is used
  // because gtest's ASSERT macros cannot return from a function that has a result, so a failed
  // request gives a null json and the caller goes on.
  json diff(httplib::Client& cli, json since) {
    auto res = cli.Post("/sync/diff", json{{"since_root_hash", since}}.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return json{};
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }

  // Keeps the order of the list, so ElementsAre on the result checks the server's sorting as well
  // as its choice of entries.
  static std::vector<std::string> paths_of(const json& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) out.push_back(entry["path"]);
    return out;
  }

  // The server's root is the `root` folder inside this directory, which leaves room beside it for
  // things that must stay out of the server's reach, such as `outside` in PathsStayInsideTheRoot.
  fs::path dir_;
  std::unique_ptr<FakeRemote> server_;
};

TEST_F(FakeRemoteTest, TokenExchangeIssuesTokensThatRevokingInvalidates) {
  auto anonymous = client(std::nullopt);
  auto refused = anonymous.Post("/auth/token", R"({"api_key":"wrong","include_refresh":false})",
                                "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // The health route wants credentials too, so a 401 here says nothing about the server being
  // down.
  EXPECT_EQ(anonymous.Get("/system/health")->status, 401);

  auto issued = anonymous.Post("/auth/token", R"({"api_key":"secret-key","include_refresh":false})",
                               "application/json");
  ASSERT_TRUE(issued);
  ASSERT_EQ(issued->status, 200);
  std::string token = json::parse(issued->body).at("token");
  // The refused exchange above must not count.
  EXPECT_EQ(server_->tokens_issued(), 1u);

  auto with_token = client(token);
  EXPECT_EQ(with_token.Get("/files/")->status, 200);
  // The client keeps sending the same token, so the change from 200 to 401 can come only from the
  // revocation.
  server_->revoke_tokens();
  EXPECT_EQ(with_token.Get("/files/")->status, 401);
  // The key itself stays valid: the health probe and the event stream send it.
  EXPECT_EQ(client().Get("/system/health")->status, 200);
}

TEST_F(FakeRemoteTest, ChunkedUploadLandsInTheTreeAndDownloadsWithMetadataHeaders) {
  auto cli = client();
  std::string content(100'000, 'x');
  content += "end";
  // A provider without length makes httplib send the body chunked, as curl does for streams.
  auto put = cli.Put(
      "/files/docs/report.txt",
      [&](std::size_t offset, httplib::DataSink& sink) {
        // The content is 100,003 bytes: 24 pieces of 4096 make 98,304, and at that offset the
        // minimum picks the remaining 1,699.
        std::size_t n = std::min<std::size_t>(4096, content.size() - offset);
        sink.write(content.data() + offset, n);
        // With no length given, httplib learns the end of the body from done(); without it the
        // provider would be asked again with nothing left to send.
        if (offset + n == content.size()) sink.done();
        return true;
      },
      "text/x-report");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 201) << put->body;
  EXPECT_EQ(read_text(server_->root() / "docs/report.txt"), content);
  auto upload = server_->requests_to("PUT", "/files/docs/report.txt");
  ASSERT_EQ(upload.size(), 1u);
  // Shows that the upload really took the chunked path; the content checks would pass just as well
  // for a body sent with a length.
  EXPECT_EQ(upload[0].header("transfer-encoding"), "chunked");
  EXPECT_EQ(upload[0].body, content);

  auto get = cli.Get("/files/docs/report.txt");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, content);
  // Not a type that the .txt extension would suggest, so it must have been kept from the upload.
  EXPECT_EQ(get->get_header_value("Content-Type"), "text/x-report");
  EXPECT_EQ(get->get_header_value("x-zelkon-path"), "/docs/report.txt");
  EXPECT_EQ(get->get_header_value("x-zelkon-size"), std::to_string(content.size()));
  EXPECT_FALSE(get->get_header_value("x-zelkon-created-at").empty());
  EXPECT_FALSE(get->get_header_value("x-zelkon-updated-at").empty());
  EXPECT_EQ(cli.Get("/files/docs/missing.txt")->status, 404);
}

// Uses the root hash of one answer as the starting point of the next question, the way a syncing
// client does, and makes one change of each kind in between.
TEST_F(FakeRemoteTest, SyncDiffReportsEveryChangeSinceARootHash) {
  auto cli = client();
  fs::create_directories(server_->root() / "docs");
  // Written straight to the disk, so the diff must find it there and not in the server's memory of
  // its own uploads.
  std::ofstream(server_->root() / "docs/seeded.txt") << "placed behind the server's back";
  ASSERT_EQ(cli.Put("/files/docs/a.txt", "one", "text/plain")->status, 201);

  json first = diff(cli, nullptr);
  EXPECT_THAT(paths_of(first["changes"]["files_added"]),
              ElementsAre("/docs/a.txt", "/docs/seeded.txt"));
  std::string h1 = first["root_hash"];
  // Nothing happened since h1, so the hash must be stable and the list empty. A hash that moved on
  // every request would make clients sync forever.
  json unchanged = diff(cli, h1);
  EXPECT_EQ(unchanged["root_hash"], h1);
  EXPECT_THAT(unchanged["changes"]["files_added"], IsEmpty());

  // The 200 marks a replaced file, where the first upload of the same path gave 201.
  ASSERT_EQ(cli.Put("/files/docs/a.txt", "two", "text/plain")->status, 200);
  // The link's target travels in this header and the body stays empty.
  httplib::Headers link_headers = {{"X-Zelk-Symlink", "a.txt"}};
  ASSERT_EQ(cli.Put("/files/docs/l", link_headers, "", "application/json")->status, 201);
  ASSERT_EQ(cli.Delete("/files/docs/seeded.txt")->status, 200);
  json second = diff(cli, h1);
  std::string h2 = second["root_hash"];
  EXPECT_NE(h2, h1);
  EXPECT_THAT(paths_of(second["changes"]["files_modified"]), ElementsAre("/docs/a.txt"));
  EXPECT_THAT(paths_of(second["changes"]["files_deleted"]), ElementsAre("/docs/seeded.txt"));
  EXPECT_THAT(paths_of(second["changes"]["symlinks_added"]), ElementsAre("/docs/l"));
  EXPECT_EQ(second["changes"]["symlinks_added"][0]["target"], "a.txt");

  // Rewriting the same bytes is still a change the server made: a new root hash.
  ASSERT_EQ(cli.Put("/files/docs/a.txt", "two", "text/plain")->status, 200);
  EXPECT_NE(server_->current_root_hash(), h2);
  // A hash the server never gave out gets the whole tree.
  json unknown = diff(cli, "no-such-hash");
  // a.txt is the one regular file left: seeded.txt was deleted, and links have a list of their
  // own.
  EXPECT_THAT(paths_of(unknown["changes"]["files_added"]), ElementsAre("/docs/a.txt"));
  // The member must be present even when it is null: an empty object is a bad request, while
  // diff(cli, nullptr) gets the whole tree.
  EXPECT_EQ(cli.Post("/sync/diff", "{}", "application/json")->status, 400);
}

TEST_F(FakeRemoteTest, DiffHashesAreThoseOfTheBytesOnDisk) {
  auto cli = client();
  // Asks with a null hash each time, so the digest comes from the full tree and not from a list of
  // changes. "not listed" cannot equal a digest, so a missing entry fails the comparison.
  auto hash_in_diff = [&]() -> std::string {
    const json answer = diff(cli, nullptr);
    for (const auto& entry : answer["changes"]["files_added"])
      if (entry["path"] == "/docs/a.txt") return entry["hash"];
    return "not listed";
  };
  auto put = cli.Put("/files/docs/a.txt", "one", "text/plain");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 201);
  EXPECT_EQ(json::parse(put->body)["hash"], blake3_hex("one"));
  EXPECT_EQ(hash_in_diff(), blake3_hex("one"));

  // Replaced behind the server's back by as many bytes, at another time.
  const fs::path file = server_->root() / "docs/a.txt";
  const auto stored_at = fs::last_write_time(file);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "two";
  // Both contents are three bytes long, so the size gives nothing away. Moving the time a full
  // second makes it differ even if both writes fell into one tick of the file clock; a digest
  // remembered for the old size and time must then be computed anew.
  fs::last_write_time(file, stored_at + 1s);
  EXPECT_EQ(hash_in_diff(), blake3_hex("two"));
}

TEST_F(FakeRemoteTest, PathsStayInsideTheRoot) {
  auto cli = client();
  fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  // A link inside the root that points out of it. The cases below try to read, write, copy and
  // look up history through it.
  fs::create_symlink(outside, server_->root() / "escape");
  struct Case {
    std::string method, path, body;
    int status;
  };
  // Paths that pass through the link are refused with 403, whereas a request for the link itself
  // gets 409. The move fails with 400 because its destination climbs out with "..".
  const Case cases[] = {
      {"PUT", "/files/escape/x.txt", "data", 403},
      {"GET", "/files/escape/inner.txt", "", 403},
      {"GET", "/files/escape", "", 409},  // the link itself is never followed
      {"PATCH", "/files/escape", R"({"to":"/../moved"})", 400},
      {"POST", "/files/copy", R"({"paths":["/escape/a"],"destination":"/"})", 403},
      {"GET", "/versions/history/escape/a", "", 403},
  };
  for (const auto& c : cases) {
    // Building the request by hand lets one loop send every method in the table.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.body = c.body;
    req.set_header("Content-Type", "application/json");
    auto res = cli.send(req);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << ": " << res->body;
  }
  const httplib::Headers link = {{"X-Zelk-Symlink", "/etc"}};
  EXPECT_EQ(cli.Put("/files/escape/l", link, "", "application/json")->status, 403);
  // httplib's client keeps ".." as sent when the path is given raw.
  EXPECT_EQ(cli.Get("/files/a/../../outside/x")->status, 400);
  // A refusal could still come after a file had been written, so the folder outside is checked as
  // well as the statuses.
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(FakeRemoteTest, ScriptsQueueStatusesDelayAndBreakBodies) {
  auto cli = client();
  ASSERT_EQ(cli.Put("/files/big.bin", std::string(1000, 'b'), "application/octet-stream")->status,
            201);
  // Queued answers are used up one per matching request, in order: 503, then 401, then the real
  // file with 200.
  server_->queue_status({"GET", "/files/big.bin"}, 503, "busy");
  server_->queue_status({"GET", "/files/big.bin"}, 401);
  EXPECT_EQ(cli.Get("/files/big.bin")->status, 503);
  EXPECT_EQ(cli.Get("/files/big.bin")->status, 401);
  EXPECT_EQ(cli.Get("/files/big.bin")->status, 200);

  // A fixed status holds for every request until cleared; queued answers go first.
  server_->set_status({"GET", "/system/health"}, 503);
  server_->queue_status({"GET", "/system/health"}, 429);
  EXPECT_EQ(cli.Get("/system/health")->status, 429);
  EXPECT_EQ(cli.Get("/system/health")->status, 503);
  EXPECT_EQ(cli.Get("/system/health")->status, 503);
  // Status 0 takes the fixed answer away again.
  server_->set_status({"GET", "/system/health"}, 0);
  EXPECT_EQ(cli.Get("/system/health")->status, 200);

  // Scripted for "/files/" with the third member true, and expected to hit a file below that path.
  server_->script_body({"GET", "/files/", true}, {.after_bytes = 100});
  auto broken = cli.Get("/files/big.bin");
  // A body cut after 100 of its 1000 bytes may reach the caller as a failed request or as a short
  // body. Either will do; a complete body will not.
  EXPECT_FALSE(broken && broken->body.size() == 1000);
  // A stall pauses after 10 bytes and then goes on, so unlike the cut above it must deliver all
  // 1000 bytes.
  server_->script_body({"GET", "/files/big.bin"},
                       {.after_bytes = 10, .kind = BodyScript::Kind::kStall, .stall = 20ms});
  auto stalled = cli.Get("/files/big.bin");
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->body, std::string(1000, 'b'));

  server_->set_delay({"", "/system/health"}, 3s);
  auto impatient = client();
  // The second argument is in microseconds: 0.2 s against a delay of 3 s, so the client gives up
  // first. Once the delay is back to 0 ms the same client gets its answer.
  impatient.set_read_timeout(0, 200'000);
  EXPECT_FALSE(impatient.Get("/system/health"));
  server_->set_delay({"", "/system/health"}, 0ms);
  EXPECT_EQ(impatient.Get("/system/health")->status, 200);
}

TEST_F(FakeRemoteTest, RecordsEveryRequest) {
  auto cli = client();
  // The fresh root has no such file, and the answer is ignored: a request is recorded whatever
  // becomes of it.
  cli.Patch("/files/a%20b.txt?x=1", R"({"to":"/c.txt"})", "application/json");
  auto recorded = server_->requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "PATCH");
  // The path is recorded decoded, "%20" as a space, and without the query, which is kept apart.
  // Scripts and lookups in these tests name paths in the same plain form.
  EXPECT_EQ(recorded[0].path, "/files/a b.txt");
  EXPECT_EQ(recorded[0].query, "x=1");
  // Header names are looked up without regard to case, hence the odd spelling here.
  EXPECT_EQ(recorded[0].header("AUTHORIZATION"), "Bearer secret-key");
  EXPECT_EQ(recorded[0].header("content-type"), "application/json");
  EXPECT_EQ(recorded[0].body, R"({"to":"/c.txt"})");
  server_->clear_requests();
  EXPECT_THAT(server_->requests(), IsEmpty());
}

TEST_F(FakeRemoteTest, EventStreamSendsChangesUnderItsPrefixAndEndsOnRequest) {
  std::string received;
  std::mutex mu;
  // Written by the reader thread and read after join(), so it needs no lock.
  std::optional<httplib::Result> result;
  std::thread reader([&] {
    auto cli = client();
    cli.set_read_timeout(10, 0);
    result = cli.Get("/system/events?events=entries_created,entries_deleted&path_prefix=/docs",
                     [&](const char* data, std::size_t size) {
                       std::lock_guard lock(mu);
                       received.append(data, size);
                       return true;
                     });
  });
  // The changes below must come after the stream is open, or the reader could miss them.
  ASSERT_TRUE(server_->wait_for_event_subscribers(1, 5s));
  auto cli = client();
  // Of the four events that follow, this one falls outside the prefix and entries_updated is not
  // among the types asked for, which leaves the two frames checked at the end.
  cli.Put("/files/other/x.txt", "x", "text/plain");
  cli.Put("/files/docs/a.txt", "a", "text/plain");
  cli.Delete("/files/docs/a.txt");
  server_->publish_event("entries_updated", {"/docs/a.txt"});  // not subscribed
  // Ends the streams in the regular way, so that the reader's Get returns a success with
  // everything received so far.
  server_->close_event_streams();
  reader.join();
  // The optional tells whether Get returned at all, the Result inside it whether the request
  // succeeded.
  ASSERT_TRUE(result && *result) << httplib::to_string(result->error());
  EXPECT_EQ((*result)->status, 200);
  EXPECT_EQ((*result)->get_header_value("Content-Type"), "text/event-stream");

  std::vector<std::pair<std::string, json>> frames;
  std::size_t start = 0;
  // A blank line ends each frame, so the search resumes two characters past the match.
  for (auto end = received.find("\n\n"); end != std::string::npos;
       start = end + 2, end = received.find("\n\n", start)) {
    std::string frame = received.substr(start, end - start);
    auto newline = frame.find('\n');
    ASSERT_TRUE(frame.starts_with("event: ")) << frame;
    ASSERT_EQ(frame.substr(newline + 1, 6), "data: ") << frame;
    // "event: " is 7 characters long, so the type runs from 7 to the newline. The JSON starts at
    // newline + 7: one for the newline itself and six for "data: ".
    frames.emplace_back(frame.substr(7, newline - 7), json::parse(frame.substr(newline + 7)));
  }
  ASSERT_EQ(frames.size(), 2u) << received;
  EXPECT_EQ(frames[0].first, "entries_created");
  EXPECT_EQ(frames[0].second["payload"]["entries"], json::parse(R"([{"path":"/docs/a.txt"}])"));
  EXPECT_EQ(frames[1].first, "entries_deleted");
  for (const auto& [type, event] : frames) {
    EXPECT_EQ(event["event_type"], type);
    EXPECT_TRUE(event["event_id"].is_string());
    EXPECT_TRUE(event["timestamp"].is_number_integer());
  }
}

TEST_F(FakeRemoteTest, BrokenEventStreamEndsWithAnError) {
  std::optional<httplib::Result> result;
  std::thread reader([&] {
    auto cli = client();
    result = cli.Get("/system/events", [](const char*, std::size_t) { return true; });
  });
  ASSERT_TRUE(server_->wait_for_event_subscribers(1, 5s));
  server_->publish_raw(": comment\n\n");
  server_->break_event_streams();
  reader.join();
  ASSERT_TRUE(result);
  // A broken stream has to look different from one that was closed: the request fails, where
  // close_event_streams() gives a success.
  EXPECT_FALSE(*result);
  // The server must also let go of a stream it broke itself.
  EXPECT_TRUE(server_->wait_for_event_subscribers(0, 5s));
}

TEST_F(FakeRemoteTest, ClientThatHangsUpLeavesTheEventStream) {
  std::thread reader([&] {
    auto cli = client();
    // Refusing the first bytes makes the client close the connection.
    cli.Get("/system/events", [](const char*, std::size_t) { return false; });
  });
  ASSERT_TRUE(server_->wait_for_event_subscribers(1, 5s));
  // The client refuses when bytes arrive and not before, so something has to be sent to make it
  // hang up.
  server_->publish_raw(": ping\n\n");
  reader.join();
  EXPECT_TRUE(server_->wait_for_event_subscribers(0, 5s));
}

TEST_F(FakeRemoteTest, StopEndsWaitingHandlersAndOpenStreams) {
  // With an hour's delay here and read timeouts of 3600 s below, neither side gives up within a
  // normal test run, so it is stop() that has to release both threads.
  server_->set_delay({"GET", "/system/health"}, 1h);
  std::optional<httplib::Result> delayed;
  std::optional<httplib::Result> stream;
  std::thread waiting([&] {
    auto cli = client();
    cli.set_read_timeout(3600, 0);
    delayed = cli.Get("/system/health");
  });
  std::thread streaming([&] {
    auto cli = client();
    cli.set_read_timeout(3600, 0);
    stream = cli.Get("/system/events", [](const char*, std::size_t) { return true; });
  });
  ASSERT_TRUE(server_->wait_for_event_subscribers(1, 5s));
  // Both requests must be inside the server before it stops; one that arrived later would find no
  // server and test nothing.
  ASSERT_TRUE(server_->wait_for_requests(
      1, 5s, [](const RecordedRequest& r) { return r.path == "/system/health"; }));
  server_->stop();  // would hang here if either handler ignored the stop
  waiting.join();
  streaming.join();
  ASSERT_TRUE(delayed && *delayed);
  // The delayed request had no answer yet and so gets a 503. The stream's 200 went out when it
  // opened, so for that one the body just ends.
  EXPECT_EQ((*delayed)->status, 503);
  ASSERT_TRUE(stream && *stream);
  EXPECT_EQ((*stream)->status, 200);
}

// A file's history lists the snapshots in which it changed, newest first, in the records the
// file browser reads; each record's id restores it and reads its content.
TEST_F(FakeRemoteTest, VersionHistoryFollowsTheSnapshotsAFileChangedIn) {
  auto cli = client();
  // Returns the new snapshot's id, which serves below as the id of the history record, as the
  // `version` of a download and in the restore route.
  auto snapshot = [&](const std::string& name) {
    auto answer = cli.Post("/versions/snapshots", json{{"name", name}}.dump(), "application/json");
    EXPECT_EQ(answer->status, 201);
    return json::parse(answer->body)["id"].get<std::string>();
  };
  ASSERT_EQ(cli.Put("/files/notes/a.md", "first", "text/markdown")->status, 201);
  const std::string s1 = snapshot("one");
  ASSERT_EQ(cli.Put("/files/notes/other.txt", "unrelated", "text/plain")->status, 201);
  snapshot("two");  // a.md unchanged since "one": no record
  ASSERT_EQ(cli.Put("/files/notes/a.md", "second!", "text/markdown")->status, 200);
  const std::string s3 = snapshot("three");
  ASSERT_EQ(cli.Delete("/files/notes/a.md")->status, 200);
  const std::string s4 = snapshot("four");

  auto history = json::parse(cli.Get("/versions/history/notes/a.md")->body)["history"];
  struct Row {
    std::string snapshot, id, change;
    int size;
  };
  // Sizes are content lengths: "second!" has 7 bytes and "first" has 5, while a deletion counts as
  // 0. Snapshot "two" is left out.
  const std::vector<Row> expected = {
      {"four", s4, "deleted", 0}, {"three", s3, "modified", 7}, {"one", s1, "added", 5}};
  ASSERT_EQ(history.size(), expected.size()) << history.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].snapshot);
    EXPECT_EQ(history[i]["snapshot"], expected[i].snapshot);
    EXPECT_EQ(history[i]["id"], expected[i].id);
    EXPECT_EQ(history[i]["change_type"], expected[i].change);
    EXPECT_EQ(history[i]["size"], expected[i].size);
    EXPECT_EQ(history[i]["path"], "/notes/a.md");
    EXPECT_TRUE(history[i]["timestamp"].is_number_integer());
  }
  EXPECT_EQ(history[1]["content_type"], "text/markdown");
  EXPECT_EQ(history[1]["content_hash"], blake3_hex("second!"));
  // A deleted file has no content to hash, which is also why reading version s4 below gives 404.
  EXPECT_TRUE(history[0]["content_hash"].is_null());

  // The file is gone from the tree by now, so these contents can come only from the snapshots.
  EXPECT_EQ(cli.Get("/files/notes/a.md?version=" + s1)->body, "first");
  EXPECT_EQ(cli.Get("/files/notes/a.md?version=" + s3)->body, "second!");
  EXPECT_EQ(cli.Get("/files/notes/a.md?version=" + s4)->status, 404);
  EXPECT_EQ(cli.Get("/files/notes/a.md?version=nope")->status, 404);

  // Restoring the path from a snapshot brings that version back.
  EXPECT_EQ(cli.Post("/versions/snapshots/" + s1 + "/restore", R"({"path":"/notes/a.md"})",
                     "application/json")
                ->status,
            200);
  // The file had been deleted, so the restore must create it again and not merely overwrite it.
  EXPECT_EQ(read_text(server_->root() / "notes/a.md"), "first");
}

// One long walk through the file operations. The steps build on each other's files, so moving or
// dropping one changes what the later ones find.
TEST_F(FakeRemoteTest, ListingMoveCopyDeleteRestoreVersionsAndSnapshots) {
  auto cli = client();
  for (std::string name : {"a.txt", "b.txt", "c.txt"}) {
    ASSERT_EQ(cli.Put("/files/docs/" + name, "content " + name, "text/plain")->status, 201);
  }
  // Offset 1 skips a.txt and limit 2 takes the other two, while the total still counts all three.
  auto page = json::parse(cli.Get("/files/docs?limit=2&offset=1")->body);
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["limit"], 2);
  EXPECT_THAT(paths_of(page["items"]), ElementsAre("/docs/b.txt", "/docs/c.txt"));
  EXPECT_EQ(page["items"][0]["entry_type"], 2);
  EXPECT_EQ(cli.Get("/files/docs?limit=-1")->status, 400);

  // The folder /moved does not exist yet, so the move has to create it. Afterwards the old path is
  // empty, and moving it again is a 404.
  EXPECT_EQ(cli.Patch("/files/docs/a.txt", R"({"to":"/moved/a.txt"})", "application/json")->status,
            200);
  EXPECT_EQ(read_text(server_->root() / "moved/a.txt"), "content a.txt");
  EXPECT_EQ(cli.Patch("/files/docs/a.txt", R"({"to":"/x"})", "application/json")->status, 404);

  auto copied = cli.Post("/files/copy", R"({"paths":["/docs/b.txt"],"destination":"/copies"})",
                         "application/json");
  EXPECT_EQ(copied->status, 200);
  EXPECT_EQ(read_text(server_->root() / "copies/b.txt"), "content b.txt");

  // Taken before b.txt is overwritten, so that the restore further down has the old content to
  // bring back.
  auto snapshot = json::parse(
      cli.Post("/versions/snapshots", R"({"name":"before"})", "application/json")->body);
  ASSERT_EQ(cli.Put("/files/docs/b.txt", "changed", "text/plain")->status, 200);

  ASSERT_EQ(cli.Delete("/files/docs/c.txt")->status, 200);
  EXPECT_FALSE(fs::exists(server_->root() / "docs/c.txt"));
  EXPECT_EQ(cli.Delete("/files/docs/c.txt")->status, 404);
  auto deleted = json::parse(cli.Get("/files/deleted?path=%2Fdocs")->body);
  EXPECT_THAT(paths_of(deleted["items"]), ElementsAre("/docs/c.txt"));
  // Brings c.txt back from the deleted files by its path alone, with no snapshot named.
  EXPECT_EQ(cli.Post("/files/restore", R"({"path":"/docs/c.txt"})", "application/json")->status,
            200);
  EXPECT_EQ(read_text(server_->root() / "docs/c.txt"), "content c.txt");

  // Restores a whole folder this time; b.txt below it must lose the "changed" content.
  std::string restore = "/versions/snapshots/" + snapshot["id"].get<std::string>() + "/restore";
  EXPECT_EQ(cli.Post(restore, R"({"path":"/docs"})", "application/json")->status, 200);
  EXPECT_EQ(read_text(server_->root() / "docs/b.txt"), "content b.txt");
  EXPECT_EQ(json::parse(cli.Get("/versions/snapshots")->body)["items"].size(), 1u);
  EXPECT_EQ(
      cli.Post("/versions/snapshots/nope/restore", R"({"path":"/"})", "application/json")->status,
      404);

  // An empty file named l, replaced by a link below.
  ASSERT_EQ(cli.Put("/files/docs/l", "", "text/plain")->status, 201);
  httplib::Headers link_headers = {{"X-Zelk-Symlink", "/docs/b.txt"}};
  auto link = cli.Put("/files/docs/l", link_headers, "", "application/json");
  ASSERT_EQ(link->status, 201);
  // The target is kept as it was sent and not rewritten into a path below the root on disk.
  EXPECT_EQ(fs::read_symlink(server_->root() / "docs/l"), "/docs/b.txt");
}

// A listing is read a page at a time and keeps the folder's names between pages: an entry
// added, removed or renamed on the disk behind the server's back shows in the next page read,
// and every kind of entry reads as the same JSON members whatever its name holds.
TEST_F(FakeRemoteTest, ListingFollowsTheDiskAndWritesEveryMember) {
  auto cli = client();
  const fs::path docs = server_->root() / "docs";
  fs::create_directories(docs / "sub");
  // Quotes, a backslash and a tab must be escaped in JSON, and the last name holds bytes outside
  // ASCII.
  for (std::string name : {"a.txt", "quote\"back\\slash.md", "tab\tname", "\xc3\xa9t\xc3\xa9.txt"})
    std::ofstream(docs / name) << "content of " << name;
  fs::create_symlink("a.txt", docs / "link");
  // Reads the folder two entries at a time until offset + 2 reaches the total: six entries take
  // offsets 0, 2 and 4. Each page is a request of its own, so names left over from an earlier
  // state would show.
  auto names = [&] {
    std::vector<std::string> out;
    for (std::uint64_t offset = 0;; offset += 2) {
      auto answer = cli.Get(fmt::format("/files/docs?limit=2&offset={}", offset));
      EXPECT_EQ(answer->status, 200);
      auto page = json::parse(answer->body);
      for (const auto& item : page["items"]) out.push_back(item["name"]);
      if (offset + 2 >= page["total"].get<std::uint64_t>()) return out;
    }
  };
  // Old enough for the names to be kept, so that the changes below meet a kept listing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Names are sorted by their bytes, so the one that starts outside ASCII comes last.
  EXPECT_THAT(names(), ElementsAre("a.txt", "link", "quote\"back\\slash.md", "sub", "tab\tname",
                                   "\xc3\xa9t\xc3\xa9.txt"));

  auto all = json::parse(cli.Get("/files/docs")->body);
  ASSERT_EQ(all["items"].size(), 6u);
  const json& file = all["items"][2];
  EXPECT_EQ(file["path"], "/docs/quote\"back\\slash.md");
  // The entry types this test expects are 2 for a file, 3 for a folder and 8 for a link.
  EXPECT_EQ(file["entry_type"], 2);
  EXPECT_EQ(file["size"], std::string("content of quote\"back\\slash.md").size());
  EXPECT_EQ(file["content_type"], "text/markdown");
  EXPECT_EQ(file["hash"], blake3_hex("content of quote\"back\\slash.md"));
  EXPECT_EQ(file["effective_permissions"], "crudlify");
  EXPECT_EQ(file["created_at"], file["updated_at"]);
  EXPECT_GT(file["updated_at"].get<std::int64_t>(), 0);
  const json& link = all["items"][1];
  EXPECT_EQ(link["entry_type"], 8);
  // A link is described by its target and not by what it points to: size 0 and no hash, though
  // a.txt has both.
  EXPECT_EQ(link["target"], "a.txt");
  EXPECT_EQ(link["size"], 0);
  EXPECT_FALSE(link.contains("hash"));
  const json& folder = all["items"][3];
  EXPECT_EQ(folder["entry_type"], 3);
  EXPECT_FALSE(folder.contains("content_type"));
  EXPECT_EQ(all["total"], 6);
  // No limit was asked for, so none is reported.
  EXPECT_FALSE(all.contains("limit"));

  // One entry goes, one comes and one changes its name. The count stays at six, so an outdated
  // listing would not be betrayed by its total.
  fs::remove(docs / "a.txt");
  std::ofstream(docs / "b.txt") << "new";
  fs::rename(docs / "tab\tname", docs / "renamed");
  EXPECT_THAT(names(), ElementsAre("b.txt", "link", "quote\"back\\slash.md", "renamed", "sub",
                                   "\xc3\xa9t\xc3\xa9.txt"));
  // A file rewritten in place leaves its folder's names as they were, not its own entry.
  std::ofstream(docs / "b.txt") << "newer content";
  auto again = json::parse(cli.Get("/files/docs?limit=1")->body);
  EXPECT_EQ(again["items"][0]["hash"], blake3_hex("newer content"));
  // A file the server replaces in place keeps the folder's names as they were, and a name added
  // or removed on the disk right beside it, within the same tick of the folder's times, still
  // shows at once.
  for (int round = 0; round < 20; ++round) {
    auto put = cli.Put("/files/docs/b.txt", fmt::format("round {}", round), "text/plain");
    ASSERT_TRUE(put && put->status == 200);
    const std::string name = fmt::format("direct-{:02}", round);
    std::ofstream(docs / name) << "made on the disk";
    auto listed = names();
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
    fs::remove(docs / name);
    listed = names();
    EXPECT_EQ(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
  }
  auto replaced = json::parse(cli.Get("/files/docs?limit=1")->body);
  // The rounds run from 0 to 19, so the last upload left "round 19". b.txt is first in the
  // listing, since a.txt is gone.
  EXPECT_EQ(replaced["items"][0]["hash"], blake3_hex("round 19"));
  fs::remove_all(docs);
  // The folder's names were read a moment ago, yet a folder that has vanished must give 404 and
  // not a remembered page.
  EXPECT_EQ(cli.Get("/files/docs?limit=2")->status, 404);
}

TEST(FakeRemoteStart, RefusesUnusableSettings) {
  fs::path dir = make_temp_dir();
  std::ofstream(dir / "plain-file") << "x";
  auto running = FakeRemote::start({.root = dir / "root"});
  ASSERT_TRUE(running) << running.error();
  // Each is refused for its own reason: the root is a plain file, the certificate comes without
  // its key, and the port is held by `running`, which therefore has to stay up until the loop is
  // done.
  const Options cases[] = {
      {.root = dir / "plain-file"},
      {.root = dir / "root", .tls_cert_file = dir / "cert.pem"},
      {.root = dir / "root", .port = (*running)->port()},
  };
  for (const auto& options : cases) {
    auto started = FakeRemote::start(options);
    EXPECT_FALSE(started) << options.root << " port " << options.port;
  }
  (*running)->stop();
  fs::remove_all(dir);
}

TEST(FakeRemoteTls, ServesHttpsWithATestCertificate) {
  fs::path dir = make_temp_dir();
  auto files = write_self_signed_certificate(dir);
  ASSERT_TRUE(files) << files.error();
  auto server = FakeRemote::start(
      {.root = dir / "root", .tls_cert_file = files->cert_file, .tls_key_file = files->key_file});
  ASSERT_TRUE(server) << server.error();
  EXPECT_TRUE((*server)->base_url().starts_with("https://127.0.0.1:"));
  httplib::SSLClient trusting("127.0.0.1", (*server)->port());
  // A self-signed certificate is its own issuer, so naming it as the CA file is what lets
  // verification succeed.
  trusting.set_ca_cert_path(files->cert_file.c_str());
  trusting.enable_server_certificate_verification(true);
  auto res = trusting.Get("/system/health");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  httplib::SSLClient untrusting("127.0.0.1", (*server)->port());
  untrusting.enable_server_certificate_verification(true);
  // With a CA file that does not exist, the client has no ground to accept the certificate. This
  // half shows that verification is really on; otherwise the success above would prove little.
  untrusting.set_ca_cert_path((dir / "none.pem").c_str());
  EXPECT_FALSE(untrusting.Get("/system/health"));
  (*server)->stop();
  fs::remove_all(dir);
}

// Listings run beside uploads (and each other): every page read while a folder's files are
// replaced names each file with the digest of one of its two versions, and once the uploads are
// done a listing names every file with the new one.
TEST_F(FakeRemoteTest, ListingsBesideUploadsNameEachFileWithTheDigestOfAVersionItHad) {
  constexpr int kFiles = 60;
  auto cli = client();
  // The content differs by file and by version, so a digest tells both apart: one taken from
  // another file or from a half-written one matches nothing.
  auto version = [](int i, int v) { return fmt::format("file {} version {}", i, v); };
  for (int i = 0; i < kFiles; ++i) {
    auto put = cli.Put(fmt::format("/files/many/f{:02}.txt", i), version(i, 1), "text/plain");
    ASSERT_TRUE(put && put->status == 201);
  }
  // Checks one listing, page by page; false at the first entry that is wrong.
  auto listing_holds = [&](httplib::Client& lister, int newest) {
    // Offsets 0, 16, 32 and 48 cover the 60 files, with 12 on the last page.
    for (int offset = 0; offset < kFiles; offset += 16) {
      auto page = lister.Get(fmt::format("/files/many?limit=16&offset={}", offset));
      if (!page || page->status != 200) return false;
      const json parsed = json::parse(page->body);
      for (const auto& item : parsed["items"]) {
        // Takes the two digits after the "f": "f07.txt" gives 7.
        const int i = std::stoi(item["name"].get<std::string>().substr(1, 2));
        // An entry without a hash becomes an empty string, which equals neither digest and so
        // counts as wrong.
        const std::string hash = item.value("hash", "");
        // Version 1 is accepted too, since a file may be listed before its new upload has landed.
        if (hash != blake3_hex(version(i, newest)) && hash != blake3_hex(version(i, 1)))
          return false;
      }
    }
    return true;
  };
  std::atomic<bool> uploading = true;
  // Both lister threads add to these counters while the main thread uploads, hence the atomics.
  std::atomic<int> listings = 0, wrong = 0;
  std::vector<std::thread> listers;
  for (int t = 0; t < 2; ++t) {
    listers.emplace_back([&] {
      auto lister = client();
      // At least one listing each, however quickly the uploads end.
      do {
        // The negated bool adds 1 for a listing that failed and 0 for one that held.
        wrong += !listing_holds(lister, 2);
        listings += 1;
      } while (uploading);
    });
  }
  for (int i = 0; i < kFiles; ++i) {
    auto put = cli.Put(fmt::format("/files/many/f{:02}.txt", i), version(i, 2), "text/plain");
    EXPECT_TRUE(put && put->status == 200);
  }
  // Must come before the joins: the listers repeat until they see it, so joining first would wait
  // forever.
  uploading = false;
  for (auto& lister : listers) lister.join();
  EXPECT_EQ(wrong, 0) << "of " << listings << " listings";
  auto page = cli.Get("/files/many");
  ASSERT_TRUE(page && page->status == 200);
  const auto items = json::parse(page->body)["items"];
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kFiles));
  // The numbers in the names are padded to two digits, so sorting by name is sorting by number and
  // items[i] is file i.
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(items[i]["hash"], blake3_hex(version(i, 2))) << i;
}

TEST(FakeRemoteExecutable, PrintsItsAddressServesAndStopsOnTerm) {
  fs::path dir = make_temp_dir();
  int out[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the child; the copy that adddup2 makes as
  // its standard output stays open there.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string root = (dir / "root").string();
  // Port 0 lets the system pick a free port, which is why the address has to be read from the
  // program's output.
  std::vector<std::string> args = {FAKE_REMOTE_BINARY, "--port", "0", "--root", root,
                                   "--api-key",        "k"};
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn is
  // done. The null pointer at the end is required.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, FAKE_REMOTE_BINARY, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Reads one byte at a time up to the first newline. The parent has closed its copy of the write
  // end, so a child that dies without printing gives end of file and a failed check, not a hang.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;
  httplib::Client cli(line);
  cli.set_default_headers({{"Authorization", "Bearer k"}});
  auto res = cli.Get("/system/health");
  EXPECT_TRUE(res && res->status == 200);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Requires an orderly exit with code 0; a process killed by the signal itself would not count as
  // exited.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The directory did not exist when the program was started, so the program must have made it.
  EXPECT_TRUE(fs::is_directory(dir / "root"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelkon::fake_remote

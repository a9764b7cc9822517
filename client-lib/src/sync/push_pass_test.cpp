// The push pass against the stand-in remote server, over loopback HTTP, with real folders.
#include "sync/push_pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_remote.h"
#include "logging/log.h"
#include "remote/loopback_server_test_util.h"
#include "remote/remote_client.h"
#include "state/sync_records.h"
#include "sync/file_blake3.h"

namespace zelkon::sync {
namespace {

namespace fs = std::filesystem;
using fake_remote::RecordedRequest;
using fake_remote::RouteMatch;
using model::FileSyncStatus;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> paths_of(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.path);
  return out;
}

class PushPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("zelkon-s1-push-{}", ::getpid());
    fs::remove_all(dir);
    local = dir / "local";
    fs::create_directories(local);
    fs::create_directories(dir / "remote");
    auto started = fake_remote::FakeRemote::start({.root = dir / "remote", .api_key = "key"});
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    http = *remote::HttpClient::create({.timeout = remote::kSharedClientTimeout});
    auto opened = state::StateStore::open((dir / "state.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    store.emplace(std::move(*opened));
    connection.id = "conn-1";
    connection.name = "fake";
    connection.url = server->base_url();
    connection.auth_type = model::AuthType::kApiKey;
    connection.api_key = "key";
    relationship.id = "rel-1";
    relationship.name = "docs";
    relationship.remote_path = "/docs/";
    relationship.local_path = local.string();
  }
  void TearDown() override {
    if (server) server->stop();
    store.reset();
    fs::remove_all(dir);
    logging::set_filter("info");  // some tests narrow it to this module's DEBUG lines
  }

  void write(const std::string& relative, const std::string& bytes) {
    fs::create_directories((local / relative).parent_path());
    std::ofstream(local / relative, std::ios::binary | std::ios::trunc) << bytes;
  }
  void set_mtime(const std::string& relative, time_t sec, long nsec = 0) {
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (local / relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  fs::path remote_file(const std::string& relative) { return dir / "remote/docs" / relative; }

  std::expected<PushStats, ApiError> run(const remote::CancelToken& cancel = {}) {
    return push_pass(*store, connection, relationship, http, cache, cancel);
  }
  PushStats run_ok() {
    auto stats = run();
    EXPECT_TRUE(stats.has_value()) << stats.error().text();
    return stats.value_or(PushStats{});
  }
  std::optional<model::FileSyncMeta> record(const std::string& remote) {
    auto got = state::get_file_sync_meta(*store, relationship.id, remote);
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }
  std::vector<std::string> record_paths() {
    std::vector<std::string> out;
    auto records = state::list_file_sync_meta(*store, relationship.id);
    EXPECT_TRUE(records.has_value());
    for (const auto& m : records.value_or(std::vector<model::FileSyncMeta>{}))
      out.push_back(m.path);
    return out;
  }
  // File uploads; links go to the same route with their target in a header.
  std::vector<RecordedRequest> file_puts() {
    std::vector<RecordedRequest> out;
    for (auto& r : server->requests())
      if (r.method == "PUT" && r.path.starts_with("/files/") && !r.header("x-zelk-symlink"))
        out.push_back(std::move(r));
    return out;
  }
  std::vector<RecordedRequest> requests_of(std::string_view method) {
    std::vector<RecordedRequest> out;
    for (auto& r : server->requests())
      if (r.method == method) out.push_back(std::move(r));
    return out;
  }

  zelkon::testing::NoProxyEnv no_proxy;
  fs::path dir, local;
  std::unique_ptr<fake_remote::FakeRemote> server;
  std::shared_ptr<remote::HttpClient> http;
  std::optional<state::StateStore> store;
  remote::JwtCache cache;
  model::RemoteConnection connection;
  model::SyncRelationship relationship;
};

TEST_F(PushPassTest, PushesATreeOfFilesNestedFoldersAndLinksAndRecordsWhatWasSent) {
  write("a.txt", "alpha");
  write("sub/deep/b.md", "# bee");
  write("Makefile", "all:");
  write("sub/blob.weird", std::string(70'000, 'z'));  // more than one read block
  fs::create_symlink("sub", local / "dirlink");
  fs::create_symlink("/nowhere/at/all", local / "dangling");

  logging::set_filter("zelkon_client_lib::sync::push=debug");
  logging::CaptureLines log;
  PushStats stats = run_ok();
  EXPECT_EQ(stats.files_pushed, 6u);
  EXPECT_EQ(stats.files_skipped, 0u);
  EXPECT_EQ(stats.files_failed, 0u);
  EXPECT_EQ(stats.total_bytes, 5u + 5u + 4u + 70'000u);
  EXPECT_TRUE(stats.errors.empty());

  for (const char* name : {"a.txt", "sub/deep/b.md", "Makefile", "sub/blob.weird"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(remote_file(name)), read_file(local / name));
    auto meta = record(std::string("/docs/") + name);
    ASSERT_TRUE(meta.has_value());
    auto digest = blake3_of_file(remote_file(name));
    EXPECT_EQ(meta->content_hash, digest->blake3_hex);
    EXPECT_EQ(meta->size, digest->size);
    EXPECT_EQ(meta->sync_status, FileSyncStatus::kSynced);
    struct stat info {};
    ::stat((local / name).c_str(), &info);
    EXPECT_EQ(meta->modified_at, info.st_mtim.tv_sec * 1000 + info.st_mtim.tv_nsec / 1'000'000);
  }
  EXPECT_EQ(fs::read_symlink(remote_file("dirlink")), "sub");
  EXPECT_EQ(fs::read_symlink(remote_file("dangling")), "/nowhere/at/all");
  // Links are recorded too (by their target), and the folder behind one is not walked.
  EXPECT_THAT(record_paths(),
              UnorderedElementsAre("/docs/a.txt", "/docs/sub/deep/b.md", "/docs/Makefile",
                                   "/docs/sub/blob.weird", "/docs/dirlink", "/docs/dangling"));
  // A link is sent as the server takes it: on the file route, its target in a header.
  auto links = server->requests_to("PUT", "/files/docs/dirlink");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].body, "");
  EXPECT_EQ(links[0].header("x-zelk-symlink"), "sub");
  EXPECT_EQ(links[0].header("content-type"), "application/json");

  // Content types by extension; none at all for a name without one.
  struct TypeCase {
    const char* path;
    std::optional<std::string> type;
  } types[] = {{"/files/docs/a.txt", "text/plain"},
               {"/files/docs/sub/deep/b.md", "text/markdown"},
               {"/files/docs/Makefile", std::nullopt},
               {"/files/docs/sub/blob.weird", "application/octet-stream"}};
  for (const auto& c : types) {
    SCOPED_TRACE(c.path);
    auto puts = server->requests_to("PUT", c.path);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].header("content-type"), c.type);
    EXPECT_TRUE(puts[0].header("authorization").has_value());
  }
  EXPECT_TRUE(
      log.contains(logging::Level::kDebug, kPushLogTarget, "pushed file: /docs/a.txt (5 bytes)"));
  EXPECT_TRUE(
      log.contains(logging::Level::kDebug, kPushLogTarget, "pushed symlink: /docs/dirlink -> sub"));

  // Nothing changed: nothing is sent again, links included.
  server->clear_requests();
  PushStats again = run_ok();
  EXPECT_EQ(again.files_skipped, 6u);
  EXPECT_EQ(again.files_pushed, 0u);
  EXPECT_EQ(again.total_bytes, 0u);
  EXPECT_TRUE(server->requests().empty());

  // A link whose target changed is sent again.
  fs::remove(local / "dirlink");
  fs::create_symlink("sub/deep", local / "dirlink");
  EXPECT_EQ(run_ok().files_pushed, 1u);
  EXPECT_EQ(fs::read_symlink(remote_file("dirlink")), "sub/deep");
}

TEST_F(PushPassTest, ATouchedFileIsRecordedAgainWithoutSendingAndAnEditedOneIsSent) {
  relationship.local_path = local.string() + "/";  // the same folder
  write("a.txt", "one");
  write("b.txt", "two");
  run_ok();
  server->clear_requests();

  set_mtime("a.txt", 1'600'000'000, 250'000'000);  // same bytes, new time
  write("b.txt", "two, edited");
  PushStats stats = run_ok();
  EXPECT_EQ(stats.files_skipped, 1u);
  EXPECT_EQ(stats.files_pushed, 1u);
  EXPECT_EQ(stats.total_bytes, 11u);
  EXPECT_THAT(paths_of(file_puts()), ElementsAre("/files/docs/b.txt"));
  EXPECT_EQ(record("/docs/a.txt")->modified_at, 1'600'000'000'250);
  EXPECT_EQ(record("/docs/b.txt")->content_hash, blake3_hex("two, edited"));
  EXPECT_EQ(read_file(remote_file("b.txt")), "two, edited");
}

TEST_F(PushPassTest, TheFilterSkipsFilesButNeverDeletesTheirRemoteCopies) {
  write("keep.txt", "k");
  write("notes.md", "n");
  relationship.delete_propagation.local_to_remote = true;
  run_ok();  // both pushed while there is no filter
  server->clear_requests();

  relationship.filter = "*.txt";
  write("new.md", "new");
  PushStats stats = run_ok();
  EXPECT_EQ(stats.files_skipped, 3u);  // keep.txt unchanged, notes.md and new.md filtered
  EXPECT_EQ(stats.files_deleted, 0u);
  EXPECT_TRUE(file_puts().empty());
  EXPECT_TRUE(requests_of("DELETE").empty());
  EXPECT_TRUE(fs::exists(remote_file("notes.md")));
  EXPECT_TRUE(record("/docs/notes.md").has_value());
}

TEST_F(PushPassTest, LocalDeletionsReachTheServerOnlyWhenPropagationIsOn) {
  for (bool propagate : {false, true}) {
    SCOPED_TRACE(propagate);
    relationship.id = propagate ? "rel-on" : "rel-off";
    relationship.delete_propagation.local_to_remote = propagate;
    write("gone.txt", "bye");
    write("stay.txt", "hi");
    run_ok();
    server->clear_requests();
    fs::remove(local / "gone.txt");

    PushStats stats = run_ok();
    EXPECT_EQ(stats.files_deleted, propagate ? 1u : 0u);
    EXPECT_EQ(requests_of("DELETE").size(), propagate ? 1u : 0u);
    EXPECT_EQ(fs::exists(remote_file("gone.txt")), !propagate);
    EXPECT_EQ(record("/docs/gone.txt").has_value(), !propagate);
    EXPECT_TRUE(fs::exists(remote_file("stay.txt")));
    fs::remove(local / "stay.txt");
    fs::remove(remote_file("stay.txt"));
    fs::remove(remote_file("gone.txt"));
  }
}

TEST_F(PushPassTest, ADeleteAnswered404IsDoneAndOtherRefusalsKeepTheRecord) {
  relationship.delete_propagation.local_to_remote = true;
  write("a.txt", "a");
  write("b.txt", "b");
  write("c.txt", "c");  // kept: a folder emptied whole deletes nothing
  run_ok();
  fs::remove(local / "a.txt");
  fs::remove(local / "b.txt");
  server->queue_status({"DELETE", "/files/docs/a.txt"}, 404);
  server->queue_status({"DELETE", "/files/docs/b.txt"}, 500);

  PushStats stats = run_ok();
  EXPECT_EQ(stats.files_deleted, 1u);
  EXPECT_EQ(stats.files_failed, 1u);
  EXPECT_THAT(stats.errors,
              ElementsAre("failed to delete remote /docs/b.txt: server error: remote returned HTTP "
                          "500 Internal Server Error for DELETE /docs/b.txt"));
  EXPECT_FALSE(record("/docs/a.txt").has_value());
  EXPECT_TRUE(record("/docs/b.txt").has_value());

  // The kept record is tried again by the next pass.
  PushStats retry = run_ok();
  EXPECT_EQ(retry.files_deleted, 1u);
  EXPECT_FALSE(fs::exists(remote_file("b.txt")));
}

TEST_F(PushPassTest, ARenamedFileIsMovedOnTheServerInsteadOfUploaded) {
  relationship.delete_propagation.local_to_remote = true;
  write("a.txt", "the content");
  run_ok();
  server->clear_requests();
  fs::rename(local / "a.txt", local / "b.txt");

  logging::CaptureLines log;
  PushStats stats = run_ok();
  EXPECT_EQ(stats.files_pushed, 1u);
  EXPECT_EQ(stats.total_bytes, 0u);
  EXPECT_EQ(stats.files_deleted, 0u);
  auto patches = requests_of("PATCH");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].path, "/files/docs/a.txt");
  EXPECT_EQ(patches[0].body, R"({"to":"/docs/b.txt"})");
  EXPECT_TRUE(file_puts().empty());
  EXPECT_TRUE(requests_of("DELETE").empty());
  EXPECT_THAT(record_paths(), ElementsAre("/docs/b.txt"));
  EXPECT_EQ(read_file(remote_file("b.txt")), "the content");
  EXPECT_FALSE(fs::exists(remote_file("a.txt")));
  EXPECT_TRUE(log.contains(logging::Level::kInfo, kPushLogTarget,
                           "moved on remote: /docs/a.txt -> /docs/b.txt"));
}

TEST_F(PushPassTest, SeveralRenamesInOnePassEachMoveTheirOwnSource) {
  // Two files with the same bytes, both renamed, beside new and unchanged files: each rename
  // takes a different old path, and no source is used twice.
  write("a1.txt", "dup");
  write("a2.txt", "dup");
  write("keep.txt", "keep");
  run_ok();
  fs::rename(local / "a1.txt", local / "b1.txt");
  fs::rename(local / "a2.txt", local / "b2.txt");
  write("new.txt", "fresh");
  server->clear_requests();

  PushStats stats = run_ok();
  EXPECT_EQ(stats.files_pushed, 3u);
  EXPECT_EQ(stats.files_skipped, 1u);
  EXPECT_EQ(stats.files_failed, 0u);
  EXPECT_EQ(stats.total_bytes, 5u);
  auto patches = requests_of("PATCH");
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_NE(patches[0].path, patches[1].path);
  EXPECT_THAT(paths_of(file_puts()), ElementsAre("/files/docs/new.txt"));
  EXPECT_THAT(record_paths(), UnorderedElementsAre("/docs/b1.txt", "/docs/b2.txt", "/docs/keep.txt",
                                                   "/docs/new.txt"));
  for (const char* name : {"b1.txt", "b2.txt"}) EXPECT_EQ(read_file(remote_file(name)), "dup");
  EXPECT_FALSE(fs::exists(remote_file("a1.txt")));
  EXPECT_FALSE(fs::exists(remote_file("a2.txt")));
}

TEST_F(PushPassTest, ACopyBesideItsOriginalIsUploadedNotMoved) {
  write("a.txt", "same bytes");
  run_ok();
  server->clear_requests();
  write("b.txt", "same bytes");
  PushStats stats = run_ok();
  EXPECT_TRUE(requests_of("PATCH").empty());
  EXPECT_THAT(paths_of(file_puts()), ElementsAre("/files/docs/b.txt"));
  EXPECT_EQ(stats.files_pushed, 1u);
  EXPECT_EQ(stats.files_skipped, 1u);
  EXPECT_TRUE(fs::exists(remote_file("a.txt")));
  EXPECT_TRUE(fs::exists(remote_file("b.txt")));
}

TEST_F(PushPassTest, AFailedMoveFallsBackToAnUploadWithoutCountingAFailure) {
  write("a.txt", "moving");
  run_ok();
  fs::rename(local / "a.txt", local / "b.txt");
  server->clear_requests();
  server->queue_status({"PATCH", "/files/docs/a.txt"}, 404);
  logging::set_filter("zelkon_client_lib::sync::push=debug");
  logging::CaptureLines log;
  PushStats stats = run_ok();
  EXPECT_EQ(stats.files_failed, 0u);
  EXPECT_EQ(stats.files_pushed, 1u);
  EXPECT_EQ(stats.total_bytes, 6u);
  EXPECT_EQ(requests_of("PATCH").size(), 1u);
  EXPECT_THAT(paths_of(file_puts()), ElementsAre("/files/docs/b.txt"));
  EXPECT_TRUE(log.contains(logging::Level::kDebug, kPushLogTarget,
                           "remote move failed (server error: remote returned HTTP 404 Not Found "
                           "for rename /docs/a.txt to /docs/b.txt), will upload instead"));
}

TEST_F(PushPassTest, AnUploadRefusedWith403IsRecordedAsErrorAndNotRetriedUntilTheFileChanges) {
  write("a.txt", "refused");
  server->queue_status({"PUT", "/files/docs/a.txt"}, 403);
  PushStats stats = run_ok();
  EXPECT_EQ(stats.files_failed, 1u);
  EXPECT_THAT(stats.errors, ElementsAre("failed to upload /docs/a.txt: server error: remote "
                                        "returned HTTP 403 Forbidden for PUT /docs/a.txt"));
  auto meta = record("/docs/a.txt");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->sync_status, FileSyncStatus::kError);
  EXPECT_EQ(meta->content_hash, blake3_hex("refused"));

  // No retry storm: the unchanged file is left alone, also when it is only touched.
  server->clear_requests();
  EXPECT_EQ(run_ok().files_skipped, 1u);
  set_mtime("a.txt", 1'500'000'000);
  EXPECT_EQ(run_ok().files_skipped, 1u);
  EXPECT_TRUE(file_puts().empty());
  EXPECT_EQ(record("/docs/a.txt")->sync_status, FileSyncStatus::kError);

  // A refused file is no source for a move: the server never got its bytes.
  fs::rename(local / "a.txt", local / "c.txt");
  PushStats renamed = run_ok();
  EXPECT_TRUE(requests_of("PATCH").empty());
  EXPECT_EQ(renamed.files_pushed, 1u);
  fs::rename(local / "c.txt", local / "a.txt");

  write("a.txt", "changed now");
  server->clear_requests();
  PushStats changed = run_ok();
  EXPECT_EQ(changed.files_pushed, 1u);
  EXPECT_THAT(paths_of(file_puts()), ElementsAre("/files/docs/a.txt"));
  EXPECT_EQ(record("/docs/a.txt")->sync_status, FileSyncStatus::kSynced);
}

TEST_F(PushPassTest, OtherUploadRefusalsCountAsFailuresAndAreNotRecorded) {
  struct Case {
    int status;
    std::size_t sends;  // a 401 is sent once more with a fresh token
    std::string text;
  } cases[] = {
      {401, 2,
       "failed to upload /docs/a.txt: server error: remote returned HTTP 401 Unauthorized for PUT "
       "/docs/a.txt"},
      {413, 1,
       "failed to upload /docs/a.txt: server error: remote returned HTTP 413 Payload Too Large "
       "for PUT /docs/a.txt"},
      {599, 1,
       "failed to upload /docs/a.txt: server error: remote returned HTTP 599 <unknown status "
       "code> for PUT /docs/a.txt"},
  };
  write("a.txt", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server->clear_requests();
    server->queue_status({"PUT", "/files/docs/a.txt"}, c.status);
    server->queue_status({"PUT", "/files/docs/a.txt"}, c.status);
    PushStats stats = run_ok();
    server->clear_scripts();
    EXPECT_EQ(stats.files_failed, 1u);
    EXPECT_THAT(stats.errors, ElementsAre(c.text));
    EXPECT_EQ(file_puts().size(), c.sends);
    EXPECT_FALSE(record("/docs/a.txt").has_value());
  }
}

// The look at the remote right before the upload renews it; the upload then goes once.
TEST_F(PushPassTest, AnExpiredTokenIsRenewedWithinThePass) {
  write("a.txt", "first");
  run_ok();
  const std::size_t issued = server->tokens_issued();
  server->revoke_tokens();  // as when the cached token expires
  server->clear_requests();
  write("a.txt", "second version");
  PushStats stats = run_ok();
  EXPECT_EQ(stats.files_failed, 0u) << fmt::format("{}", fmt::join(stats.errors, "; "));
  EXPECT_EQ(stats.files_pushed, 1u);
  EXPECT_EQ(file_puts().size(), 1u);
  EXPECT_EQ(server->tokens_issued(), issued + 1);
  EXPECT_EQ(read_file(remote_file("a.txt")), "second version");
}

TEST_F(PushPassTest, NamesThatNeedEncodingArriveWhole) {
  write("we ird?#%25.txt", "odd");
  fs::create_symlink("t", local / "li nk?");
  PushStats stats = run_ok();
  EXPECT_EQ(stats.files_failed, 0u) << fmt::format("{}", fmt::join(stats.errors, "; "));
  EXPECT_EQ(read_file(remote_file("we ird?#%25.txt")), "odd");
  EXPECT_EQ(fs::read_symlink(remote_file("li nk?")), "t");
}

TEST_F(PushPassTest, AFileNotNamedInUtf8IsNeitherSentNorDeletedRemotely) {
  relationship.delete_propagation.local_to_remote = true;
  write("bad\xff.txt", "b");
  // A record under the path the name would have, as an older client could have left it.
  ASSERT_TRUE(state::put_file_sync_meta(
                  *store, relationship.id,
                  {"/docs/bad\xEF\xBF\xBD.txt", blake3_hex("b"), 1, 1, FileSyncStatus::kSynced, 1})
                  .has_value());
  PushStats stats = run_ok();
  EXPECT_EQ(stats, (PushStats{.files_skipped = 1, .duration_ms = stats.duration_ms, .errors = {}}));
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(PushPassTest, AFileDatedBefore1970IsSentOnceAndThenLeftAlone) {
  relationship.delete_propagation.local_to_remote = true;
  write("old.txt", "old");
  set_mtime("old.txt", -100);
  PushStats first = run_ok();
  EXPECT_EQ(first.files_pushed, 1u);
  EXPECT_EQ(first.files_failed, 0u) << (first.errors.empty() ? "" : first.errors[0]);
  auto stored = record("/docs/old.txt");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->modified_at, -100'000);

  server->clear_requests();
  PushStats second = run_ok();
  EXPECT_EQ(second.files_failed, 0u);
  EXPECT_EQ(second.files_skipped, 1u);
  EXPECT_TRUE(server->requests().empty()) << "unchanged by its time, as any other file";
}

TEST_F(PushPassTest, AMissingOrBrokenLocalRootFailsBeforeAnyRequest) {
  write("a.txt", "a");
  relationship.delete_propagation.local_to_remote = true;
  run_ok();
  server->clear_requests();

  const std::string original = relationship.local_path;
  relationship.local_path = (dir / "absent").string();
  auto missing = run();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ApiError::Kind::kConfiguration);
  EXPECT_EQ(missing.error().message(), "local path does not exist: " + relationship.local_path);

  relationship.local_path = (local / "a.txt").string();  // exists, but no folder
  auto not_folder = run();
  ASSERT_FALSE(not_folder.has_value());
  EXPECT_EQ(not_folder.error().kind(), ApiError::Kind::kIo);

  EXPECT_TRUE(server->requests().empty());
  relationship.local_path = original;
  EXPECT_TRUE(record("/docs/a.txt").has_value());
  EXPECT_TRUE(fs::exists(remote_file("a.txt")));
}

TEST_F(PushPassTest, ACancelledPassSendsNothingMoreAndAnUploadInFlightEnds) {
  write("a.txt", "a");
  remote::CancelToken before;
  before.cancel();
  auto refused = run(before);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(server->requests().empty());

  // The server holds the answer back far longer than the test waits; only the cancel ends it.
  server->set_delay({"PUT", "/files/docs/a.txt"}, 60s);
  remote::CancelToken cancel;
  std::optional<std::expected<PushStats, ApiError>> result;
  std::thread pass([&] { result = run(cancel); });
  ASSERT_TRUE(server->wait_for_requests(
      1, 10s, [](const RecordedRequest& r) { return r.method == "PUT"; }));
  cancel.cancel();
  pass.join();
  server->set_delay({"PUT", "/files/docs/a.txt"}, 0ms);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(), "push cancelled");
  EXPECT_FALSE(record("/docs/a.txt").has_value());
}

}  // namespace
}  // namespace zelkon::sync

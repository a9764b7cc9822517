// Upload, move, symbolic link and deletion requests against the stand-in remote server.
#include "remote/remote_upload.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_remote.h"
#include "remote/loopback_server_test_util.h"

namespace zelkon::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs upload, move, link and delete calls against a fake server that serves a temporary folder
// and records the requests it gets. SetUp starts that server, points an API-key connection at it
// and writes a 100,000-byte body file; client() joins these into the RemoteClient that the tests
// share. The tests look at both ends: the returned result or error text, and what the server
// recorded or left on disk. Queued statuses and per-path delays make the server refuse or hold
// back an answer, so they are set before the call they are meant for.
class RemoteUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; the removal below
    // clears what an earlier process with the same id may have left.
    dir = fs::temp_directory_path() / fmt::format("zelkon-s1-upload-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir / "remote");
    auto started = fake_remote::FakeRemote::start({.root = dir / "remote", .api_key = "key"});
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    http = *HttpClient::create({.timeout = kSharedClientTimeout});
    connection.id = "c";
    connection.url = server->base_url();
    connection.auth_type = model::AuthType::kApiKey;
    connection.api_key = "key";
    file = dir / "body.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(file, std::ios::binary) << std::string(100'000, 'q');
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when there may be no server yet.
    if (server) server->stop();
    fs::remove_all(dir);
  }
  RemoteClient client() const { return RemoteClient(connection, http, cache.get("c")); }

  zelkon::testing::NoProxyEnv no_proxy;
  fs::path dir, file;
  std::unique_ptr<fake_remote::FakeRemote> server;
  std::shared_ptr<HttpClient> http;
  JwtCache cache;
  model::RemoteConnection connection;
};

// The names hold a space, "?", "#" and "%", which have a meaning of their own in a URL or are not
// allowed there. Sent unescaped, "?" would start a query and "#" a fragment, and the server would
// see a shorter path.
TEST_F(RemoteUploadTest, EachOperationReachesTheServerWithEncodedPathsAndJsonBodies) {
  const RemoteClient c = client();
  std::uint16_t status = 0;
  ASSERT_TRUE(upload_file(c, "/d/a b?#%.bin", file, "application/x-test", {}, nullptr, &status));
  EXPECT_EQ(status, 201);
  ASSERT_TRUE(move_remote_file(c, "/d/a b?#%.bin", "/d/moved #1.bin", nullptr));
  ASSERT_TRUE(create_remote_symlink(c, "/d/l?nk", "moved #1.bin", nullptr));
  EXPECT_EQ(delete_remote_file(c, "/d/moved #1.bin", nullptr), DeleteOutcome::kDeleted);
  // The same path again: the server now answers 404, which counts as an outcome and not as an
  // error.
  EXPECT_EQ(delete_remote_file(c, "/d/moved #1.bin", nullptr), DeleteOutcome::kAlreadyGone);
  EXPECT_EQ(fs::read_symlink(dir / "remote/d/l?nk"), "moved #1.bin");

  auto puts = server->requests_to("PUT", "/files/d/a b?#%.bin");
  // Exactly one request also shows that nothing was resent without a 401.
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, std::string(100'000, 'q'));
  EXPECT_EQ(puts[0].header("content-type"), "application/x-test");
  EXPECT_TRUE(puts[0].header("authorization").value_or("").starts_with("Bearer "));
  auto patches = server->requests_to("PATCH", "/files/d/a b?#%.bin");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].body, R"({"to":"/d/moved #1.bin"})");
  auto links = server->requests_to("PUT", "/files/d/l?nk");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].body, "");
  EXPECT_EQ(links[0].header("x-zelk-symlink"), "moved #1.bin");
  EXPECT_EQ(links[0].header("content-type"), "application/json");
}

// Each case gets two 401 answers: the first causes the resend, the second must end the call with
// an error. Hence two recorded sends, not one or three.
TEST_F(RemoteUploadTest, RefusalsNameTheOperationAfterOneResendFor401) {
  const RemoteClient c = client();
  struct Case {
    std::string name;
    std::function<std::optional<ApiError>()> call;
    std::string method, path, text;
    // The calls are wrapped in lambdas so that each runs inside the loop, after its own 401
    // answers are queued.
    std::size_t sends;
  } cases[] = {
      {"upload",
       [&]() -> std::optional<ApiError> {
         auto r = upload_file(c, "/x.bin", file, std::nullopt, {}, nullptr);
         return r ? std::nullopt : std::optional(r.error());
       },
       "PUT", "/files/x.bin", "server error: remote returned HTTP 401 Unauthorized for PUT /x.bin",
       2},
      {"move",
       [&]() -> std::optional<ApiError> {
         auto r = move_remote_file(c, "/x.bin", "/y.bin", nullptr);
         return r ? std::nullopt : std::optional(r.error());
       },
       "PATCH", "/files/x.bin",
       "server error: remote returned HTTP 401 Unauthorized for rename /x.bin to /y.bin", 2},
      {"link",
       [&]() -> std::optional<ApiError> {
         auto r = create_remote_symlink(c, "/l", "t", nullptr);
         return r ? std::nullopt : std::optional(r.error());
       },
       "PUT", "/files/l", "server error: remote returned HTTP 401 Unauthorized for symlink /l", 2},
      {"delete",
       [&]() -> std::optional<ApiError> {
         auto r = delete_remote_file(c, "/x.bin", nullptr);
         return r ? std::nullopt : std::optional(r.error());
       },
       "DELETE", "/files/x.bin",
       "server error: remote returned HTTP 401 Unauthorized for DELETE /x.bin", 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Requests of the case before are dropped, so that the count below covers this case alone.
    server->clear_requests();
    server->queue_status({k.method, k.path}, 401);
    server->queue_status({k.method, k.path}, 401);
    auto error = k.call();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ApiError::Kind::kServer);
    EXPECT_EQ(error->text(), k.text);
    EXPECT_EQ(server->requests_to(k.method, k.path).size(), k.sends);
    // Answers left in the queue must not reach the next case.
    server->clear_scripts();
  }
}

TEST_F(RemoteUploadTest, TransportFailuresNameTheOperation) {
  // A port that was free a moment ago: nothing listens there.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so sin_port stays 0 and bind lets the kernel pick a free port; getsockname then reads
  // back which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(probe);
  // A changed copy; the fixture's own connection keeps pointing at the running server.
  model::RemoteConnection dead = connection;
  dead.url = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
  dead.api_key.reset();
  const RemoteClient c(dead, http, new_token_slot());

  struct Case {
    std::optional<ApiError> error;
    std::string prefix;
  } cases[] = {
      {upload_file(c, "/a", file, std::nullopt, {}, nullptr).error(),
       "server error: failed to upload /a: "},
      {move_remote_file(c, "/a", "/b", nullptr).error(),
       "server error: failed to rename /a to /b: "},
      {create_remote_symlink(c, "/l", "t", nullptr).error(),
       "server error: failed to create symlink /l: "},
      {delete_remote_file(c, "/a", nullptr).error(), "server error: failed to delete remote /a: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.prefix);
    ASSERT_TRUE(k.error.has_value());
    EXPECT_TRUE(k.error->text().starts_with(k.prefix)) << k.error->text();
    // The text must go on after the prefix, since the transport's own message belongs there.
    EXPECT_GT(k.error->text().size(), k.prefix.size());
  }
}

TEST_F(RemoteUploadTest, AnUploadHasNoWholeRequestLimitButEndsOnAStall) {
  // A client whose whole-request limit would cut the upload: the upload must not use it.
  auto short_limit = *HttpClient::create({.timeout = std::chrono::milliseconds{1}});
  // The answer comes after 300 ms, 300 times the client's whole-request limit of 1 ms but well
  // within the stall limit of 10 s given below.
  server->set_delay({"PUT", "/files/slow.bin"}, 300ms);
  // A token slot of its own keeps this client apart from the one that the fixture's cache hands
  // out.
  const RemoteClient c(connection, short_limit, new_token_slot());
  auto sent = upload_file(c, "/slow.bin", file, std::nullopt, {.stall_limit = 10s}, nullptr);
  // The token exchange runs under the short limit and falls back to the key itself.
  EXPECT_TRUE(sent.has_value()) << sent.error().text();

  // The server holds its answer back far longer than the stall limit.
  server->set_delay({"PUT", "/files/stuck.bin"}, 60s);
  const RemoteClient normal = client();
  auto stuck =
      upload_file(normal, "/stuck.bin", file, std::nullopt, {.stall_limit = 300ms}, nullptr);
  // Reset ahead of the assertions, because a failed ASSERT returns from the test and would skip
  // it.
  server->set_delay({"PUT", "/files/stuck.bin"}, 0ms);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_TRUE(stuck.error().text().starts_with("server error: failed to upload /stuck.bin: "))
      << stuck.error().text();
}

TEST_F(RemoteUploadTest, ACancelEndsAnUploadInFlight) {
  server->set_delay({"PUT", "/files/held.bin"}, 60s);
  CancelToken cancel;
  // The outer optional tells "the thread stored no result" from "the upload failed". It is read
  // only after join(), so it needs no lock.
  std::optional<std::expected<void, ApiError>> result;
  std::thread upload(
      [&] { result = upload_file(client(), "/held.bin", file, std::nullopt, {}, &cancel); });
  // Cancelling only once the server has seen the request makes sure that the upload is in flight;
  // an earlier cancel could end the call before anything was sent.
  ASSERT_TRUE(server->wait_for_requests(
      1, 10s, [](const fake_remote::RecordedRequest& r) { return r.path == "/files/held.bin"; }));
  cancel.cancel();
  upload.join();
  server->set_delay({"PUT", "/files/held.bin"}, 0ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

// The observer cuts the file from 4,194,304 to 1,000 bytes when it sees the first block. The
// upload then reaches the end of the file early and must report that, not wait for the stall
// limit.
TEST_F(RemoteUploadTest, AFileThatShrinksWhileItIsSentFailsAtOnceSayingSo) {
  // Larger than one read, so that the file can be cut after the first one.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(4 << 20, 's');
  // The descriptor and the path name the same file, so the resize through the path shows in reads
  // through the descriptor.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  bool cut = false;
  auto observer = [&](std::uint64_t, std::string_view) {
    // exchange returns the old value, so only the first call resizes the file.
    if (!std::exchange(cut, true)) fs::resize_file(file, 1000);
  };
  // A stall limit the test can wait out: the old behaviour waited for bytes that never came.
  const TransferLimits limits{5s, 10s};
  auto sent =
      upload_file(client(), "/d/shrinks.bin", fd, std::nullopt, limits, nullptr, nullptr, observer);
  ::close(fd);
  // Without this check, an upload that failed before reading anything could pass for the expected
  // failure.
  ASSERT_TRUE(cut);
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().text().find("the file shrank while it was sent"), std::string::npos)
      << sent.error().text();
  // The server must not keep the part it received as if it were the whole file.
  EXPECT_FALSE(fs::exists(dir / "remote/d/shrinks.bin"));
}

}  // namespace
}  // namespace zelkon::remote

// Streamed downloads against the stand-in remote server, and answer bodies decoded as text.
#include "remote/remote_download.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_remote.h"
#include "remote/loopback_server_test_util.h"

namespace zelkon::remote {
namespace {

using namespace std::chrono_literals;
using fake_remote::BodyScript;
using fake_remote::RouteMatch;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The "utf-8 bom" case names a contradicting charset to show that the mark wins. The "utf-16be"
// case joins a surrogate pair into U+1F600, and the "unknown charset" case falls back to UTF-8,
// where FF is invalid.
TEST(ResponseText, DecodesByByteOrderMarkThenCharset) {
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    std::string expected;
  };
  // Bodies that contain NUL bytes are built with an explicit length, since a plain literal would
  // end at the first NUL.
  for (const Case& c : {
           Case{"plain", "caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},
           Case{"no type", "ok", "", "ok"},
           Case{"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=iso-8859-1", "hi"},
           Case{"utf-16le bom", std::string("\xFF\xFEh\0i\0", 6), "text/plain", "hi"},
           Case{"utf-16be bom", std::string("\xFE\xFF\0h\0i", 6), "", "hi"},
           Case{"latin1", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
           Case{"quoted", "caf\xE9", "text/html; Charset=\"latin1\"", "caf\xC3\xA9"},
           Case{"utf-16be", std::string("\0h\xD8\x3D\xDE\x00", 6), "text/plain;charset=utf-16be",
                "h\xF0\x9F\x98\x80"},
           Case{"lone surrogate", std::string("\x3D\xD8", 2), "text/plain; charset=utf-16le",
                "\xEF\xBF\xBD"},
           Case{"unknown charset", "a\xFF", "text/plain; charset=klingon", "a\xEF\xBF\xBD"},
           Case{"invalid utf-8", "a\xC3(", "text/plain", "a\xEF\xBF\xBD("},
       }) {
    HttpResponse response;
    response.body = c.body;
    // Cases with an empty type send no header at all, which covers the missing-header path of
    // response_text.
    if (!c.content_type.empty()) response.headers.push_back({"content-type", c.content_type});
    EXPECT_EQ(response_text(response), c.expected) << c.name;
  }
}

// Each test gets a FakeRemote over a scratch folder and calls download(), whose sink records what
// it is given. Tests steer the outcome by scripting the server, by setting refuse_after, or by
// changing `connection` or `http`, which download() reads anew on each call.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder;
    // remove_all clears what an earlier run with the same id may have left.
    dir = std::filesystem::temp_directory_path() / fmt::format("zelkon-s2-download-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "docs");
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the server starts.
    std::ofstream(dir / "docs" / "a b.txt", std::ios::binary) << body;
    auto started = fake_remote::FakeRemote::start({.root = dir, .api_key = "key"});
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    http = *HttpClient::create({.timeout = kSharedClientTimeout});
    connection.id = "c";
    connection.url = server->base_url();
    connection.api_key = "key";
  }
  void TearDown() override {
    // A failed ASSERT in SetUp leaves `server` null, and gtest still runs TearDown after it.
    if (server) server->stop();
    std::filesystem::remove_all(dir);
  }

  std::expected<DownloadedFile, DownloadFailure> download(std::string_view path,
                                                          DownloadOptions options = {}) {
    // A client built per call picks up changes to `connection` and `http`, while `cache` lives on
    // between calls. The records are cleared so that each call is judged alone.
    RemoteClient client(connection, http, cache.get("c"));
    received.clear();
    blocks.clear();
    return download_file(
        client, path,
        [&](std::string_view block) {
          blocks.push_back(block.size());
          received.append(block);
          // The block is recorded before the limit is tested, so the one that crosses it shows up
          // in `received` and `blocks` although it is refused.
          return received.size() <= refuse_after;
        },
        options);
  }

  testing::NoProxyEnv no_proxy;
  std::filesystem::path dir;
  // 2 * 262144 + 3 = 524291 bytes, which is two full blocks and a last one of three bytes.
  const std::string body = std::string(2 * kDownloadBlockSize, 'x') + "end";
  std::unique_ptr<fake_remote::FakeRemote> server;
  std::shared_ptr<HttpClient> http;
  JwtCache cache;
  model::RemoteConnection connection;
  std::string received;
  std::vector<std::size_t> blocks;  // sizes, in the order the sink got them
  // At this default the sink never refuses.
  std::size_t refuse_after = std::numeric_limits<std::size_t>::max();
};

TEST_F(DownloadTest, StreamsTheBodyAndReadsTheHeaders) {
  auto file = download("/docs/a b.txt");
  ASSERT_TRUE(file.has_value()) << file.error().error.text();
  EXPECT_EQ(received, body);
  EXPECT_THAT(blocks, ElementsAre(kDownloadBlockSize, kDownloadBlockSize, 3u))
      << "the body arrives in blocks of a bounded size, not whole";
  EXPECT_EQ(file->bytes_received, body.size());
  // Comparing the optional itself also fails when the header is missing.
  EXPECT_EQ(file->path, "/docs/a b.txt");
  EXPECT_EQ(file->size, std::to_string(body.size()));
  EXPECT_THAT(file->content_type.value_or(""), StartsWith("text/plain"));
  EXPECT_TRUE(file->updated_at.has_value());
  // The lookup uses the decoded path, although download_file puts "a%20b.txt" into the URL.
  auto gets = server->requests_to("GET", "/files/docs/a b.txt");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header("authorization").value_or("").substr(0, 7), "Bearer ");
}

// The sizes sit around the block boundary. 0 must not call the sink, 262143 gives one short block,
// 262144 one full block with no empty one behind it, and 262145 a full block and a single byte.
TEST_F(DownloadTest, BlocksAreFullExceptTheLast) {
  // The fixed seed gives the same bytes on every run, and varied bytes show a lost or swapped
  // piece that a run of one letter would hide.
  std::mt19937 random(11);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kDownloadBlockSize - 1,
                           kDownloadBlockSize, kDownloadBlockSize + 1}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(random());
    const std::string name = fmt::format("s{}.bin", size);
    std::ofstream(dir / "docs" / name, std::ios::binary) << content;
    auto file = download("/docs/" + name);
    ASSERT_TRUE(file.has_value()) << file.error().error.text();
    EXPECT_EQ(received, content);
    // Parentheses build size / kDownloadBlockSize copies of the block size; braces would build a
    // list of those two numbers.
    std::vector<std::size_t> expected(size / kDownloadBlockSize, kDownloadBlockSize);
    if (size % kDownloadBlockSize != 0) expected.push_back(size % kDownloadBlockSize);
    EXPECT_EQ(blocks, expected);
  }
}

TEST_F(DownloadTest, OneResendAfter401) {
  server->queue_status(RouteMatch{"GET", "/files/docs/a b.txt"}, 401, "expired");
  auto file = download("/docs/a b.txt");
  ASSERT_TRUE(file.has_value()) << file.error().error.text();
  EXPECT_EQ(received, body) << "the 401 answer's body never reaches the sink";
  // The resend happens inside RemoteClient::send, so a single download() call leaves two GETs on
  // record.
  EXPECT_EQ(server->requests_to("GET", "/files/docs/a b.txt").size(), 2u);
}

TEST_F(DownloadTest, FailuresSayWhereTheyHappened) {
  auto missing = download("/docs/missing.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, DownloadFailure::Kind::kRequest);
  EXPECT_EQ(missing.error().error.text(),
            "server error: remote returned HTTP 404 Not Found for /docs/missing.txt");
  EXPECT_TRUE(received.empty());

  // 50 KiB do not fill a block, so these bytes reach the sink only through the pass_on after send.
  // Having received some of the body is what makes this kStream and not kRequest.
  server->script_body(RouteMatch{"GET", "/files/docs/a b.txt"},
                      BodyScript{.after_bytes = 50 * 1024, .kind = BodyScript::Kind::kBreak});
  auto cut = download("/docs/a b.txt");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, DownloadFailure::Kind::kStream);
  EXPECT_FALSE(cut.error().message.empty());

  // Refused mid-transfer, and refused only at the last block, after the whole body was in:
  // either way a download the sink could not store must not pass for a complete one.
  for (std::size_t limit : {std::size_t{1000}, body.size() - 1}) {
    // With 1000 the first full block is already refused. With 524290 both full blocks pass, at
    // 524288 bytes, and the final three are refused once the transfer is over.
    refuse_after = limit;
    auto refused = download("/docs/a b.txt");
    ASSERT_FALSE(refused.has_value()) << limit;
    EXPECT_EQ(refused.error().kind, DownloadFailure::Kind::kSink) << limit;
  }

  // This comes last because every later download() would go to the unreachable address too.
  connection.url = "http://127.0.0.1:1";
  auto unreachable = download("/docs/a b.txt");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind, DownloadFailure::Kind::kRequest);
  EXPECT_THAT(unreachable.error().error.text(),
              StartsWith("server error: failed to download /docs/a b.txt: "));
}

TEST_F(DownloadTest, AStalledBodyEndsByTheStallLimitNotAWholeRequestLimit) {
  // The client's own whole-request limit would cut the transfer at once; downloads lift it.
  http = *HttpClient::create({.timeout = 1ms});
  server->script_body(RouteMatch{"GET", "/files/docs/a b.txt"},
                      BodyScript{.after_bytes = 1024,
                                 .kind = BodyScript::Kind::kStall,
                                 .stall = std::chrono::seconds(60)});
  // The server stalls for 60 s, far beyond the 300 ms limit, so it is the limit that ends the
  // transfer.
  auto stalled =
      download("/docs/a b.txt",
               {.connect_timeout = 5s, .stall_limit = 300ms, .cancel = {}, .low_speed = {}});
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, DownloadFailure::Kind::kStream) << stalled.error().error.text();
  EXPECT_THAT(stalled.error().message, HasSubstr("stalled"));
  // The 1024 bytes never filled a block; that they are here shows that a partial block is passed
  // on after a failure.
  EXPECT_EQ(received.size(), 1024u);

  // The client still has its 1 ms limit, so a complete body shows that the limit does not apply to
  // downloads.
  auto whole = download("/docs/a b.txt",
                        {.connect_timeout = 5s, .stall_limit = 5s, .cancel = {}, .low_speed = {}});
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(received, body);
}

TEST_F(DownloadTest, CancelEndsTheTransfer) {
  server->script_body(RouteMatch{"GET", "/files/docs/a b.txt"},
                      BodyScript{.after_bytes = 1024,
                                 .kind = BodyScript::Kind::kStall,
                                 .stall = std::chrono::seconds(60)});
  CancelToken cancel;
  // Cancelling waits until the server has recorded the GET, so the token is set with the request
  // already under way and not before it starts.
  std::thread canceller([&] {
    server->wait_for_requests(
        1, 10s, [](const fake_remote::RecordedRequest& r) { return r.method == "GET"; });
    cancel.cancel();
  });
  // The stall limit and the server's stall both far outlast the test, which leaves the token as
  // the expected end.
  auto result =
      download("/docs/a b.txt",
               {.connect_timeout = 5s, .stall_limit = 120s, .cancel = cancel, .low_speed = {}});
  // The join comes before the assertions: a failing ASSERT returns at once, and destroying a
  // joinable std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, DownloadFailure::Kind::kCancelled);
}

}  // namespace
}  // namespace zelkon::remote

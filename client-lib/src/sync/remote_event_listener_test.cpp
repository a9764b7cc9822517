// Tests of the remote event listener: frame parsing and cutting, the route, and the stream
// against the stand-in remote server.
#include "sync/remote_event_listener.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_remote.h"
#include "logging/log.h"
#include "sync/sync_test_util.h"

namespace zelkon::sync {
namespace {

using namespace std::chrono_literals;
using fake_remote::FakeRemote;
using fake_remote::RouteMatch;
using logging::CaptureLines;
using logging::Level;
using testing::Collected;
using testing::count_descriptors;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TempFolder;

// `entries` is inserted as raw JSON, so a test can pass a malformed list. The doubled braces are
// fmt's escape for single ones.
std::string event_data(std::string_view type, std::string_view entries) {
  return fmt::format(
      R"({{"event_id":"e1","event_type":"{}","timestamp":1700000000000,"payload":{{"entries":{}}}}})",
      type, entries);
}

// Each row is one frame with the pairs it must yield; nullopt stands for a frame that yields
// nothing at all.
TEST(ParseSseFrameTest, GivesTheEntriesUnderTheWatchedPrefixes) {
  const std::vector<std::string> docs{"/docs"};
  struct Case {
    const char* name;
    std::string frame;
    std::vector<std::string> prefixes;
    std::optional<std::vector<RemoteChange>> expected;
  };
  // Only one of the three paths lies in the folder /docs; the third merely shares its first bytes,
  // which is enough for the prefix test.
  const std::string two = event_data(
      "entries_created",
      R"([{"path":"/docs/a.txt"},{"path":"/other/c.txt"},{"path":"/docsarchive/b.txt"}])");
  const Case cases[] = {
      {"entries in order, prefix compared byte by byte", "event: entries_created\ndata: " + two,
       docs,
       std::vector<RemoteChange>{{"entries_created", "/docs/a.txt"},
                                 {"entries_created", "/docsarchive/b.txt"}}},
      {"no prefix keeps every entry",
       "event: entries_created\ndata: " + two,
       {},
       std::vector<RemoteChange>{{"entries_created", "/docs/a.txt"},
                                 {"entries_created", "/other/c.txt"},
                                 {"entries_created", "/docsarchive/b.txt"}}},
      {"the event line's type wins over the data's",
       "event: entries_deleted\ndata: " + event_data("something_else", R"([{"path":"/docs/x"}])"),
       docs, std::vector<RemoteChange>{{"entries_deleted", "/docs/x"}}},
      {"carriage returns at line ends are dropped",
       "event: entries_created\r\ndata: " + event_data("x", R"([{"path":"/docs/x"}])") + "\r", docs,
       std::vector<RemoteChange>{{"entries_created", "/docs/x"}}},
      {"the last data line is used",
       "event: entries_created\ndata: " + event_data("x", R"([{"path":"/docs/1"}])") +
           "\ndata: " + event_data("x", R"([{"path":"/docs/2"}])"),
       docs, std::vector<RemoteChange>{{"entries_created", "/docs/2"}}},
      {"white space around the values is dropped",
       "event:  entries_created \ndata:   " + event_data("x", R"([{"path":"/docs/x"}])") + "  ",
       docs, std::vector<RemoteChange>{{"entries_created", "/docs/x"}}},
      {"comment and id lines are ignored",
       ": hello\nid: 7\nevent: entries_created\nretry: 5\ndata: " +
           event_data("x", R"([{"path":"/docs/x"}])"),
       docs, std::vector<RemoteChange>{{"entries_created", "/docs/x"}}},
      {"entries of other shapes are skipped",
       "event: entries_created\ndata: " +
           event_data("x", R"([1,"/docs/s",{"path":7},{"name":"/docs/n"},{"path":"/docs/ok"}])"),
       docs, std::vector<RemoteChange>{{"entries_created", "/docs/ok"}}},
      {"no event line", "data: " + event_data("x", R"([{"path":"/docs/x"}])"), docs, std::nullopt},
      {"no data line", "event: entries_created", docs, std::nullopt},
      {"an event line without the space",
       "event:entries_created\ndata: " + event_data("x", R"([{"path":"/docs/x"}])"), docs,
       std::nullopt},
      {"data without a timestamp",
       R"(event: entries_created
data: {"event_id":"e","event_type":"x","payload":{"entries":[{"path":"/docs/x"}]}})",
       docs, std::nullopt},
      {"data that is not JSON", "event: entries_created\ndata: {nope", docs, std::nullopt},
      {"entries that are not a list",
       "event: entries_created\ndata: " + event_data("x", R"({"path":"/docs/x"})"), docs,
       std::nullopt},
      {"no entry under the prefix",
       "event: entries_created\ndata: " + event_data("x", R"([{"path":"/other/x"}])"), docs,
       std::nullopt},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
  // which row it was.
  for (const auto& c : cases) EXPECT_EQ(parse_sse_frame(c.frame, c.prefixes), c.expected) << c.name;
}

// The first separator arrives inside a chunk, the second is split between two chunks.
TEST(SseFramerTest, CutsFramesAtTwoLineFeedsAcrossChunks) {
  SseFramer framer;
  EXPECT_TRUE(framer.feed("event: a\nda").empty());
  EXPECT_THAT(framer.feed("ta: 1\n\nevent: b\n"), ElementsAre("event: a\ndata: 1"));
  // The buffer is now "event: b" with four line feeds and "data". The first pair ends "event: b",
  // the second ends an empty frame, and "data" stays behind.
  EXPECT_THAT(framer.feed("\n\n\ndata"), ElementsAre("event: b", ""));
  EXPECT_EQ(framer.buffered(), 4u);  // only the unframed rest is kept
}

// In "\r\n\r\n" a carriage return stands between the line feeds, so "\n\n" never occurs and
// everything stays buffered.
TEST(SseFramerTest, CarriageReturnSeparatorsNeverEndAFrame) {
  SseFramer framer;
  EXPECT_TRUE(framer.feed("event: a\r\ndata: 1\r\n\r\nevent: b\r\n\r\n").empty());
}

TEST(SseFramerTest, DecodesEachChunkByItself) {
  SseFramer framer;
  // "é" is C3 A9; split between two chunks each half becomes a replacement character.
  EXPECT_TRUE(framer.feed("data: \xC3").empty());
  // Each half became the three bytes EF BF BD, since the first was already replaced when the
  // second arrived.
  EXPECT_THAT(framer.feed("\xA9\n\n"), ElementsAre("data: \xEF\xBF\xBD\xEF\xBF\xBD"));
}

// Feeding one byte at a time is the worst case: searching the whole buffer again on every call
// would cost about the square of the length.
TEST(SseFramerTest, SearchesOnlyTheBytesEachChunkAdds) {
  SseFramer framer;
  const std::string frame = "data: " + std::string(200'000, 'x');
  for (char c : frame) ASSERT_TRUE(framer.feed(std::string_view(&c, 1)).empty());
  EXPECT_THAT(framer.feed("\n"), IsEmpty());
  EXPECT_THAT(framer.feed("\nnext"), ElementsAre(frame)) << "a separator split between chunks";
  // Each added byte costs two searched ones, itself and the one before it. The frame has 200006
  // bytes, so the total is 400019 against a limit of 400024.
  EXPECT_LE(framer.searched_total(), 2 * (frame.size() + 6));
}

// The 60 bytes left after "event: a" are within the bound of 100. The next chunk makes the frame
// 120 bytes long, and its separator in that same chunk does not save it.
TEST(SseFramerTest, AFrameLongerThanTheBoundOverflowsTheFramer) {
  SseFramer framer(100);
  EXPECT_THAT(framer.feed("event: a\n\n" + std::string(60, 'x')), ElementsAre("event: a"));
  EXPECT_FALSE(framer.overflowed());
  EXPECT_THAT(framer.feed(std::string(60, 'x') + "\n\n"), IsEmpty());
  EXPECT_TRUE(framer.overflowed());
  EXPECT_EQ(framer.buffered(), 0u);
  // Even a short, complete frame is ignored once the framer has overflowed.
  EXPECT_THAT(framer.feed("event: b\n\n"), IsEmpty());
}

TEST(SseEventsUrlTest, SubscribesToCreatedAndDeletedEntriesUnderOnePrefix) {
  const std::string base = "http://h:1";
  EXPECT_EQ(sse_events_url(base, {"/docs"}),
            "http://h:1/system/events?events=entries_created,entries_deleted&path_prefix=/docs");
  // A space, "&" or "#" in the folder's name must not cut or extend the query.
  EXPECT_EQ(sse_events_url(base, {"/my docs/a&b#c"}),
            "http://h:1/system/events?events=entries_created,entries_deleted"
            "&path_prefix=/my%20docs/a%26b%23c");
  EXPECT_EQ(sse_events_url(base, {}),
            "http://h:1/system/events?events=entries_created,entries_deleted");
  // The query can carry one prefix only, so two are left out of it and the entries are filtered on
  // arrival.
  EXPECT_EQ(sse_events_url(base, {"/a", "/b"}),
            "http://h:1/system/events?events=entries_created,entries_deleted");
}

// 250 ms is no whole number of seconds and keeps its unit.
TEST(FormatDelayTest, ShowsWholeSecondsWithTheLetterS) {
  EXPECT_EQ(format_delay(1000ms), "1s");
  EXPECT_EQ(format_delay(60'000ms), "60s");
  EXPECT_EQ(format_delay(250ms), "250ms");
}

constexpr const char* kKey = "listener-key";

// Each test gets its own server and a connection that matches it; tests change connection_ before
// calling listen.
class ListenerTest : public ::testing::Test {
 protected:
  // The ASSERT ends SetUp early on a failed start, before server_ is dereferenced.
  void SetUp() override {
    auto started = FakeRemote::start({.root = folder_.path() / "remote", .api_key = kKey});
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    connection_.id = "c1";
    connection_.name = "home";
    connection_.url = server_->base_url();
    connection_.auth_type = model::AuthType::kApiKey;
    connection_.api_key = kKey;
  }

  // The sink runs on the listener's thread and writes to seen_, so the listener must be gone
  // before the fixture is. Tests ensure this by holding it in a local variable. The short delays
  // keep reconnects quick.
  std::unique_ptr<RemoteEventListener> listen(std::vector<std::string> prefixes,
                                              ListenerBackoff backoff = {10ms, 40ms}) {
    return std::make_unique<RemoteEventListener>(connection_, std::move(prefixes), backoff,
                                                 [this](RemoteChange change, std::stop_token) {
                                                   seen_.add(std::move(change));
                                                   return true;
                                                 });
  }

  // Declared before server_ and so destroyed after it, as the server's root lies inside this
  // folder.
  TempFolder folder_{"listener"};
  std::unique_ptr<FakeRemote> server_;
  model::RemoteConnection connection_;
  Collected<RemoteChange> seen_;
};

// Covers the whole path from the stream to the sink, together with the request that opened the
// stream.
TEST_F(ListenerTest, ForwardsEntriesUnderTheRemotePathWithTheKey) {
  auto listener = listen({"/my docs"});
  // The stream must be open before anything is published, or the events would reach nobody.
  ASSERT_TRUE(server_->wait_for_event_subscribers(1, 10s));
  server_->publish_event("entries_created", {"/my docs/a.txt", "/other/b.txt"});
  server_->publish_event("entries_deleted", {"/my docs/old.txt"});
  // Two items are expected from three published paths, since "/other/b.txt" is outside the watched
  // prefix.
  ASSERT_TRUE(seen_.wait_for(2));
  EXPECT_THAT(seen_.items(), ElementsAre(RemoteChange{"entries_created", "/my docs/a.txt"},
                                         RemoteChange{"entries_deleted", "/my docs/old.txt"}));
  auto requests = server_->requests_to("GET", "/system/events");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("authorization"), std::optional<std::string>("Bearer listener-key"));
  // The space must arrive encoded as %20.
  EXPECT_EQ(requests[0].query, "events=entries_created,entries_deleted&path_prefix=/my%20docs");
}

// connection_.api_key is still set here; the auth type alone must keep it from being sent.
TEST_F(ListenerTest, SendsNoCredentialsWithoutAKey) {
  server_.reset();
  auto started = FakeRemote::start({.root = folder_.path() / "open"});
  ASSERT_TRUE(started.has_value());
  server_ = std::move(*started);
  connection_.url = server_->base_url();
  connection_.auth_type = model::AuthType::kNone;
  auto listener = listen({"/"});
  ASSERT_TRUE(server_->wait_for_event_subscribers(1, 10s));
  auto requests = server_->requests_to("GET", "/system/events");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
}

// Four refusals are followed by a stream that opens and is then closed, so the log shows the
// back-off, the recovery and the reset in order.
TEST_F(ListenerTest, FailuresBackOffAndARecoveryIsLoggedAfterTheCleanEnd) {
  // The "still failing" lines are logged at debug level and would be filtered out otherwise.
  logging::set_filter("debug");
  // A destructor restores the filter even when an ASSERT leaves the test early.
  struct RestoreFilter {
    ~RestoreFilter() { logging::set_filter("info"); }
  } restore;
  CaptureLines log;
  const RouteMatch events{"GET", "/system/events"};
  // One status is used up per attempt, so the fifth attempt gets a real stream.
  for (int status : {500, 500, 503, 500}) server_->queue_status(events, status, "broken");
  // The waits are 10, 20, 30 and 30 ms: doubling 20 gives 40, which the longest delay cuts to 30.
  auto listener = listen({"/docs"}, {10ms, 30ms});
  ASSERT_TRUE(server_->wait_for_event_subscribers(1, 10s));
  // The recovery line is written only when an attempt ends cleanly, so the open stream has to be
  // closed first.
  server_->close_event_streams();
  ASSERT_TRUE(eventually([&] {
    return log.contains(Level::kInfo, kSseLogTarget,
                        "SSE stream closed for 'home', reconnecting...");
  }));
  // Joins the listener's thread, so it adds no more lines while they are read.
  listener.reset();

  std::vector<std::string> lines;
  for (const auto& line : log.lines())
    if (line.target == kSseLogTarget) lines.push_back(line.message);
  // Each cause is told once, with its text; a cause told already is only counted.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            "SSE connection to 'home' failed: server error: SSE returned HTTP 500 Internal Server "
            "Error. Retrying in 10ms");
  EXPECT_EQ(lines[1], "SSE connection to 'home' still failing (attempt 2). Retrying in 20ms");
  // The third failure is told in full because 503 is a new cause, although the failures have not
  // been interrupted.
  EXPECT_EQ(lines[2],
            "SSE connection to 'home' failed: server error: SSE returned HTTP 503 Service "
            "Unavailable. Retrying in 30ms");
  // The 500 comes back after another cause but was told already, so it is only counted.
  EXPECT_EQ(lines[3], "SSE connection to 'home' still failing (attempt 4). Retrying in 30ms");
  EXPECT_EQ(lines[4], "SSE connected to 'home'");
  EXPECT_EQ(lines[5], "SSE connection to 'home' recovered after 4 failures");
  EXPECT_EQ(lines[6], "SSE stream closed for 'home', reconnecting...");
}

// A refused request and a refused connection take different branches of attempt: the first has a
// complete response head, the second has none.
TEST_F(ListenerTest, AWrongKeyAndAnUnreachableServerAreFailures) {
  CaptureLines log;
  connection_.api_key = "wrong";
  {
    auto listener = listen({"/docs"});
    ASSERT_TRUE(eventually([&] {
      return log.contains(Level::kWarn, kSseLogTarget,
                          "failed: server error: SSE returned HTTP 401 Unauthorized. Retrying in");
    }));
  }
  // The address is taken while the server is up, so the second listener tries a port where it no
  // longer answers.
  const auto url = server_->base_url();
  server_->stop();
  connection_.url = url;
  {
    auto listener = listen({"/docs"});
    ASSERT_TRUE(eventually([&] {
      // Only the beginning is compared; what follows is libcurl's own text for the cause.
      return log.contains(Level::kWarn, kSseLogTarget,
                          "SSE connection to 'home' failed: server error: SSE connect failed: ");
    }));
  }
}

// The head was accepted before the break, so this counts as a read error and neither as a failed
// connect nor as a clean end.
TEST_F(ListenerTest, ABrokenStreamIsAReadError) {
  CaptureLines log;
  auto listener = listen({"/docs"});
  ASSERT_TRUE(server_->wait_for_event_subscribers(1, 10s));
  server_->break_event_streams();
  ASSERT_TRUE(eventually(
      [&] { return log.contains(Level::kWarn, kSseLogTarget, "server error: SSE read error: "); }));
}

TEST_F(ListenerTest, AStreamThatNeverEndsAFrameIsDroppedAndReconnected) {
  CaptureLines log;
  // The third value is the frame bound, far below the default so that a small write exceeds it.
  auto listener = listen({"/"}, {10ms, 40ms, 1024});
  ASSERT_TRUE(server_->wait_for_event_subscribers(1, 10s));
  // 4096 bytes without a line feed can complete no frame and pass the bound of 1024.
  server_->publish_raw(std::string(4096, 'x'));
  ASSERT_TRUE(eventually([&] {
    return log.contains(logging::Level::kWarn, kSseLogTarget, "SSE frame longer than 1024 bytes");
  }));
  ASSERT_TRUE(
      eventually([&] { return server_->requests_to("GET", "/system/events").size() >= 2; }));
  // The dropped stream may still count as a subscriber for a moment, and an event published to
  // it is lost: publish until the new stream delivers one.
  ASSERT_TRUE(eventually([&] {
    server_->publish_event("entries_created", {"/a.txt"});
    return seen_.wait_for(1, 200ms);
  }));
  // The loop may have published the same event several times, so only the first item is compared.
  EXPECT_EQ(seen_.items()[0], (RemoteChange{"entries_created", "/a.txt"}));
}

TEST_F(ListenerTest, AGoneReceiverEndsTheListener) {
  // Counted on the listener's thread and read on this one. Declared before the listener, whose
  // sink refers to it.
  std::atomic<int> offered = 0;
  RemoteEventListener listener(connection_, {"/docs"}, {10ms, 40ms},
                               [&](RemoteChange, std::stop_token) {
                                 ++offered;
                                 return false;
                               });
  ASSERT_TRUE(server_->wait_for_event_subscribers(1, 10s));
  // Both entries travel in one event, so a count of 1 shows that the second is not offered after
  // the refusal.
  server_->publish_event("entries_created", {"/docs/a", "/docs/b"});
  ASSERT_TRUE(eventually([&] { return !listener.running(); }));
  EXPECT_EQ(offered, 1);
  // The listener object still exists here: the thread closed the connection itself when the sink
  // refused.
  EXPECT_TRUE(server_->wait_for_event_subscribers(0, 10s));
}

TEST_F(ListenerTest, DestroyingTheListenerClosesItsStreamPromptly) {
  // Taken while the server is already running, so its own sockets are part of the baseline.
  const int before = count_descriptors("socket:");
  auto listener = listen({"/docs"});
  ASSERT_TRUE(server_->wait_for_event_subscribers(1, 10s));
  EXPECT_GT(count_descriptors("socket:"), before);
  const auto started = std::chrono::steady_clock::now();
  listener.reset();
  // The stream is idle, so the thread sits in a wait of about 24 days; only the wake-up on a stop
  // request can end it this soon.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The server side notices the hang-up at its next write.
  EXPECT_TRUE(server_->wait_for_event_subscribers(0, 10s));
  // Waits for the count to fall, since the server closes its end of the connection a little later.
  EXPECT_TRUE(eventually([&] { return count_descriptors("socket:") <= before; }));
}

// Nothing answers at the address, so attempts fail and the listener would wait 60 seconds before
// the next one.
TEST_F(ListenerTest, DestroyingTheListenerEndsItsBackOffWait) {
  server_->stop();
  auto listener = listen({"/docs"}, {60'000ms, 60'000ms});
  ASSERT_TRUE(eventually([&] { return listener->running(); }));
  const auto started = std::chrono::steady_clock::now();
  listener.reset();
  // Far below the 60 second delay, so the stop request must have cut the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace zelkon::sync

// The event stream: frames, keep-alives, lagging readers, the bus closing, and streams over
// real connections (two subscribers, a departed client, a shutdown with streams open).
#include "api/http/events_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/http/test_http.h"

namespace zelkon::api {
namespace {

using namespace std::chrono_literals;
using testing_support::RawConnection;
using testing_support::ServerHarness;

TEST(EventFrame, LinesOfDataBecomeDataLines) {
  struct Case {
    events::LocalEvent event;
    std::string frame;
  };
  // The last case pins down that empty data still produces a data line, since the loop writes
  // before it checks for the end.
  const std::vector<Case> cases = {
      {{"sync_activity", R"({"id":"1"})"}, "event: sync_activity\ndata: {\"id\":\"1\"}\n\n"},
      {{"connection_health", "a\nb"}, "event: connection_health\ndata: a\ndata: b\n\n"},
      {{"x", "a\rb"}, "event: x\ndata: a\ndata: b\n\n"},
      {{"x", "a\r\nb"}, "event: x\ndata: a\ndata: \ndata: b\n\n"},
      {{"x", ""}, "event: x\ndata: \n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_frame(c.event), c.frame) << c.event.data;
}

// Reads chunks until one carries data; idle chunks (nothing yet, or a skipped gap) pass.
std::optional<BodyStream::Chunk> next_data(BodyStream& stream, int attempts = 200) {
  // With the default 200 attempts of 50 ms each, a silent stream fails the test after about ten
  // seconds instead of hanging it.
  for (int i = 0; i < attempts; ++i) {
    auto chunk = stream.next(50ms);
    // The end of the stream is returned as well, so a caller expecting data has to look at the
    // chunk's contents or kind.
    if (chunk.kind != BodyStream::Chunk::Kind::kIdle) return chunk;
  }
  return std::nullopt;
}

TEST(EventBody, RelaysOnlyWhatIsPublishedAfterSubscribing) {
  // The bus comes with a first receiver. It is dropped at once, so "early" is sent while nobody is
  // subscribed.
  auto [sender, first] = events::event_bus();
  { auto dropped = std::move(first); }
  (void)sender.send({"early", "{}"});
  EventBodyStream stream(sender.subscribe(), 60s);
  ASSERT_TRUE(sender.send({"late", "{}"}).has_value());
  auto chunk = next_data(stream);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->data, "event: late\ndata: {}\n\n");
  // The 10 ms wait is far below the 60 s keep-alive, so idle here means that nothing else was
  // queued, "early" included.
  EXPECT_EQ(stream.next(10ms).kind, BodyStream::Chunk::Kind::kIdle);
}

TEST(EventBody, KeepAliveAfterSilenceAndNotRightAfterAnEvent) {
  auto [sender, first] = events::event_bus();
  // The interval is shorter than the 50 ms that next_data waits per call, so one call can reach
  // the due moment and return the frame.
  EventBodyStream quiet(sender.subscribe(), 30ms);
  auto chunk = next_data(quiet);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->data, ":\n\n");
  // A keep-alive restarts the interval just as an event does, so silence goes on producing them.
  chunk = next_data(quiet);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->data, ":\n\n");

  // An event restarts the interval: with a long interval nothing follows it at once.
  EventBodyStream busy(sender.subscribe(), 60s);
  (void)sender.send({"e", "1"});
  chunk = next_data(busy);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->data, "event: e\ndata: 1\n\n");
  EXPECT_EQ(busy.next(20ms).kind, BodyStream::Chunk::Kind::kIdle);
}

TEST(EventBody, ALaggingReaderGoesOnWithTheLast256InOrder) {
  auto [sender, first] = events::event_bus();
  EventBodyStream stream(sender.subscribe(), 60s);
  for (int i = 0; i < 300; ++i) (void)sender.send({"e", std::to_string(i)});
  // Of 300 messages the bus keeps the last 256, so the first one still readable is 300 - 256 = 44.
  // The gap itself shows up as an idle chunk, which next_data passes over.
  for (int i = 44; i < 300; ++i) {
    auto chunk = next_data(stream);
    ASSERT_TRUE(chunk) << i;
    ASSERT_EQ(chunk->data, fmt::format("event: e\ndata: {}\n\n", i));
  }
  EXPECT_EQ(stream.next(10ms).kind, BodyStream::Chunk::Kind::kIdle);
}

TEST(EventBody, EndsWhenTheBusCloses) {
  // Optionals let the test destroy the sender at a chosen moment while the stream lives on.
  std::optional<events::EventSender> sender;
  std::optional<EventBodyStream> stream;
  {
    // The subscription is taken before tx is moved away, and rx ends with this block, leaving the
    // stream's receiver as the only one.
    auto [tx, rx] = events::event_bus();
    stream.emplace(tx.subscribe(), 60s);
    sender.emplace(std::move(tx));
  }
  (void)sender->send({"last", "{}"});
  // This was the last sender, so the bus closes. The message sent before is still delivered, and
  // the end comes only after it.
  sender.reset();
  auto chunk = next_data(*stream);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->data, "event: last\ndata: {}\n\n");
  chunk = next_data(*stream);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->kind, BodyStream::Chunk::Kind::kEnd);
}

// Waits (with a deadline) until the bus has `count` receivers.
bool wait_receivers(const events::EventSender& sender, std::size_t count) {
  // The deadline is about five seconds: 1000 checks with 5 ms between them.
  for (int i = 0; i < 1000; ++i) {
    if (sender.receiver_count() == count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string open_stream(RawConnection& c) {
  c.send_all("GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  return c.read_until("\r\n\r\n");
}

// Members are destroyed in reverse order, so the harness with its server goes before the sender.
// The handler holds its own copy of the sender, so the bus stays open as long as the router keeps
// that handler.
class EventStreamOverHttp : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds keep_alive, ServerOptions options = {}) {
    // The receiver made with the bus is dropped when start returns, so receiver_count later counts
    // just the open streams.
    auto [tx, rx] = events::event_bus();
    sender.emplace(std::move(tx));
    Router router;
    router.add("GET", "/api/v1/events", events_stream_handler(*sender, keep_alive));
    harness = std::make_unique<ServerHarness>(std::move(router), options);
  }
  std::optional<events::EventSender> sender;
  std::unique_ptr<ServerHarness> harness;
};

TEST_F(EventStreamOverHttp, TwoSubscribersEachReceiveEveryEvent) {
  start(60s);
  (void)sender->send({"before", "{}"});
  RawConnection a(harness->port());
  RawConnection b(harness->port());
  std::string head = open_stream(a);
  EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  open_stream(b);
  // Publishing must wait for both subscriptions, because a stream relays nothing that was sent
  // before it subscribed.
  ASSERT_TRUE(wait_receivers(*sender, 2));

  for (int i = 1; i <= 3; ++i)
    (void)sender->send({"sync_activity", fmt::format("{{\"n\":{}}}", i)});
  for (RawConnection* c : {&a, &b}) {
    // The third event is the last one published, so reading up to it collects the earlier two as
    // well. Finding whole frames in the raw bytes relies on each frame travelling in a single
    // chunk.
    std::string got = c->read_until("data: {\"n\":3}\n\n");
    ASSERT_FALSE(c->timed_out);
    auto one = got.find("event: sync_activity\ndata: {\"n\":1}\n\n");
    auto two = got.find("event: sync_activity\ndata: {\"n\":2}\n\n");
    auto three = got.find("event: sync_activity\ndata: {\"n\":3}\n\n");
    ASSERT_NE(one, std::string::npos) << got;
    ASSERT_NE(two, std::string::npos) << got;
    ASSERT_NE(three, std::string::npos) << got;
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    EXPECT_EQ(got.find("before"), std::string::npos);
  }
}

TEST_F(EventStreamOverHttp, KeepAliveFramesWhileQuiet) {
  start(40ms);
  RawConnection c(harness->port());
  open_stream(c);
  // Each keep-alive is one chunk of three bytes.
  c.read_until("3\r\n:\n\n\r\n");
  c.read_until("3\r\n:\n\n\r\n");
  EXPECT_FALSE(c.timed_out);
}

TEST_F(EventStreamOverHttp, HeadAnswersTheStreamsHeadAndStartsNoStream) {
  start(60s);
  // The request asks for the connection to be closed, so the exchange can read up to the end and
  // show that nothing follows the head.
  std::string raw = testing_support::exchange(
      harness->port(),
      "HEAD /api/v1/events HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  EXPECT_NE(raw.find("Content-Type: text/event-stream\r\n"), std::string::npos) << raw;
  // The raw answer ends with the empty line that closes the head, so no body byte and no chunk was
  // sent.
  EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << raw;
  EXPECT_TRUE(wait_receivers(*sender, 0));
}

TEST_F(EventStreamOverHttp, ADepartedClientsReceiverIsDropped) {
  start(60s);
  {
    RawConnection c(harness->port());
    open_stream(c);
    ASSERT_TRUE(wait_receivers(*sender, 1));
  }
  // No event is published and the keep-alive is a minute away, so the server has to notice the
  // departure without a write that fails.
  EXPECT_TRUE(wait_receivers(*sender, 0));
}

TEST_F(EventStreamOverHttp, ShutdownClosesOpenStreamsAndFinishes) {
  // With a 60 s keep-alive no frame is due during the test, so the shutdown itself must wake the
  // waiting streams.
  start(60s);
  RawConnection a(harness->port());
  RawConnection b(harness->port());
  open_stream(a);
  open_stream(b);
  ASSERT_TRUE(wait_receivers(*sender, 2));
  harness->server().shutdown();
  // A deadline against a hang: open streams must not hold the drain.
  EXPECT_TRUE(harness->wait_finished(5s));
  // The clients never closed their side; reading to the end without a timeout shows that the
  // server did.
  a.read_to_end();
  b.read_to_end();
  EXPECT_FALSE(a.timed_out);
  EXPECT_FALSE(b.timed_out);
  EXPECT_TRUE(wait_receivers(*sender, 0));
}

// HTTP/1.0 has no chunked coding, so the end of the body can only be marked by closing the
// connection.
TEST_F(EventStreamOverHttp, OverHttp10TheStreamIsCloseDelimited) {
  start(60s);
  RawConnection c(harness->port());
  c.send_all("GET /api/v1/events HTTP/1.0\r\nHost: localhost\r\n\r\n");
  std::string head = c.read_until("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK")) << head;
  EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
  ASSERT_TRUE(wait_receivers(*sender, 1));
  ASSERT_TRUE(sender->send({"e", "{}"}).has_value());
  // The frame arrives as it is, without chunk sizes around it.
  EXPECT_EQ(c.read_until("\n\n"), "event: e\ndata: {}\n\n");
}

TEST_F(EventStreamOverHttp, AClientThatStopsReadingIsDroppedPastTheBacklogBound) {
  ServerOptions options;
  options.max_stream_backlog = 64 * 1024;
  options.stall_timeout = 60s;  // the bound, not a time limit, must end it
  start(60s, options);
  RawConnection c(harness->port());
  // A small receive buffer makes the client's side fill up early, so unread data soon piles up in
  // the server.
  int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  open_stream(c);
  ASSERT_TRUE(wait_receivers(*sender, 1));
  // 4000 messages of 8 KiB come to about 31 MiB, while eight of them already fill the 64 KiB
  // bound.
  const std::string data(8 * 1024, 'x');
  // Far more than the socket buffers and the bound hold together.
  for (int i = 0; i < 4000 && sender->receiver_count() == 1; ++i) {
    (void)sender->send({"big", data});
    // The pause after every 100 messages gives the stream time to take them before the 256 places
    // on the bus are overwritten. Skipped messages would not add to the backlog.
    if (i % 100 == 99) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(wait_receivers(*sender, 0)) << "the stream still holds its place on the bus";
  c.read_to_end();
  EXPECT_FALSE(c.timed_out) << "the connection was not closed";
}

}  // namespace
}  // namespace zelkon::api

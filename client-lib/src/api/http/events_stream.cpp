// The event stream's frames and its body: bus messages, keep-alives and the end.
#include "api/http/events_stream.h"

#include <algorithm>

namespace zelkon::api {

// The loop writes one data line more than there are break characters, so "a\nb" gives two lines.
// Both halves of a "\r\n" pair cut, which leaves an empty line between them.
std::string event_frame(const events::LocalEvent& event) {
  std::string frame = "event: " + event.event + "\n";
  std::string_view data = event.data;
  while (true) {
    auto cut = data.find_first_of("\r\n");
    frame += "data: ";
    frame += data.substr(0, cut);
    frame += '\n';
    if (cut == std::string_view::npos) break;
    data.remove_prefix(cut + 1);
  }
  frame += '\n';
  return frame;
}

EventBodyStream::EventBodyStream(events::EventReceiver receiver,
                                 std::chrono::milliseconds keep_alive)
    : receiver_(std::move(receiver)),
      keep_alive_(keep_alive),
      last_frame_(std::chrono::steady_clock::now()) {}

BodyStream::Chunk EventBodyStream::next(std::chrono::milliseconds wait) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  // Once this moment has passed, the receiver is not read at all: the keep-alive goes out first
  // and a waiting event follows with the next call.
  auto due = last_frame_ + keep_alive_;
  auto now = steady_clock::now();
  if (now < due) {
    // The extra millisecond makes up for the cast rounding down. With 0.4 ms left the cast gives
    // 0, and the wait would end just before the keep-alive is due.
    auto budget = std::min(wait, duration_cast<milliseconds>(due - now) + milliseconds(1));
    events::Received received = receiver_.recv_for(budget);
    switch (received.status) {
      case events::Received::Status::kEvent:
        last_frame_ = steady_clock::now();
        return Chunk{Chunk::Kind::kData, event_frame(received.event)};
      case events::Received::Status::kClosed:
        return Chunk{Chunk::Kind::kEnd, {}};
      case events::Received::Status::kLagged:
        // The next read starts at the oldest message still kept; the gap is not shown.
        return Chunk{Chunk::Kind::kIdle, {}};
      case events::Received::Status::kEmpty:
        break;
    }
    // An empty receive may only mean that the caller's shorter wait ran out, so the clock decides
    // again between idle and keep-alive.
    now = steady_clock::now();
    if (now < due) return Chunk{Chunk::Kind::kIdle, {}};
  }
  last_frame_ = now;
  return Chunk{Chunk::Kind::kData, std::string(kKeepAliveFrame)};
}

bool EventBodyStream::wake_when_ready(std::function<void()> wake,
                                      std::chrono::steady_clock::time_point& recheck_at) {
  // This is the same moment that next() computes as due, so a call made then yields the keep-alive
  // even if the bus stayed silent.
  recheck_at = last_frame_ + keep_alive_;
  receiver_.on_ready(std::move(wake));
  return true;
}

Handler events_stream_handler(events::EventSender sender, std::chrono::milliseconds keep_alive) {
  return [sender = std::move(sender), keep_alive](const Request&) {
    // Subscribed before answering, so every event published from now on reaches the client.
    auto body = std::make_shared<EventBodyStream>(sender.subscribe(), keep_alive);
    Response response = Response::streamed(200, "text/event-stream", std::move(body));
    response.headers.emplace_back("Cache-Control", "no-cache");
    return response;
  };
}

}  // namespace zelkon::api

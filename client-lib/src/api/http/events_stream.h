// GET /api/v1/events: the event bus relayed to one client as server-sent events.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/http/router.h"
#include "events/event_bus.h"

namespace zelkon::api {

// A client's reader drops the connection after long silence; a comment frame keeps it open.
inline constexpr std::chrono::milliseconds kEventKeepAlive{15'000};

// One event as written on the stream: "event: {name}\n", one "data: {line}\n" per line of
// the data (split at every line feed and every carriage return), then an empty line.
std::string event_frame(const events::LocalEvent& event);

// The keep-alive frame: an empty comment line and the empty line that ends it.
inline constexpr std::string_view kKeepAliveFrame = ":\n\n";

// The body of one open event stream: the frames of every event published after it was
// made, a keep-alive after `keep_alive` without a frame, and the end when the bus closes.
// Messages lost by a reader that fell behind are skipped without a trace.
// The server waits for it without a thread (see wake_when_ready).
class EventBodyStream : public BodyStream {
 public:
  EventBodyStream(events::EventReceiver receiver, std::chrono::milliseconds keep_alive);
  Chunk next(std::chrono::milliseconds wait) override;
  // Waited for on the bus without a thread; asked again when the keep-alive is due.
  bool wake_when_ready(std::function<void()> wake,
                       std::chrono::steady_clock::time_point& recheck_at) override;

 private:
  events::EventReceiver receiver_;
  std::chrono::milliseconds keep_alive_;
  std::chrono::steady_clock::time_point last_frame_;
};

// The handler of GET /api/v1/events: subscribes when the request arrives and answers 200,
// "text/event-stream", "no-cache", with the stream as body.
Handler events_stream_handler(events::EventSender sender,
                              std::chrono::milliseconds keep_alive = kEventKeepAlive);

}  // namespace zelkon::api

// The remote event listener: follows the remote server's event stream and forwards the created
// and deleted entries under the watched remote paths, reconnecting with back-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "model/config.h"

namespace zelkon::sync {

inline constexpr std::string_view kSseLogTarget = "zelkon_client_lib::sync::sse_listener";

// One forwarded entry: the frame's event type and the entry's path.
struct RemoteChange {
  std::string event_type;
  std::string path;
  bool operator==(const RemoteChange&) const = default;
};

// The pairs one frame of the stream yields; none when it yields no pair (no event or data
// line, data that is not a remote event, no entry under a watched prefix).
std::optional<std::vector<RemoteChange>> parse_sse_frame(std::string_view frame,
                                                         const std::vector<std::string>& prefixes);

// Cuts a byte stream into frames at each pair of line feeds. Each chunk is decoded as UTF-8 by
// itself, invalid sequences replaced by U+FFFD. Only the bytes a chunk adds are searched, so a
// long frame costs its length once, not once per chunk.
class SseFramer {
 public:
  // Far above any event the server sends; a stream that never ends a frame stops here.
  static constexpr std::size_t kDefaultMaxFrameBytes = 1024 * 1024;
  explicit SseFramer(std::size_t max_frame_bytes = kDefaultMaxFrameBytes)
      : max_frame_bytes_(max_frame_bytes) {}

  // The frames the chunk completes. Once the unfinished frame grows past the bound, the
  // framer is overflowed: it returns nothing more and the stream is to be dropped.
  std::vector<std::string> feed(std::string_view chunk);
  bool overflowed() const { return overflowed_; }
  std::size_t buffered() const { return buffer_.size(); }
  std::size_t max_frame_bytes() const { return max_frame_bytes_; }
  // Bytes searched for separators so far, over all chunks.
  std::uint64_t searched_total() const { return searched_total_; }

 private:
  std::size_t max_frame_bytes_;
  std::string buffer_;
  // The first "\n\n" at or after `from`, counted in searched_total_.
  std::size_t find_separator(std::size_t from);
  std::size_t searched_ = 0;  // bytes of buffer_ known to hold no "\n\n" start
  bool overflowed_ = false;
  std::uint64_t searched_total_ = 0;
};

// The event route for a connection's base URL (already normalised): entries_created and
// entries_deleted, with path_prefix (percent-encoded) when exactly one prefix is watched.
std::string sse_events_url(std::string_view base_url, const std::vector<std::string>& prefixes);

// "1s", "60s": how a reconnect delay is shown.
std::string format_delay(std::chrono::milliseconds delay);

// Receives the forwarded entries on the listener's thread. It may block while the receiver is
// full, but must give up when `stop` is requested; false means the receiver is gone, which
// ends the listener.
using RemoteChangeSink = std::function<bool(RemoteChange change, std::stop_token stop)>;

struct ListenerBackoff {
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds longest_delay{60'000};
  // The longest frame the stream may send (SseFramer).
  std::size_t max_frame_bytes = SseFramer::kDefaultMaxFrameBytes;
};

// A running listener on its own thread: connect, read, forward, and after an end or a failure
// wait (first_delay after a clean end; doubled after every wait up to longest_delay) and
// connect again. Destroying it ends a connection in flight and the thread, and waits for them.
class RemoteEventListener {
 public:
  RemoteEventListener(model::RemoteConnection connection, std::vector<std::string> prefixes,
                      ListenerBackoff backoff, RemoteChangeSink sink);
  ~RemoteEventListener();
  RemoteEventListener(const RemoteEventListener&) = delete;
  RemoteEventListener& operator=(const RemoteEventListener&) = delete;

  // True until the thread has ended (the receiver went away or the listener was stopped).
  bool running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace zelkon::sync

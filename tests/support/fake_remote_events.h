// The stand-in server's event stream: subscribers with their filters, and the frames
// waiting for each of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelkon::fake_remote {

class EventHub {
 public:
  struct Subscriber {
    std::set<std::string> types;        // empty: every type
    std::optional<std::string> prefix;  // entries whose path begins with it, byte for byte
    std::deque<std::string> pending;    // bytes not yet written to the stream
    bool closing = false;               // end the stream cleanly once pending is written
    bool breaking = false;              // cut the stream at once
  };

  enum class Next { kData, kIdle, kClose, kBreak };

  std::shared_ptr<Subscriber> subscribe(std::set<std::string> types,
                                        std::optional<std::string> prefix);
  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);

  // Sends one frame "event: T" / "data: {RemoteEvent}" to every subscriber whose filter
  // keeps at least one of the paths; the frame carries only the kept paths, each with
  // `entry_type` when one is given ("directory" for folders, whose events pages may ignore).
  void publish(const std::string& event_type, const std::vector<std::string>& paths,
               std::string_view entry_type = {});
  void publish_raw(const std::string& bytes);
  void close_all();
  void break_all();
  // Server stop: every stream ends and no new one starts.
  void shutdown();

  // Waits up to `wait` for something to do on one stream.
  Next next(Subscriber& subscriber, std::string& out, std::chrono::milliseconds wait);

  std::size_t subscribers() const;
  // Waits until exactly `count` streams are open.
  bool wait_for_subscribers(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;  // guards everything below and every subscriber's members
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::uint64_t next_event_id_ = 1;
  bool shutdown_ = false;
};

}  // namespace zelkon::fake_remote

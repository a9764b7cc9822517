// The body of a streamed request between the connection that reads it and the handler that
// takes it: a queue of at most a fixed number of bytes, so that an upload of any length passes
// through in bounded memory and at the pace of its slower side.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/router.h"

namespace zelkon::api {

class RequestBodyQueue final : public BodySource {
 public:
  // `capacity`: the bytes read ahead of the handler at most. `stall_limit`: the longest a read
  // waits for bytes before it fails.
  RequestBodyQueue(std::optional<std::uint64_t> declared_length, std::size_t capacity,
                   std::chrono::milliseconds stall_limit);

  // The connection's side, called from one thread at a time.
  bool has_room() const;
  void push(std::string_view bytes);
  void finish();               // the whole body arrived
  void fail(std::string why);  // it never will; a read after the queued bytes fails with `why`
  // Called, on the handler's thread, after a read that made room: the connection reads on.
  void set_on_room(std::function<void()> wake);

  // The handler's side.
  std::expected<std::size_t, std::string> read(char* into, std::size_t capacity) override;
  std::optional<std::uint64_t> declared_length() const override { return declared_length_; }

 private:
  const std::optional<std::uint64_t> declared_length_;
  const std::size_t capacity_;
  const std::chrono::milliseconds stall_limit_;

  mutable std::mutex mutex_;  // guards everything below; never held while calling on_room_
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  std::size_t front_taken_ = 0;  // bytes of chunks_.front() already read
  std::size_t queued_ = 0;       // bytes in chunks_ not yet read
  // What the waiting reader needs before a push wakes it (0: no reader waits). A reader that
  // found only a few bytes waits briefly for a larger batch, so that the two sides do not wake
  // each other for every few kilobytes the socket hands over.
  std::size_t wanted_ = 0;
  bool finished_ = false;
  std::optional<std::string> failure_;
  std::function<void()> on_room_;
};

}  // namespace zelkon::api

// The bounded queue that carries an apply's progress events to the answer streaming them:
// the apply waits while it is full, so a slow reader holds the download back, and sends to a
// reader that has gone are dropped without stopping the apply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "model/update_records.h"

namespace zelkon::update {

inline constexpr std::size_t kProgressSlots = 32;

class ProgressChannel {
 public:
  explicit ProgressChannel(std::size_t capacity = kProgressSlots) : capacity_(capacity) {}

  // Waits while every slot is taken; false (the event dropped) once the reader has gone.
  bool send(model::UpdateProgress event);
  // No more events will be sent; the reader ends after the queued ones.
  void close_sending();
  // The reader has gone: waiting and later sends return at once.
  void close_receiving();

  struct Received {
    enum class Status { kEvent, kEmpty, kClosed } status = Status::kEmpty;
    model::UpdateProgress event{};
  };
  // The next event within `wait`; kClosed once sending is closed and the queue is empty.
  Received receive_for(std::chrono::milliseconds wait);

 private:
  const std::size_t capacity_;
  std::mutex mutex_;  // guards queue_ and both flags
  std::condition_variable changed_;
  std::deque<model::UpdateProgress> queue_;
  bool sending_closed_ = false;
  bool receiving_closed_ = false;
};

// The apply's end of a channel; closes the sending side when it goes.
class ProgressSender {
 public:
  explicit ProgressSender(std::shared_ptr<ProgressChannel> channel)
      : channel_(std::move(channel)) {}
  ~ProgressSender() { close(); }
  ProgressSender(const ProgressSender&) = delete;
  ProgressSender& operator=(const ProgressSender&) = delete;

  void send(model::UpdateProgress event) {
    if (channel_) channel_->send(std::move(event));
  }
  void close() {
    if (channel_) channel_->close_sending();
    channel_.reset();
  }

 private:
  std::shared_ptr<ProgressChannel> channel_;
};

}  // namespace zelkon::update

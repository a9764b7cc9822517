// The progress channel's waits.
#include "update/progress_channel.h"

namespace zelkon::update {

// Passes events between a sending and a receiving thread under one mutex. Both directions wait on
// the same condition variable, so each change to the queue or a flag notifies all waiters, and
// each waiter tests its own predicate again.
bool ProgressChannel::send(model::UpdateProgress event) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return receiving_closed_ || queue_.size() < capacity_; });
  if (receiving_closed_) return false;
  queue_.push_back(std::move(event));
  changed_.notify_all();
  return true;
}

void ProgressChannel::close_sending() {
  std::lock_guard lock(mutex_);
  sending_closed_ = true;
  changed_.notify_all();
}

void ProgressChannel::close_receiving() {
  std::lock_guard lock(mutex_);
  receiving_closed_ = true;
  queue_.clear();
  changed_.notify_all();
}

ProgressChannel::Received ProgressChannel::receive_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [this] { return !queue_.empty() || sending_closed_; });
  // The queue is tested before the flag, so events sent before close_sending are still delivered.
  if (queue_.empty()) {
    return {sending_closed_ ? Received::Status::kClosed : Received::Status::kEmpty, {}};
  }
  Received received{Received::Status::kEvent, std::move(queue_.front())};
  queue_.pop_front();
  changed_.notify_all();
  return received;
}

}  // namespace zelkon::update

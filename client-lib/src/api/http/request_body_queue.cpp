// A bounded queue of request body bytes between a connection and a handler thread.
#include "api/http/request_body_queue.h"

#include <algorithm>
#include <cstring>

namespace zelkon::api {
namespace {

// A read that finds fewer bytes than this waits up to kBatchWait for more: one wake-up and one
// send to the server per batch rather than per socket read, for a delay no one notices.
constexpr std::size_t kBatchBytes = 128 * 1024;
constexpr std::chrono::milliseconds kBatchWait{2};

}  // namespace

RequestBodyQueue::RequestBodyQueue(std::optional<std::uint64_t> declared_length,
                                   std::size_t capacity, std::chrono::milliseconds stall_limit)
    : declared_length_(declared_length), capacity_(capacity), stall_limit_(stall_limit) {}

// Tells whether the queue is below its capacity; push does not check this, so the connection asks
// first. After a failure the answer stays false, whatever the reader takes.
bool RequestBodyQueue::has_room() const {
  std::lock_guard lock(mutex_);
  return queued_ < capacity_ && !failure_;
}

void RequestBodyQueue::push(std::string_view bytes) {
  if (bytes.empty()) return;
  bool enough = false;
  {
    std::lock_guard lock(mutex_);
    chunks_.emplace_back(bytes);
    queued_ += bytes.size();
    // With 4,000 bytes queued and 131,072 wanted, the reader sleeps on; it is woken when the batch
    // is full or its short wait ends.
    enough = wanted_ > 0 && queued_ >= wanted_;
  }
  if (enough) changed_.notify_all();
}

void RequestBodyQueue::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

// The first ending wins: a failure after finish() or after another failure is dropped.
void RequestBodyQueue::fail(std::string why) {
  {
    std::lock_guard lock(mutex_);
    if (finished_ || failure_) return;
    failure_ = std::move(why);
  }
  changed_.notify_all();
}

void RequestBodyQueue::set_on_room(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  on_room_ = std::move(wake);
}

std::expected<std::size_t, std::string> RequestBodyQueue::read(char* into, std::size_t capacity) {
  std::function<void()> wake;
  std::size_t given = 0;
  {
    std::unique_lock lock(mutex_);
    const auto ended = [&] { return finished_ || failure_.has_value(); };
    // Any byte will do for the first wait, so the next push wakes the reader.
    wanted_ = 1;
    const bool ready =
        changed_.wait_for(lock, stall_limit_, [&] { return queued_ > 0 || ended(); });
    // Waiting for more than the caller can take or the queue may hold would just use up the whole
    // batch wait.
    const std::size_t batch = std::min({capacity, capacity_, kBatchBytes});
    if (ready && queued_ < batch && !ended()) {
      wanted_ = batch;
      changed_.wait_for(lock, kBatchWait, [&] { return queued_ >= batch || ended(); });
    }
    // Reset before every return, so that later pushes do not signal when no one waits.
    wanted_ = 0;
    if (!ready)
      return std::unexpected(
          std::string("the request body stalled: nothing arrived within the stall limit"));
    // The end or the failure is reported once the queued bytes are gone.
    if (queued_ == 0) {
      if (finished_) return std::size_t{0};
      return std::unexpected(*failure_);
    }
    const bool was_full = queued_ >= capacity_;
    while (given < capacity && !chunks_.empty()) {
      const std::string& front = chunks_.front();
      const std::size_t n = std::min(capacity - given, front.size() - front_taken_);
      std::memcpy(into + given, front.data() + front_taken_, n);
      given += n;
      front_taken_ += n;
      if (front_taken_ == front.size()) {
        chunks_.pop_front();
        front_taken_ = 0;
      }
    }
    queued_ -= given;
    // Copied under the lock, because set_on_room may replace it, and called after unlocking, so
    // the callback can use the queue without deadlock.
    if (was_full && queued_ < capacity_) wake = on_room_;
  }
  if (wake) wake();
  return given;
}

}  // namespace zelkon::api

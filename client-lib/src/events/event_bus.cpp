// The broadcast channel behind the local event bus: a ring of the last messages, numbered.
#include "events/event_bus.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace zelkon::events {
namespace detail {

// Shared by every sender and receiver of one bus. `mutex` guards every member; it is held
// only to copy a message in or out, never while a caller waits for anything but `arrived`.
struct BusState {
  explicit BusState(std::size_t capacity) : capacity(std::max<std::size_t>(capacity, 1)) {}

  std::mutex mutex;
  std::condition_variable arrived;  // a message was kept, or the last sender left
  const std::size_t capacity;
  std::deque<LocalEvent> kept;  // the last `capacity` messages; kept.front() is number `first`
  std::uint64_t first = 0;
  std::uint64_t end = 0;  // the number the next message gets
  std::size_t senders = 0;
  std::size_t receivers = 0;
  // Readers waiting without a thread: called once, after the lock is released, when a
  // message is kept or the last sender leaves.
  std::uint64_t next_waker = 1;
  std::map<std::uint64_t, std::function<void()>> wakers;

  // Takes every pending wake; the caller holds the lock and calls them once it is released.
  std::vector<std::function<void()>> take_wakers() {
    std::vector<std::function<void()>> out;
    out.reserve(wakers.size());
    for (auto& [key, wake] : wakers) out.push_back(std::move(wake));
    wakers.clear();
    return out;
  }
};

void call_all(std::vector<std::function<void()>>& wakes) {
  for (auto& wake : wakes) wake();
}

}  // namespace detail

using detail::BusState;

std::pair<EventSender, EventReceiver> event_bus(std::size_t capacity) {
  auto state = std::make_shared<BusState>(capacity);
  state->senders = 1;
  state->receivers = 1;
  return {EventSender(state), EventReceiver(state, 0)};
}

// --- EventSender ---

EventSender::EventSender(std::shared_ptr<BusState> state) : state_(std::move(state)) {}

EventSender::EventSender(const EventSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

EventSender& EventSender::operator=(const EventSender& other) {
  if (this != &other) {
    EventSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventSender::~EventSender() { release(); }

void EventSender::release() {
  if (!state_) return;
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->arrived.notify_all();
      wakes = state_->take_wakers();
    }
  }
  detail::call_all(wakes);
  state_.reset();
}

std::expected<std::size_t, LocalEvent> EventSender::send(LocalEvent event) const {
  std::vector<std::function<void()>> wakes;
  std::size_t receivers = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return std::unexpected(std::move(event));
    state_->kept.push_back(std::move(event));
    ++state_->end;
    if (state_->kept.size() > state_->capacity) {
      state_->kept.pop_front();
      ++state_->first;
    }
    state_->arrived.notify_all();
    wakes = state_->take_wakers();
    receivers = state_->receivers;
  }
  detail::call_all(wakes);
  return receivers;
}

EventReceiver EventSender::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return EventReceiver(state_, state_->end);
}

std::size_t EventSender::receiver_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->receivers;
}

// --- EventReceiver ---

EventReceiver::EventReceiver(std::shared_ptr<BusState> state, std::uint64_t next)
    : state_(std::move(state)), next_(next) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    next_ = other.next_;
    waker_ = std::exchange(other.waker_, 0);
  }
  return *this;
}

EventReceiver::~EventReceiver() { release(); }

void EventReceiver::release() {
  if (!state_) return;
  std::function<void()> dropped;  // destroyed after the lock is released
  {
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    if (auto it = state_->wakers.find(waker_); it != state_->wakers.end()) {
      dropped = std::move(it->second);
      state_->wakers.erase(it);
    }
  }
  state_.reset();
}

void EventReceiver::on_ready(std::function<void()> wake) {
  std::function<void()> replaced;  // destroyed after the lock is released
  {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->wakers.find(waker_); it != state_->wakers.end()) {
      replaced = std::move(it->second);
      state_->wakers.erase(it);
    }
    waker_ = 0;
    bool ready = next_ < state_->end || state_->senders == 0;
    if (!ready) {
      waker_ = state_->next_waker++;
      state_->wakers.emplace(waker_, std::move(wake));
      return;
    }
  }
  wake();
}

Received EventReceiver::take_locked() {
  Received out;
  if (next_ < state_->first) {
    out.status = Received::Status::kLagged;
    out.missed = state_->first - next_;
    next_ = state_->first;
  } else if (next_ < state_->end) {
    out.status = Received::Status::kEvent;
    out.event = state_->kept[static_cast<std::size_t>(next_ - state_->first)];
    ++next_;
  } else if (state_->senders == 0) {
    out.status = Received::Status::kClosed;
  }
  return out;
}

Received EventReceiver::try_recv() {
  std::lock_guard lock(state_->mutex);
  return take_locked();
}

Received EventReceiver::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->arrived.wait_for(lock, timeout,
                           [&] { return next_ < state_->end || state_->senders == 0; });
  return take_locked();
}

Received EventReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  state_->arrived.wait(lock, [&] { return next_ < state_->end || state_->senders == 0; });
  return take_locked();
}

}  // namespace zelkon::events

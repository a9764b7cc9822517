// The local event bus: a broadcast channel of LocalEvent messages with a fixed number of slots.
//
// Publishing never fails and never waits: a message goes to every receiver subscribed at
// that moment; with no receiver it is dropped and handed back. The channel keeps the last
// `capacity` messages; a receiver that falls further behind is told how many it missed and
// goes on with the oldest message still kept. The bus closes for its receivers (after they
// have read what is kept) when the last sender is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace zelkon::events {

// One message: the event name ("sync_activity", "connection_health") and its JSON text.
struct LocalEvent {
  std::string event;
  std::string data;
  bool operator==(const LocalEvent&) const = default;
};

inline constexpr std::size_t kEventBusCapacity = 256;

namespace detail {
struct BusState;
}

class EventReceiver;

// A sending end. Copies are further senders of the same bus.
class EventSender {
 public:
  EventSender(const EventSender& other);
  EventSender& operator=(const EventSender& other);
  EventSender(EventSender&& other) noexcept = default;
  EventSender& operator=(EventSender&& other) noexcept;
  ~EventSender();

  // Delivers to every current receiver and returns how many there are; with none, hands the
  // message back. Never waits for a receiver.
  std::expected<std::size_t, LocalEvent> send(LocalEvent event) const;

  // A new receiver that sees the messages sent from now on.
  EventReceiver subscribe() const;
  std::size_t receiver_count() const;

 private:
  friend std::pair<EventSender, EventReceiver> event_bus(std::size_t capacity);
  explicit EventSender(std::shared_ptr<detail::BusState> state);
  void release();
  std::shared_ptr<detail::BusState> state_;
};

// What a receive gives.
struct Received {
  enum class Status {
    kEvent,   // `event` holds the next message
    kLagged,  // `missed` messages were overwritten before this receiver read them
    kEmpty,   // nothing arrived (try_recv, or recv_for's wait ran out)
    kClosed,  // every sender is gone and nothing is left to read
  };
  Status status = Status::kEmpty;
  LocalEvent event{};
  std::uint64_t missed = 0;
};

// A receiving end; each reads at its own position.
class EventReceiver {
 public:
  EventReceiver(EventReceiver&& other) noexcept = default;
  EventReceiver& operator=(EventReceiver&& other) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  Received try_recv();
  // Waits up to `timeout` for a message (or lag, or the close).
  Received recv_for(std::chrono::milliseconds timeout);
  // Waits until a message, a lag or the close.
  Received recv();
  // Arranges for `wake` to be called once, from any thread (the sender's, without the bus's
  // lock held), as soon as a receive would not come back empty; at once on this thread when
  // one already would. A later call replaces a wake not yet called. This lets a reader wait
  // without holding a thread.
  void on_ready(std::function<void()> wake);

 private:
  friend class EventSender;
  friend std::pair<EventSender, EventReceiver> event_bus(std::size_t capacity);
  EventReceiver(std::shared_ptr<detail::BusState> state, std::uint64_t next);
  Received take_locked();  // the bus's mutex is held by the caller
  void release();
  std::shared_ptr<detail::BusState> state_;
  std::uint64_t next_ = 0;   // sequence number of the next message this receiver reads
  std::uint64_t waker_ = 0;  // the key of this receiver's pending wake in the bus, 0 for none
};

// Creates a bus with `capacity` slots (at least one) and its first sender and receiver.
std::pair<EventSender, EventReceiver> event_bus(std::size_t capacity = kEventBusCapacity);

}  // namespace zelkon::events

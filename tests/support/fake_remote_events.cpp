// The stand-in server's event stream hub.
#include "fake_remote_events.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zelkon::fake_remote {

// Turns published changes into event-stream frames and holds them per subscriber until the code
// serving that stream collects them. Publishers append to each subscriber's queue, and next()
// takes one item at a time from it, or reports that the stream is idle, ending or cut. One mutex
// covers the list and the queues, and one condition variable wakes both stream writers and callers
// waiting for a subscriber count, hence the notify_all calls even where only the list changed.
std::shared_ptr<EventHub::Subscriber> EventHub::subscribe(std::set<std::string> types,
                                                          std::optional<std::string> prefix) {
  auto subscriber = std::make_shared<Subscriber>();
  subscriber->types = std::move(types);
  subscriber->prefix = std::move(prefix);
  std::lock_guard lock(mu_);
  // A stream opened after shutdown is still listed, but next() reports kClose as soon as nothing
  // is pending, so its handler does not wait on.
  if (shutdown_) subscriber->closing = true;
  subscribers_.push_back(subscriber);
  cv_.notify_all();
  return subscriber;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard lock(mu_);
  std::erase(subscribers_, subscriber);
  cv_.notify_all();
}

void EventHub::publish(const std::string& event_type, const std::vector<std::string>& paths,
                       std::string_view entry_type) {
  std::lock_guard lock(mu_);
  // Taken once per call, before filtering, so all receivers of a change see the same id. A
  // subscriber whose filter drops evt-2 sees evt-1 and then evt-3.
  std::uint64_t id = next_event_id_++;
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  for (auto& subscriber : subscribers_) {
    if (!subscriber->types.empty() && !subscriber->types.contains(event_type)) continue;
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& path : paths) {
      if (subscriber->prefix && !path.starts_with(*subscriber->prefix)) continue;
      entries.push_back({{"path", path}});
      if (!entry_type.empty()) entries.back()["entry_type"] = entry_type;
    }
    // With no path left after the prefix filter, or none given, this subscriber gets no frame.
    if (entries.empty()) continue;
    nlohmann::json event = {{"event_id", fmt::format("evt-{}", id)},
                            {"event_type", event_type},
                            {"timestamp", now},
                            {"payload", {{"entries", std::move(entries)}}}};
    subscriber->pending.push_back(fmt::format("event: {}\ndata: {}\n\n", event_type, event.dump()));
  }
  cv_.notify_all();
}

void EventHub::publish_raw(const std::string& bytes) {
  std::lock_guard lock(mu_);
  for (auto& subscriber : subscribers_) subscriber->pending.push_back(bytes);
  cv_.notify_all();
}

void EventHub::close_all() {
  std::lock_guard lock(mu_);
  for (auto& subscriber : subscribers_) subscriber->closing = true;
  cv_.notify_all();
}

void EventHub::break_all() {
  std::lock_guard lock(mu_);
  for (auto& subscriber : subscribers_) subscriber->breaking = true;
  cv_.notify_all();
}

void EventHub::shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  for (auto& subscriber : subscribers_) subscriber->closing = true;
  cv_.notify_all();
}

// A cut wins over queued bytes, and queued bytes win over a clean end. With two frames pending and
// closing set, successive calls return kData, kData, kClose. `out` is written only for kData.
EventHub::Next EventHub::next(Subscriber& subscriber, std::string& out,
                              std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] {
    return subscriber.breaking || subscriber.closing || !subscriber.pending.empty();
  });
  if (subscriber.breaking) return Next::kBreak;
  if (!subscriber.pending.empty()) {
    out = std::move(subscriber.pending.front());
    subscriber.pending.pop_front();
    return Next::kData;
  }
  return subscriber.closing ? Next::kClose : Next::kIdle;
}

std::size_t EventHub::subscribers() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

bool EventHub::wait_for_subscribers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The test is for equality, so a count that is passed through briefly can be missed.
  return cv_.wait_for(lock, timeout, [&] { return subscribers_.size() == count; });
}

}  // namespace zelkon::fake_remote

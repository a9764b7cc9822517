// The debouncer: folds file-change events per path and says when the pending ones are due.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelkon::sync {

enum class FsChangeKind { kCreated, kModified, kRemoved };

// One local change handed to the sync loop.
struct LocalChange {
  std::string path;  // as the watcher saw it: the watched folder joined with the entry's names
  FsChangeKind kind = FsChangeKind::kModified;
  // Events were lost (the kernel's queue overflowed): `path` is the watched folder itself and
  // the loop must look at the whole folder, whatever its filter says.
  bool rescan = false;
  bool operator==(const LocalChange&) const = default;
};

struct DebounceTimes {
  std::chrono::milliseconds quiet{100};         // no event for this long flushes everything
  std::chrono::milliseconds longest_wait{500};  // a path's latest event may wait this long
};

// Not synchronised: owned by the one thread that reads the events.
class Debouncer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Debouncer(DebounceTimes times) : times_(times) {}

  // Records an event; the path's pending kind and time become this event's.
  void add(LocalChange change, Clock::time_point now);

  bool empty() const { return pending_.empty(); }

  // How long the reader may wait for the next event before calling take_due again; none when
  // nothing is pending: then only an event (or a stop) has anything for it to do, and an idle
  // folder never wakes it.
  std::optional<std::chrono::milliseconds> next_wait() const {
    if (pending_.empty()) return std::nullopt;
    return times_.quiet;
  }

  // Everything pending, when the newest entry is one quiet period old or the oldest one longest
  // wait old; nothing otherwise. One flush gives each path once, in no fixed order.
  std::vector<LocalChange> take_due(Clock::time_point now);

 private:
  struct Pending {
    FsChangeKind kind;
    bool rescan;
    Clock::time_point at;
  };
  DebounceTimes times_;
  std::unordered_map<std::string, Pending> pending_;
};

}  // namespace zelkon::sync

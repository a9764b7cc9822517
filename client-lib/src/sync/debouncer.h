// The debouncer: folds file-change events per path and says when the pending ones are due.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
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

// Paths a debouncer holds at most. More distinct paths in one flush (a folder of many files
// moved in, a pull writing into the folders it creates) fold into one rescan of the watched
// folder: the push walks the whole folder either way, and a rescan runs it whatever the filter
// says. Held one by one, a first pull of 100,000 files left every one of them waiting here
// (tens of MiB with the flush's copy), handed to the loop's inbox a few hundred at a time, each
// batch a full push pass of its own.
inline constexpr std::size_t kDebouncedPathLimit = 256;

// Not synchronised: owned by the one thread that reads the events.
class Debouncer {
 public:
  using Clock = std::chrono::steady_clock;

  // `folder` is the watched folder, which a rescan names.
  Debouncer(DebounceTimes times, std::string folder,
            std::size_t max_paths = kDebouncedPathLimit)
      : times_(times), folder_(std::move(folder)), max_paths_(max_paths) {}

  // Records an event; the path's pending kind and time become this event's. A path beyond the
  // limit folds everything pending into one rescan, which every later event joins until it is
  // taken.
  void add(LocalChange change, Clock::time_point now);

  bool empty() const { return pending_.empty() && !folded_; }

  // How long the reader may wait for the next event before calling take_due again; none when
  // nothing is pending: then only an event (or a stop) has anything for it to do, and an idle
  // folder never wakes it.
  std::optional<std::chrono::milliseconds> next_wait() const {
    if (empty()) return std::nullopt;
    return times_.quiet;
  }

  // Everything pending, when the newest entry is one quiet period old or the oldest one longest
  // wait old; nothing otherwise. One flush gives each path once, in no fixed order; a folded
  // one gives the rescan alone.
  std::vector<LocalChange> take_due(Clock::time_point now);

 private:
  struct Pending {
    FsChangeKind kind;
    bool rescan;
    Clock::time_point at;
  };
  // The times of the events a rescan stands for: the oldest pending when it was folded, which
  // is no later than the flush rule would have counted from, and the newest since.
  struct Folded {
    Clock::time_point oldest;
    Clock::time_point newest;
  };
  DebounceTimes times_;
  std::string folder_;
  std::size_t max_paths_;
  std::unordered_map<std::string, Pending> pending_;
  std::optional<Folded> folded_;
};

}  // namespace zelkon::sync

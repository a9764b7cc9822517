// The debouncer's folding and flush rule.
#include "sync/debouncer.h"

#include <algorithm>
#include <utility>

namespace zelkon::sync {

// Events gather per path in pending_ until take_due finds them due; both methods go by the time
// their caller passes in. When a new path meets a full map, folded_ takes the map's place, and add
// then only moves its newest time until take_due hands out the rescan.
void Debouncer::add(LocalChange change, Clock::time_point now) {
  if (folded_) {
    folded_->newest = std::max(folded_->newest, now);
    return;
  }
  if (pending_.size() >= max_paths_ && !pending_.contains(change.path)) {
    Folded folded{now, now};
    // Starting from the oldest held entry keeps folding from restarting the longest wait.
    for (const auto& [path, entry] : pending_) folded.oldest = std::min(folded.oldest, entry.at);
    folded_ = folded;
    decltype(pending_)().swap(pending_);  // its buckets go too
    return;
  }
  auto& entry = pending_[std::move(change.path)];
  entry = Pending{change.kind, change.rescan, now};
}

std::vector<LocalChange> Debouncer::take_due(Clock::time_point now) {
  std::vector<LocalChange> due;
  if (empty()) return due;
  auto newest = folded_ ? folded_->newest : Clock::time_point::min();
  auto oldest = folded_ ? folded_->oldest : Clock::time_point::max();
  for (const auto& [path, entry] : pending_) {
    newest = std::max(newest, entry.at);
    oldest = std::min(oldest, entry.at);
  }
  // A clock that seems to run backwards counts as no time passed.
  auto age = [now](Clock::time_point at) { return now > at ? now - at : Clock::duration::zero(); };
  // With the default times, entries at 0 and 480 ms stay at 499 (ages 499 and 19) and both go at
  // 500.
  if (age(newest) < times_.quiet && age(oldest) < times_.longest_wait) return due;
  if (folded_) {
    due.push_back({folder_, FsChangeKind::kModified, true});
    folded_.reset();
    return due;
  }
  due.reserve(pending_.size());
  for (auto& [path, entry] : pending_) due.push_back({path, entry.kind, entry.rescan});
  pending_.clear();
  return due;
}

}  // namespace zelkon::sync

// PullRetries: which failed changes a pull tries again, and what its retry list keeps.
#include "sync/pull_retries.h"

#include <algorithm>
#include <utility>

namespace zelkon::sync {

bool may_pass_later(std::uint16_t status) {
  return status == 0 || status >= 500 || status == 408 || status == 429;
}

std::uint32_t passes_to_skip_after(std::uint32_t failures) {
  if (failures <= 1) return 0;
  if (failures > 6) return kMostPassesSkipped;
  return std::min(kMostPassesSkipped, (1u << (failures - 1)) - 1);
}

PullRetries::PullRetries(model::PullRetryList stored, std::int64_t seen_at)
    : relationship_id_(std::move(stored.relationship_id)), seen_at_(seen_at) {
  for (auto& entry : stored.entries) {
    std::string path = entry.path;
    waiting_.insert_or_assign(std::move(path), std::move(entry));
  }
}

void PullRetries::named(const std::string& path) {
  if (waiting_.contains(path)) named_.insert(path);
}

std::vector<model::PullRetry> PullRetries::due() {
  std::vector<model::PullRetry> out;
  for (const auto& [path, entry] : waiting_) {
    if (named_.contains(path) || next_.contains(path)) continue;
    if (entry.passes_to_skip == 0) {
      out.push_back(entry);
      continue;
    }
    model::PullRetry kept = entry;
    kept.passes_to_skip -= 1;
    next_.insert_or_assign(path, std::move(kept));
  }
  return out;
}

bool PullRetries::failed(const model::PullRetry& change, bool refused) {
  if (!failed_now_.insert(change.path).second) return next_.contains(change.path);
  model::PullRetry entry = change;
  entry.seen_at = seen_at_;
  entry.failures = 1;
  // The same change failed before (tried from the list, or listed again by a diff from a
  // checkpoint that could not move): its count goes on, and it keeps the time it was first seen.
  if (auto before = waiting_.find(change.path);
      before != waiting_.end() && before->second.kind == change.kind &&
      before->second.hash == change.hash && before->second.target == change.target) {
    entry.failures = before->second.failures + 1;
    entry.seen_at = before->second.seen_at;
  }
  entry.refused = refused;
  if (refused && entry.failures >= kPassesBeforeGivingUp) {
    next_.erase(change.path);
    return false;
  }
  entry.passes_to_skip = passes_to_skip_after(entry.failures);
  next_.insert_or_assign(change.path, std::move(entry));
  return true;
}

model::PullRetryList PullRetries::result() const {
  model::PullRetryList out{relationship_id_, {}};
  out.entries.reserve(next_.size());
  for (const auto& [path, entry] : next_) out.entries.push_back(entry);
  return out;
}

}  // namespace zelkon::sync

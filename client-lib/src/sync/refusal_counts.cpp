// Counting the passes that found a pulled entry refused.
#include "sync/refusal_counts.h"

namespace zelkon::sync {

bool may_pass_later(std::uint16_t status) {
  return status == 0 || status >= 500 || status == 408 || status == 429;
}

std::uint32_t RefusalCounts::refused(std::string_view relationship_id, std::string_view path,
                                     std::string_view hash) {
  std::string key(relationship_id);
  key += '\0';
  key += path;
  key += '\0';
  key += hash;
  std::lock_guard lock(mutex_);
  return ++counts_[std::move(key)];
}

void RefusalCounts::forget(std::string_view relationship_id) {
  std::string prefix(relationship_id);
  prefix += '\0';
  std::lock_guard lock(mutex_);
  auto first = counts_.lower_bound(prefix);
  auto last = first;
  while (last != counts_.end() && last->first.starts_with(prefix)) ++last;
  counts_.erase(first, last);
}

RefusalCounts& refusal_counts() {
  static RefusalCounts counts;
  return counts;
}

}  // namespace zelkon::sync

// The loops' health board.
#include "sync/loop_health.h"

#include <utility>

namespace zelkon::sync {

// Keeps the outcome of the latest pass for each relationship under one mutex; every recorded pass
// also raises the generation, so comparing two generation values tells a reader whether anything
// was recorded in between.
void LoopHealthBoard::pass_ended(std::string_view relationship_id,
                                 std::optional<std::string> error) {
  const auto now = model::DateTime::now();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(relationship_id);
  if (it == entries_.end()) it = entries_.emplace(std::string(relationship_id), Entry{}).first;
  it->second = Entry{now, std::move(error)};
  ++generation_;
}

LoopHealthBoard::Entry LoopHealthBoard::entry(std::string_view relationship_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(relationship_id);
  // An unknown relationship gives a default Entry, and looking it up adds nothing.
  return it == entries_.end() ? Entry{} : it->second;
}

std::uint64_t LoopHealthBoard::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

}  // namespace zelkon::sync

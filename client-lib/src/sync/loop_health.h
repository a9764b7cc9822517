// The loops' health board: when each relationship's loop last ended a pass and what went wrong
// in it, kept by the runner across restarts of the loop for the status rows.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "model/date_time.h"

namespace zelkon::sync {

class LoopHealthBoard {
 public:
  struct Entry {
    std::optional<model::DateTime> last_pass_at;  // when the last pass ended
    // The pass's failure, or the first of its files' failures; none after a clean pass.
    std::optional<std::string> last_error;
    bool operator==(const Entry&) const = default;
  };

  // A pass of the relationship ended now, with `error` when it or one of its files failed.
  void pass_ended(std::string_view relationship_id, std::optional<std::string> error);
  // What the board holds for the relationship; empty when no pass has ended yet.
  Entry entry(std::string_view relationship_id) const;
  // Raised with every pass that ends: a status built before names an older board.
  std::uint64_t generation() const;

 private:
  mutable std::mutex mutex_;  // guards entries_ and generation_; held for map work only
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t generation_ = 0;
};

}  // namespace zelkon::sync

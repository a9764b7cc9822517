// The pull's retry list: remote changes a pull failed to apply, tried again by later passes.
//
// A failed entry must not hold the checkpoint back: the next diff would then list every change
// since the old checkpoint again, and a deletion replayed after the user made a file of the
// same name anew would take that file's name. So the checkpoint moves once the rest of the diff
// is applied, and the failed changes wait here, stored in the same commit as the checkpoint.
// Each is tried again after a pause that grows with its failures, counted in passes of its
// relationship rather than in time (so that it scales with how often the relationship syncs,
// and survives a restart and a clock set back), until it passes, a later diff names its path (the
// newer change replaces it), or a record stored after the change was seen says that the path moved
// on since.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/state_documents.h"

namespace zelkon::sync {

// A refusal that cannot pass later (404, 403, any other 4xx) is given this many passes and
// then failed for good: it is fetched again when it changes on the server, or by a forced
// resync. A failure that may pass later (see may_pass_later) is never given up.
inline constexpr std::uint32_t kPassesBeforeGivingUp = 3;
// The longest pause between two tries of one change, in passes of its relationship.
inline constexpr std::uint32_t kMostPassesSkipped = 63;

// True for the answers a later pass may find different: a transport error (0), 5xx, 408, 429.
bool may_pass_later(std::uint16_t status);

// The passes let go by after a change's `failures`-th failure: 0, 1, 3, 7, ... up to
// kMostPassesSkipped.
std::uint32_t passes_to_skip_after(std::uint32_t failures);

// One pass's view of the list: what it read, what it tries, and what it stores.
class PullRetries {
 public:
  // `seen_at`: when this pass asked for its diff (UTC milliseconds).
  PullRetries(model::PullRetryList stored, std::int64_t seen_at);

  // The diff names `path`: its change replaces the one waiting, which is not tried again.
  void named(const std::string& path);
  // Whether any change waits at all (so that the caller need not read the diff's names).
  bool any_waiting() const { return !waiting_.empty(); }
  // The waiting changes whose pause is over and that the diff does not name, to be tried now;
  // the others are kept with one pass less to wait. Called once, after the diff's entries.
  std::vector<model::PullRetry> due();
  // Records that `change` failed in this pass (a second failure of one path in a pass counts
  // once). False when it is given up: a refusal that reached kPassesBeforeGivingUp.
  bool failed(const model::PullRetry& change, bool refused);
  // The list to store after this pass.
  model::PullRetryList result() const;
  // Whether anything is to be stored (a list was read, or one is made).
  bool worth_storing() const { return !waiting_.empty() || !next_.empty(); }

 private:
  std::string relationship_id_;
  std::int64_t seen_at_;
  std::map<std::string, model::PullRetry> waiting_;  // as read, by path
  std::set<std::string> named_;                      // paths the diff names
  std::map<std::string, model::PullRetry> next_;     // to be stored, by path
  std::set<std::string> failed_now_;                 // paths that failed in this pass
};

}  // namespace zelkon::sync

// How many passes in a row the server refused one version of one entry of a pull.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zelkon::sync {

// A refusal that can pass later (a transport error, 5xx, 408, 429) keeps the checkpoint, so
// that the next pass lists the entry again. Any other refusal is given that chance this many
// passes in a row and then failed for good: a checkpoint held back for ever would list the
// same old deletions in every pass, and a file made again under a deleted name would be
// taken for a conflict and lose its name.
inline constexpr std::uint32_t kPassesBeforeGivingUp = 3;

// True for the answers a later pass may find different.
bool may_pass_later(std::uint16_t status);

// Kept for the life of the process (a restart gives refused entries a few passes more).
class RefusalCounts {
 public:
  // Counts one more pass that found `path` at `hash` refused; returns the passes so far.
  std::uint32_t refused(std::string_view relationship_id, std::string_view path,
                        std::string_view hash);
  // Once the relationship's checkpoint moved past them, its entries are not listed again.
  void forget(std::string_view relationship_id);

 private:
  std::mutex mutex_;  // guards counts_; held only for a look-up or an erase
  // Keyed "{relationship id}\0{path}\0{hash}".
  std::map<std::string, std::uint32_t, std::less<>> counts_;
};

// The one instance every pull pass of the process shares.
RefusalCounts& refusal_counts();

}  // namespace zelkon::sync

// AutoSnapshotExpiry: removing the state database's old or surplus automatic snapshots.
#include "state/auto_snapshot_expiry.h"

#include <vector>

#include "engine/storage_engine.h"
#include "engine/version_manager.h"
#include "logging/log.h"
#include "state/state_store.h"

namespace zelkon::state {

namespace {

// The label the engine's delete names its snapshots after. Only a snapshot with this name and
// the type "auto" is the engine's own; any other was made on purpose and stays.
constexpr std::string_view kAutoSnapshotPrefix = "auto-pre-delete ";

std::int64_t ms_since(auto now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

}  // namespace

std::size_t expire_auto_snapshots(engine::StorageEngine& engine, std::int64_t cutoff_ms,
                                  std::size_t keep) {
  auto listed = engine::list_snapshots(engine);
  if (!listed) {
    logging::warn(kLogTarget, "listing snapshots to expire failed: {}", listed.error().display());
    return 0;
  }
  std::vector<const engine::SnapshotInfo*> automatic;
  for (const engine::SnapshotInfo& s : *listed) {
    const auto type = s.metadata.find("type");
    if (type == s.metadata.end() || type->second != "auto") continue;
    if (s.name.starts_with(kAutoSnapshotPrefix)) automatic.push_back(&s);
  }
  // The listing is oldest first: the newest `keep` are the last ones.
  const std::size_t surplus = automatic.size() > keep ? automatic.size() - keep : 0;
  std::size_t removed = 0;
  for (std::size_t i = 0; i < automatic.size(); ++i) {
    const engine::SnapshotInfo& s = *automatic[i];
    if (i >= surplus && s.created_at >= cutoff_ms) continue;
    if (auto r = engine::version_manager::delete_snapshot(engine, s.name); !r) {
      logging::warn(kLogTarget, "removing the automatic snapshot {} failed: {}", s.name,
                    r.error().display());
      break;
    }
    ++removed;
  }
  if (removed > 0) {
    logging::info(kLogTarget, "removed {} automatic snapshots the state no longer keeps", removed);
  }
  return removed;
}

std::size_t AutoSnapshotExpiry::run(engine::StorageEngine& engine) {
  last_run_ms_.store(ms_since(std::chrono::steady_clock::now()));
  return expire(engine);
}

std::size_t AutoSnapshotExpiry::run_if_due(engine::StorageEngine& engine) {
  const std::int64_t now = ms_since(std::chrono::steady_clock::now());
  std::int64_t last = last_run_ms_.load();
  if (last != 0 && now - last < interval_ms_.load()) return 0;
  // One caller runs when several writes find the interval passed at once.
  if (!last_run_ms_.compare_exchange_strong(last, now)) return 0;
  return expire(engine);
}

std::size_t AutoSnapshotExpiry::expire(engine::StorageEngine& engine) const {
  const std::int64_t wall = ms_since(std::chrono::system_clock::now());
  return expire_auto_snapshots(engine, wall - max_age_ms_.load(), max_count_.load());
}

}  // namespace zelkon::state

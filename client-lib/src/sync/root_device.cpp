// Recording and checking the device of a relationship's local folder.
#include "sync/root_device.h"

#include <fmt/format.h>

#include "state/sync_records.h"

namespace zelkon::sync {

// Compares with the stored device, or stores this one when there is none: after a first pass on
// device 5, 5 passes and 6 is refused, leaving the record at 5.
std::expected<void, ApiError> check_root_device(const state::StateStore& store,
                                                const model::SyncRelationship& relationship,
                                                std::uint64_t device) {
  auto known = state::get_root_device(store, relationship.id);
  if (!known) return std::unexpected(known.error());
  // A failed write is returned as the check's own error.
  if (!*known) return state::put_root_device(store, {relationship.id, device});
  if ((*known)->device == device) return {};
  return std::unexpected(ApiError::configuration(fmt::format(
      "local folder {} is no longer on the device it was synced on; is its drive mounted?",
      relationship.local_path)));
}

}  // namespace zelkon::sync

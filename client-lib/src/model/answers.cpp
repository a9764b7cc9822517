// The folder status rule of browse listings and the folder browser's canonical paths.
#include "model/answers.h"

namespace zelkon::model {

std::string_view folder_sync_status(std::span<const FileSyncMeta> records,
                                    std::string_view folder_path, bool has_local) {
  while (!folder_path.empty() && folder_path.back() == '/') folder_path.remove_suffix(1);
  // Trailing slashes are stripped first, so "/r/docs//" gives the prefix "/r/docs/". A record
  // stored under the folder's own path lacks the final slash and does not count.
  const std::string prefix = std::string(folder_path) + "/";
  bool any = false;
  bool pending_push = false;
  bool pending_pull = false;
  for (const FileSyncMeta& record : records) {
    if (!record.path.starts_with(prefix)) continue;
    any = true;
    switch (record.sync_status) {
      case FileSyncStatus::kError:
        // Nothing outranks an error, so the scan can stop here. The pending states only set flags,
        // because a later record may still be worse.
        return spelling(FileSyncStatus::kError);
      case FileSyncStatus::kPendingPush:
        pending_push = true;
        break;
      case FileSyncStatus::kPendingPull:
        pending_pull = true;
        break;
      case FileSyncStatus::kSynced:
        break;
    }
  }
  if (pending_push) return spelling(FileSyncStatus::kPendingPush);
  if (pending_pull) return spelling(FileSyncStatus::kPendingPull);
  if (any || has_local) return spelling(FileSyncStatus::kSynced);
  return kNotSynced;
}

std::string trimmed_folder_path(const std::optional<std::string>& path) {
  std::string text = path.value_or("/");
  // The leading slash is added before trailing ones are removed: "docs/" becomes "/docs/" and then
  // "/docs", while "/" shrinks to the empty root.
  if (!text.starts_with('/')) text.insert(text.begin(), '/');
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

RemoteFolderListing remote_folder_listing(std::string_view trimmed_path,
                                          std::span<const RemoteEntry> items) {
  RemoteFolderListing listing;
  listing.path = trimmed_path.empty() ? "/" : std::string(trimmed_path);
  for (const RemoteEntry& item : items) {
    if (item.entry_type != kEntryTypeDirectory) continue;
    // Joins with the trimmed path rather than listing.path, so a child of the root is "/sub" and
    // not "//sub".
    listing.entries.push_back(
        {.name = item.name, .full_path = std::string(trimmed_path) + "/" + item.name});
  }
  return listing;
}

}  // namespace zelkon::model

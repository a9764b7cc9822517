// Keys, reads, writes, listings and the clear of the sync records of each relationship.
#include "state/sync_records.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "engine/binary_utils.h"
#include "engine/digest.h"
#include "engine/list_directory.h"
#include "engine/log_entry.h"
#include "state/folder_status_index.h"
#include "state/record_cache.h"

namespace zelkon::state {
namespace {

// Turns a relationship id and a remote path into document keys below "/sync/", and stores, reads,
// lists and deletes the JSON documents there. An id has to pass check_relationship_id before it
// becomes part of a key. Two memories reached through the store sit beside the documents: the
// record cache answers single reads, the folder index answers worst_status_below. Writers change
// the document first and the memories afterwards, and when a write fails the index forgets the
// relationship. The last two functions find documents by listing folders, so they also reach
// families that have no constant here.
constexpr std::string_view kSyncRoot = "/sync/";
constexpr std::string_view kFilesPrefix = "/sync/files/";
constexpr std::string_view kMetaPrefix = "/sync/meta/";
constexpr std::string_view kRootPrefix = "/sync/root/";
constexpr std::string_view kRetryPrefix = "/sync/retry/";
constexpr std::string_view kMarker = ".keep";
constexpr std::string_view kHexDigits = "0123456789abcdef";

// The digest a record's document is named by ("{hex}.json"); a name of another form (a
// hand-made document) gets a digest of its own, so that it still counts once.
engine::Digest document_digest(std::string_view name) {
  engine::Digest digest{};
  // Drops the five characters of ".json". The min keeps a shorter name from wrapping the
  // subtraction: "abc" gives an empty hex part, and the checks below then reject it.
  std::string_view hex = name.substr(0, name.size() - std::min<std::size_t>(name.size(), 5));
  bool valid = name.ends_with(".json") && hex.size() == 2 * digest.size();
  // Two digits make one byte, high half first: "3f" gives 3 * 16 + 15 = 63. Only lowercase digits
  // are found, as kHexDigits holds no others, so a name in uppercase hex takes the fallback. The
  // loop ends at the first bad pair.
  for (std::size_t i = 0; valid && i < digest.size(); ++i) {
    const auto high = kHexDigits.find(hex[2 * i]);
    const auto low = kHexDigits.find(hex[2 * i + 1]);
    valid = high != std::string_view::npos && low != std::string_view::npos;
    if (valid) digest[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  // A digest filled halfway by a bad name is dropped here, and the whole name, extension included,
  // is hashed instead. Two differently named hand-made documents therefore count as two entries.
  return valid ? digest : engine::blake3(name);
}

// The record's key once the relationship id has been checked.
std::string record_key(std::string_view relationship_id, const engine::Digest& path_digest) {
  // Joined by hand: one per record of a batch, and formatting it cost more than the join.
  std::string key;
  // Room for the whole key in one allocation: the 1 is the "/" after the id, the 5 is ".json".
  key.reserve(kFilesPrefix.size() + relationship_id.size() + 1 + engine::kHexDigestDigits + 5);
  key.append(kFilesPrefix).append(relationship_id).push_back('/');
  engine::append_hex_digest(key, path_digest.data());
  key.append(".json");
  return key;
}

// The folders directly below "/sync/" (the families), and the names in one folder with
// whether each is a folder. A folder that cannot be listed lists as empty (the store warns).
std::vector<std::pair<std::string, bool>> children_of(const StateStore& store,
                                                      std::string_view folder) {
  std::vector<std::pair<std::string, bool>> out;
  // Asks the engine directly, since the callers need the entry type to tell a folder from a
  // document, which the plain names of StateStore::list do not carry.
  auto children = engine::list_directory(*store.engine(), folder);
  if (!children) return out;
  for (const auto& child : *children) {
    // The marker is left out, so a folder holding just ".keep" looks empty to the walks built on
    // this, and a removal leaves the marker in place.
    if (child.name == kMarker) continue;
    out.emplace_back(child.name, child.entry_type ==
                                     static_cast<std::uint8_t>(engine::EntryType::kDirectoryIndex));
  }
  return out;
}

// Every document below the folder (which ends in "/"), its sub-folders' included.
std::expected<void, ApiError> remove_below(const StateStore& store, const std::string& folder) {
  // Depth first, over a list of names taken before the first removal, so deleting does not disturb
  // the loop. The first error travels up through all levels and ends the walk; what was removed
  // before it stays removed. Folders themselves are not deleted, which is why
  // relationships_with_state has to look inside them.
  for (const auto& [name, is_folder] : children_of(store, folder)) {
    const std::string path = folder + name;
    auto removed = is_folder ? remove_below(store, path + "/") : store.remove(path);
    if (!removed) return removed;
  }
  return {};
}

// True when a document lies anywhere below the folder (which ends in "/").
bool holds_documents(const StateStore& store, const std::string& folder) {
  // Stops at the first document found. A folder whose sub-folders are all empty gives false,
  // however deep they go.
  for (const auto& [name, is_folder] : children_of(store, folder))
    if (!is_folder || holds_documents(store, folder + name + "/")) return true;
  return false;
}

}  // namespace

// Only the exact names "." and ".." are refused, so "..." or "a b.c" pass. Every key built from an
// id relies on this check having run, because record_key and the format calls below paste the id
// in as it is.
std::expected<void, ApiError> check_relationship_id(std::string_view relationship_id) {
  // The engine folds "." and ".." segments and empty segments, so any of these would move a
  // key out of the relationship's own directory.
  if (relationship_id.empty() || relationship_id == "." || relationship_id == ".." ||
      relationship_id.find('/') != std::string_view::npos) {
    return std::unexpected(
        ApiError::bad_request(fmt::format("invalid relationship id '{}'", relationship_id)));
  }
  return {};
}

// The result ends in "/", and callers append a document's name to it without a separator.
std::expected<std::string, ApiError> relationship_files_dir(std::string_view relationship_id) {
  if (auto ok = check_relationship_id(relationship_id); !ok) return std::unexpected(ok.error());
  return fmt::format("{}{}/", kFilesPrefix, relationship_id);
}

std::expected<std::string, ApiError> file_sync_meta_key(std::string_view relationship_id,
                                                        std::string_view path) {
  if (auto ok = check_relationship_id(relationship_id); !ok) return std::unexpected(ok.error());
  return record_key(relationship_id, engine::blake3(path));
}

std::expected<std::string, ApiError> checkpoint_key(std::string_view relationship_id) {
  if (auto ok = check_relationship_id(relationship_id); !ok) return std::unexpected(ok.error());
  return fmt::format("{}{}.json", kMetaPrefix, relationship_id);
}

// Tries the record cache first and reads the document on a miss. The digest is computed once and
// serves both the look-up and the key. The result has three outcomes: an error, success holding
// nothing when no record is stored, and success holding the record.
std::expected<std::optional<model::FileSyncMeta>, ApiError> get_file_sync_meta(
    const StateStore& store, std::string_view relationship_id, std::string_view path) {
  if (auto ok = check_relationship_id(relationship_id); !ok) return std::unexpected(ok.error());
  const auto digest = engine::blake3(path);
  if (auto cached = store.record_cache().find(relationship_id, digest, path)) return cached;
  auto record = store.get_json<model::FileSyncMeta>(record_key(relationship_id, digest));
  // Only a record stored under its own path is kept (a hand-made document may say otherwise).
  if (record && *record && (*record)->path == path) {
    // A record whose path differs is still returned to the caller, just not remembered: the cache
    // is asked by path, and that document does not speak for this one.
    store.record_cache().remember(relationship_id, digest, **record);
  }
  return record;
}

std::expected<void, ApiError> put_file_sync_meta(const StateStore& store,
                                                 std::string_view relationship_id,
                                                 const model::FileSyncMeta& meta) {
  if (auto ok = check_relationship_id(relationship_id); !ok) return std::unexpected(ok.error());
  const auto digest = engine::blake3(meta.path);
  // The document goes first and the memories follow only on success, so a failed write cannot
  // leave a cached record that was never stored.
  auto stored = store.put_json(record_key(relationship_id, digest), meta);
  if (stored) {
    store.record_cache().remember(relationship_id, digest, meta);
    store.folder_index().stored(relationship_id, digest, meta.path, meta.sync_status);
  } else {
    store.folder_index().forget(relationship_id);  // the document may have changed all the same
  }
  return stored;
}

std::expected<void, ApiError> put_file_sync_metas(const StateStore& store,
                                                  std::string_view relationship_id,
                                                  const std::vector<model::FileSyncMeta>& metas) {
  if (auto ok = check_relationship_id(relationship_id); !ok) return std::unexpected(ok.error());
  // Runs parallel to metas: digests[i] belongs to metas[i]. It is kept apart from the documents
  // because those are moved into the store, while the digests are needed again after the commit.
  std::vector<engine::Digest> digests;
  digests.reserve(metas.size());
  std::vector<StateStore::Document> documents;
  documents.reserve(metas.size());
  for (const auto& meta : metas) {
    digests.push_back(engine::blake3(meta.path));
    documents.push_back({record_key(relationship_id, digests.back()), model::to_json_pretty(meta)});
  }
  auto stored = store.store_documents(std::move(documents));
  if (!stored) {
    // One failed commit leaves the state of every record in the batch in doubt, so the index drops
    // the whole relationship instead of being corrected record by record.
    store.folder_index().forget(relationship_id);
    return stored;
  }
  // Goes in the order of the batch, so if a path occurs twice the later record is the one that
  // stays in memory.
  for (std::size_t i = 0; i < metas.size(); ++i) {
    store.record_cache().remember(relationship_id, digests[i], metas[i]);
    store.folder_index().stored(relationship_id, digests[i], metas[i].path, metas[i].sync_status);
  }
  return {};
}

std::expected<void, ApiError> delete_file_sync_meta(const StateStore& store,
                                                    std::string_view relationship_id,
                                                    std::string_view path) {
  auto key = file_sync_meta_key(relationship_id, path);
  if (!key) return std::unexpected(key.error());
  auto present = store.exists(*key);
  if (!present) return std::unexpected(present.error());
  // A missing record is a success and leaves the index as it is, since nothing changed.
  if (!*present) return {};
  // The record cache gets no call here: removing a document through the store already ends its
  // cached copy, and the sync records tests hold the store to that.
  auto removed = store.remove(*key);
  if (removed)
    store.folder_index().removed(relationship_id, engine::blake3(path));
  else
    store.folder_index().forget(relationship_id);
  return removed;
}

std::expected<void, ApiError> for_each_file_sync_meta(
    const StateStore& store, std::string_view relationship_id,
    const std::function<bool(model::FileSyncMeta&&)>& visit) {
  auto dir = relationship_files_dir(relationship_id);
  if (!dir) return std::unexpected(dir.error());
  auto present = store.exists(*dir);
  if (!present) return std::unexpected(present.error());
  // A relationship that has stored nothing yet has no directory. Returning before the listing
  // makes that an ordinary empty result, with no warning logged.
  if (!*present) return {};
  // The names are collected up front and each record is read only when its turn comes. So `visit`
  // may store or delete records of the same relationship; one deleted before its turn is simply
  // skipped.
  const auto names = store.list(*dir).value_or(std::vector<std::string>{});
  for (const auto& name : names) {
    if (name == kMarker) continue;
    auto record = store.get_json<model::FileSyncMeta>(fmt::format("{}{}", *dir, name));
    if (record && *record && !visit(std::move(**record))) break;
  }
  return {};
}

std::expected<std::vector<model::FileSyncMeta>, ApiError> list_file_sync_meta(
    const StateStore& store, std::string_view relationship_id) {
  // Collects through for_each_file_sync_meta, so both listings skip the same documents. The
  // callback returns true throughout to read to the end.
  std::vector<model::FileSyncMeta> records;
  auto listed = for_each_file_sync_meta(store, relationship_id, [&](model::FileSyncMeta&& record) {
    records.push_back(std::move(record));
    return true;
  });
  if (!listed) return std::unexpected(listed.error());
  return records;
}

std::expected<std::optional<model::FileSyncStatus>, ApiError> worst_status_below(
    const StateStore& store, std::string_view relationship_id, std::string_view folder) {
  auto dir = relationship_files_dir(relationship_id);
  if (!dir) return std::unexpected(dir.error());
  // Reads all records for the folder index when it has none of this relationship yet. It captures
  // by reference and so is valid only during this call. It reads the documents and bypasses the
  // record cache, which may hold just some of them.
  const FolderStatusIndex::Loader load =
      [&]() -> std::expected<std::vector<FolderStatusIndex::Entry>, ApiError> {
    std::vector<FolderStatusIndex::Entry> entries;
    auto present = store.exists(*dir);
    if (!present) return std::unexpected(present.error());
    if (!*present) return entries;
    for (const auto& name : store.list(*dir).value_or(std::vector<std::string>{})) {
      if (name == kMarker) continue;
      auto record = store.get_json<model::FileSyncMeta>(fmt::format("{}{}", *dir, name));
      if (record && *record)
        entries.push_back({document_digest(name), (*record)->path, (*record)->sync_status});
    }
    return entries;
  };
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  // The folder arrives here without trailing slashes: "/docs//" has become "/docs", and the root
  // "/" has become "", whose prefix "" + "/" matches every path that starts with a slash.
  return store.folder_index().worst_below(relationship_id, folder, load);
}

std::expected<std::optional<model::SyncCheckpoint>, ApiError> get_sync_checkpoint(
    const StateStore& store, std::string_view relationship_id) {
  auto key = checkpoint_key(relationship_id);
  if (!key) return std::unexpected(key.error());
  return store.get_json<model::SyncCheckpoint>(*key);
}

std::expected<void, ApiError> put_sync_checkpoint(const StateStore& store,
                                                  const model::SyncCheckpoint& checkpoint) {
  auto key = checkpoint_key(checkpoint.relationship_id);
  if (!key) return std::unexpected(key.error());
  return store.put_json(*key, checkpoint);
}

std::expected<std::string, ApiError> pull_retries_key(std::string_view relationship_id) {
  if (auto ok = check_relationship_id(relationship_id); !ok) return std::unexpected(ok.error());
  return fmt::format("{}{}.json", kRetryPrefix, relationship_id);
}

std::expected<model::PullRetryList, ApiError> get_pull_retries(const StateStore& store,
                                                               std::string_view relationship_id) {
  auto key = pull_retries_key(relationship_id);
  if (!key) return std::unexpected(key.error());
  auto stored = store.get_json<model::PullRetryList>(*key);
  // Both an unreadable list and a missing one fall through to the empty list below, which already
  // carries the relationship's id and can be filled and stored.
  if (stored && *stored) return std::move(**stored);
  return model::PullRetryList{std::string(relationship_id), {}};
}

std::expected<void, ApiError> put_sync_checkpoint_and_retries(
    const StateStore& store, const model::SyncCheckpoint& checkpoint,
    const model::PullRetryList& retries) {
  // Both keys come from the checkpoint's id; the id inside the retry list is not consulted, so the
  // caller has to pass two documents of the same relationship. Both keys are settled before
  // anything is handed to the store.
  auto key = checkpoint_key(checkpoint.relationship_id);
  if (!key) return std::unexpected(key.error());
  auto retry_key = pull_retries_key(checkpoint.relationship_id);
  if (!retry_key) return std::unexpected(retry_key.error());
  std::vector<StateStore::Document> documents;
  documents.push_back({*key, model::to_json_pretty(checkpoint)});
  documents.push_back({*retry_key, model::to_json_pretty(retries)});
  return store.store_documents(std::move(documents));
}

std::expected<std::optional<model::SyncRoot>, ApiError> get_sync_root(
    const StateStore& store, std::string_view relationship_id) {
  if (auto ok = check_relationship_id(relationship_id); !ok) return std::unexpected(ok.error());
  return store.get_json<model::SyncRoot>(fmt::format("{}{}.json", kRootPrefix, relationship_id));
}

std::expected<void, ApiError> put_sync_root(const StateStore& store, const model::SyncRoot& root) {
  if (auto ok = check_relationship_id(root.relationship_id); !ok)
    return std::unexpected(ok.error());
  return store.put_json(fmt::format("{}{}.json", kRootPrefix, root.relationship_id), root);
}

std::expected<bool, ApiError> has_file_sync_meta(const StateStore& store,
                                                 std::string_view relationship_id) {
  auto dir = relationship_files_dir(relationship_id);
  if (!dir) return std::unexpected(dir.error());
  auto present = store.exists(*dir);
  if (!present) return std::unexpected(present.error());
  if (!*present) return false;
  const auto names = store.list(*dir).value_or(std::vector<std::string>{});
  // Judged by name alone, without reading a document, so a record that cannot be parsed counts
  // here although the listings skip it.
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& name) { return name != kMarker; });
}

std::expected<void, ApiError> clear_sync_state(const StateStore& store,
                                               std::string_view relationship_id) {
  // Building the key also checks the id, which the two format calls in the list below and the
  // unchecked use of `dir` further down depend on.
  auto key = checkpoint_key(relationship_id);
  if (!key) return std::unexpected(key.error());
  // The sync root goes too: a forced resync is how a folder moved to another disk on purpose,
  // or emptied on purpose, goes on syncing.
  for (const std::string& single : {*key, fmt::format("{}{}.json", kRootPrefix, relationship_id),
                                    fmt::format("{}{}.json", kRetryPrefix, relationship_id)}) {
    // Asked first so that a document that was never stored is passed over, which makes clearing
    // twice a success.
    auto present = store.exists(single);
    if (!present) return std::unexpected(present.error());
    if (*present) {
      if (auto removed = store.remove(single); !removed) return removed;
    }
  }
  // Whatever the clear reaches before it ends, the folders' counts are read anew.
  struct Forget {
    const StateStore& store;
    std::string_view id;
    ~Forget() { store.folder_index().forget(id); }
  } forget{store, relationship_id};
  auto dir = relationship_files_dir(relationship_id);
  auto has_files = store.exists(*dir);
  if (!has_files) return std::unexpected(has_files.error());
  if (!*has_files) return {};
  const auto names = store.list(*dir).value_or(std::vector<std::string>{});
  for (const auto& name : names) {
    if (name == kMarker) continue;
    // Deletes by name without reading, so documents that no longer parse go as well.
    if (auto removed = store.remove(fmt::format("{}{}", *dir, name)); !removed) return removed;
  }
  return {};
}

std::expected<void, ApiError> remove_relationship_state(const StateStore& store,
                                                        std::string_view relationship_id) {
  if (auto ok = check_relationship_id(relationship_id); !ok) return std::unexpected(ok.error());
  struct Forget {
    const StateStore& store;
    std::string_view id;
    ~Forget() { store.folder_index().forget(id); }
  } forget{store, relationship_id};
  // Finds the families by listing, so a new folder below "/sync/" is covered without a change
  // here. In each family both shapes are looked for, since nothing fixes which one it uses: the
  // folder "{id}/" and the document "{id}.json".
  for (const auto& [family, is_folder] : children_of(store, kSyncRoot)) {
    if (!is_folder) continue;
    const std::string base = fmt::format("{}{}/", kSyncRoot, family);
    for (const auto& [name, below_is_folder] : children_of(store, base)) {
      // Whole names are compared, not prefixes: removing "r1" leaves the folder "r1-other" and the
      // document "r1.json.bak" alone.
      if (below_is_folder && name == relationship_id) {
        if (auto removed = remove_below(store, fmt::format("{}{}/", base, name)); !removed)
          return removed;
      } else if (!below_is_folder && name == fmt::format("{}.json", relationship_id)) {
        if (auto removed = store.remove(base + name); !removed) return removed;
      }
    }
  }
  return {};
}

std::expected<std::vector<std::string>, ApiError> relationships_with_state(
    const StateStore& store) {
  // The set merges an id met in several families into one entry and gives the result in sorted
  // order.
  std::set<std::string> ids;
  for (const auto& [family, is_folder] : children_of(store, kSyncRoot)) {
    if (!is_folder) continue;
    // The name is taken by value because it is shortened and then moved into the set.
    for (auto [name, below_is_folder] :
         children_of(store, fmt::format("{}{}/", kSyncRoot, family))) {
      if (!below_is_folder) {
        if (!name.ends_with(".json")) continue;
        // Cuts the five characters of ".json": "r1.json" becomes "r1", the same id that a folder
        // "r1" stands for. Documents with another ending were skipped, as they belong to no
        // relationship.
        name.resize(name.size() - 5);
      }
      // Folders emptied by an earlier removal hold nothing of anyone's.
      if (below_is_folder &&
          !holds_documents(store, fmt::format("{}{}/{}/", kSyncRoot, family, name)))
        continue;
      ids.insert(std::move(name));
    }
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

}  // namespace zelkon::state

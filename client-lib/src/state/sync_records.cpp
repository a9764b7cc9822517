// Keys, reads, writes, listings and the clear of the sync records of each relationship.
#include "state/sync_records.h"

#include <fmt/format.h>

#include "engine/digest.h"
#include "state/record_cache.h"

namespace zelkon::state {
namespace {

constexpr std::string_view kFilesPrefix = "/sync/files/";
constexpr std::string_view kMetaPrefix = "/sync/meta/";
constexpr std::string_view kDevicePrefix = "/sync/device/";
constexpr std::string_view kMarker = ".keep";

// The record's key once the relationship id has been checked.
std::string record_key(std::string_view relationship_id, const engine::Digest& path_digest) {
  return fmt::format("{}{}/{}.json", kFilesPrefix, relationship_id, engine::to_hex(path_digest));
}

}  // namespace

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

std::expected<std::optional<model::FileSyncMeta>, ApiError> get_file_sync_meta(
    const StateStore& store, std::string_view relationship_id, std::string_view path) {
  if (auto ok = check_relationship_id(relationship_id); !ok) return std::unexpected(ok.error());
  const auto digest = engine::blake3(path);
  if (auto cached = store.record_cache().find(relationship_id, digest, path)) return cached;
  auto record = store.get_json<model::FileSyncMeta>(record_key(relationship_id, digest));
  // Only a record stored under its own path is kept (a hand-made document may say otherwise).
  if (record && *record && (*record)->path == path) {
    store.record_cache().remember(relationship_id, digest, **record);
  }
  return record;
}

std::expected<void, ApiError> put_file_sync_meta(const StateStore& store,
                                                 std::string_view relationship_id,
                                                 const model::FileSyncMeta& meta) {
  if (auto ok = check_relationship_id(relationship_id); !ok) return std::unexpected(ok.error());
  const auto digest = engine::blake3(meta.path);
  auto stored = store.put_json(record_key(relationship_id, digest), meta);
  if (stored) store.record_cache().remember(relationship_id, digest, meta);
  return stored;
}

std::expected<void, ApiError> put_file_sync_metas(const StateStore& store,
                                                  std::string_view relationship_id,
                                                  const std::vector<model::FileSyncMeta>& metas) {
  if (auto ok = check_relationship_id(relationship_id); !ok) return std::unexpected(ok.error());
  std::vector<engine::Digest> digests;
  digests.reserve(metas.size());
  std::vector<StateStore::Document> documents;
  documents.reserve(metas.size());
  for (const auto& meta : metas) {
    digests.push_back(engine::blake3(meta.path));
    documents.push_back({record_key(relationship_id, digests.back()), model::to_json_pretty(meta)});
  }
  auto stored = store.store_documents(std::move(documents));
  if (!stored) return stored;
  for (std::size_t i = 0; i < metas.size(); ++i) {
    store.record_cache().remember(relationship_id, digests[i], metas[i]);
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
  if (!*present) return {};
  return store.remove(*key);
}

std::expected<std::vector<model::FileSyncMeta>, ApiError> list_file_sync_meta(
    const StateStore& store, std::string_view relationship_id) {
  auto dir = relationship_files_dir(relationship_id);
  if (!dir) return std::unexpected(dir.error());
  auto present = store.exists(*dir);
  if (!present) return std::unexpected(present.error());
  std::vector<model::FileSyncMeta> records;
  if (!*present) return records;
  const auto names = store.list(*dir).value_or(std::vector<std::string>{});
  for (const auto& name : names) {
    if (name == kMarker) continue;
    auto record = store.get_json<model::FileSyncMeta>(fmt::format("{}{}", *dir, name));
    if (record && *record) records.push_back(std::move(**record));
  }
  return records;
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

std::expected<std::optional<model::SyncRootDevice>, ApiError> get_root_device(
    const StateStore& store, std::string_view relationship_id) {
  if (auto ok = check_relationship_id(relationship_id); !ok) return std::unexpected(ok.error());
  return store.get_json<model::SyncRootDevice>(
      fmt::format("{}{}.json", kDevicePrefix, relationship_id));
}

std::expected<void, ApiError> put_root_device(const StateStore& store,
                                              const model::SyncRootDevice& device) {
  if (auto ok = check_relationship_id(device.relationship_id); !ok)
    return std::unexpected(ok.error());
  return store.put_json(fmt::format("{}{}.json", kDevicePrefix, device.relationship_id), device);
}

std::expected<void, ApiError> clear_sync_state(const StateStore& store,
                                               std::string_view relationship_id) {
  auto key = checkpoint_key(relationship_id);
  if (!key) return std::unexpected(key.error());
  // The device goes too: a forced resync is how a folder moved to another disk on purpose
  // goes on syncing.
  for (const std::string& single :
       {*key, fmt::format("{}{}.json", kDevicePrefix, relationship_id)}) {
    auto present = store.exists(single);
    if (!present) return std::unexpected(present.error());
    if (*present) {
      if (auto removed = store.remove(single); !removed) return removed;
    }
  }
  auto dir = relationship_files_dir(relationship_id);
  auto has_files = store.exists(*dir);
  if (!has_files) return std::unexpected(has_files.error());
  if (!*has_files) return {};
  const auto names = store.list(*dir).value_or(std::vector<std::string>{});
  for (const auto& name : names) {
    if (name == kMarker) continue;
    if (auto removed = store.remove(fmt::format("{}{}", *dir, name)); !removed) return removed;
  }
  return {};
}

}  // namespace zelkon::state

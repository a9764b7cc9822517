// The in-memory copy of file sync records and the rules that keep it true to the database.
#include "state/record_cache.h"

#include <cstring>
#include <optional>

#include "engine/digest.h"

namespace zelkon::state {
namespace {

constexpr std::string_view kFilesPrefix = "/sync/files/";
constexpr std::string_view kHexDigits = "0123456789abcdef";

std::optional<std::array<std::uint8_t, 32>> parse_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const auto high = kHexDigits.find(text[2 * i]);
    const auto low = kHexDigits.find(text[2 * i + 1]);
    if (high == std::string_view::npos || low == std::string_view::npos) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::size_t SyncRecordCache::DigestHash::operator()(const PathDigest& digest) const {
  std::size_t value = 0;
  std::memcpy(&value, digest.data(), sizeof value);  // already uniformly spread
  return value;
}

std::optional<model::FileSyncMeta> SyncRecordCache::find(std::string_view relationship_id,
                                                         const PathDigest& digest,
                                                         std::string_view path) const {
  std::lock_guard lock(mutex_);
  const auto relationship = by_relationship_.find(std::string(relationship_id));
  if (relationship == by_relationship_.end()) return std::nullopt;
  const auto found = relationship->second.find(digest);
  if (found == relationship->second.end()) return std::nullopt;
  const Entry& entry = found->second;
  return model::FileSyncMeta{std::string(path), engine::to_hex(entry.content),
                             entry.size,        entry.modified_at,
                             entry.status,      entry.last_synced_at};
}

void SyncRecordCache::remember(std::string_view relationship_id, const PathDigest& digest,
                               const model::FileSyncMeta& record) {
  const auto content = parse_hex(record.content_hash);
  std::lock_guard lock(mutex_);
  auto& records = by_relationship_[std::string(relationship_id)];
  if (!content) {
    records.erase(digest);
    return;
  }
  records[digest] =
      Entry{*content, record.size, record.modified_at, record.last_synced_at, record.sync_status};
}

void SyncRecordCache::forget(std::string_view document_path) {
  const std::string_view path = trim_slashes(document_path);
  std::lock_guard lock(mutex_);
  if (by_relationship_.empty()) return;
  // The files folder itself or anything above it ("/", "/sync"): every copy goes.
  const std::string_view files_dir = trim_slashes(kFilesPrefix);
  if (files_dir.starts_with(path) &&
      (path.size() == files_dir.size() || files_dir[path.size()] == '/')) {
    by_relationship_.clear();
    return;
  }
  if (!path.starts_with(kFilesPrefix)) return;
  const std::string_view rest = path.substr(kFilesPrefix.size());
  const auto slash = rest.find('/');
  const auto relationship = by_relationship_.find(std::string(rest.substr(0, slash)));
  if (relationship == by_relationship_.end()) return;
  std::string_view name =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  std::optional<PathDigest> digest;
  if (name.ends_with(".json")) digest = parse_hex(name.substr(0, name.size() - 5));
  if (digest && name.find('/') == std::string_view::npos) {
    relationship->second.erase(*digest);
  } else {
    by_relationship_.erase(relationship);  // the relationship's folder, or a name it cannot hold
  }
}

}  // namespace zelkon::state

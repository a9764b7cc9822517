// The in-memory copy of file sync records and the rules that keep it true to the database.
#include "state/record_cache.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/binary_utils.h"
#include "engine/digest.h"

namespace zelkon::state {
namespace {

// Keeps compact copies of sync records, per relationship, and finds them by path digest. Within a
// relationship a hash table holds positions into blocks of entries, so growing the table moves
// positions and leaves the entries where they are. Reads rebuild a full record from an entry,
// while a changed document path is taken apart to decide which copies to drop. The table code
// takes no lock itself: the cache's public methods hold mutex_ around each use of it.
constexpr std::string_view kFilesPrefix = "/sync/files/";

std::optional<std::array<std::uint8_t, 32>> parse_hex(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  if (!engine::read_hex_digest(text, out.data())) return std::nullopt;
  return out;
}

// "/" becomes empty, which forget() relies on to treat the root as lying above the files folder.
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

// Needs a table that is not empty and has at least one free slot: with size 0 the mask is useless,
// and in a full table the search for an absent digest would not end. Callers check count_ or grow
// the table first.
std::size_t SyncRecordCache::Records::slot_of(const PathDigest& digest) const {
  std::uint64_t start = 0;
  std::memcpy(&start, digest.data(), sizeof start);  // a digest is already uniformly spread
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = start & mask;; slot = (slot + 1) & mask) {
    if (slots_[slot] == kEmpty || at(slots_[slot]).digest == digest) return slot;
  }
}

// The pointer leads into a block, and a later put or erase may overwrite or free what it points
// to, so it is used only under the cache's lock.
const SyncRecordCache::Entry* SyncRecordCache::Records::find(const PathDigest& digest) const {
  if (count_ == 0) return nullptr;
  const std::uint32_t index = slots_[slot_of(digest)];
  return index == kEmpty ? nullptr : &at(index);
}

void SyncRecordCache::Records::grow_table() {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(64, 2 * old.size()), kEmpty);
  for (const std::uint32_t index : old) {
    // Each position is placed anew, because a digest's home slot depends on the table's size.
    if (index != kEmpty) slots_[slot_of(at(index).digest)] = index;
  }
}

void SyncRecordCache::Records::put(const Entry& entry) {
  // Growing comes before the slot is looked up, since it moves the slots. With 64 slots the 48th
  // entry still fits (192 > 192 is false) and the 49th doubles the table; an empty table grows to
  // 64 at the first entry.
  if (4 * (count_ + 1) > 3 * slots_.size()) grow_table();
  const std::size_t slot = slot_of(entry.digest);
  if (slots_[slot] != kEmpty) {
    at(slots_[slot]) = entry;
    return;
  }
  if (count_ == blocks_.size() * kBlockEntries)
    blocks_.push_back(std::make_unique<std::array<Entry, kBlockEntries>>());
  at(count_) = entry;
  slots_[slot] = static_cast<std::uint32_t>(count_++);
}

void SyncRecordCache::Records::erase(const PathDigest& digest) {
  if (count_ == 0) return;
  std::size_t slot = slot_of(digest);
  const std::uint32_t index = slots_[slot];
  if (index == kEmpty) return;
  // The last entry takes the erased one's place, so the entries stay side by side.
  const std::size_t last = count_ - 1;
  if (index != last) {
    // The last entry's slot is redirected before the entry is copied. After the copy two positions
    // would carry the same digest, and the search could stop at the erased entry's slot instead.
    slots_[slot_of(at(last).digest)] = index;
    at(index) = at(last);
  }
  --count_;
  // Frees the last block once it is empty: going from 1,025 entries to 1,024 leaves two blocks for
  // one block's worth, and the second goes.
  if (count_ + kBlockEntries <= blocks_.size() * kBlockEntries) blocks_.pop_back();
  // Entries probed past the freed slot move back into it, so that no search stops short of
  // them at an empty slot.
  const std::size_t mask = slots_.size() - 1;
  slots_[slot] = kEmpty;
  for (std::size_t next = (slot + 1) & mask; slots_[next] != kEmpty; next = (next + 1) & mask) {
    std::uint64_t start = 0;
    std::memcpy(&start, at(slots_[next]).digest.data(), sizeof start);
    // With slot 5 free and an entry at 7, home 6 stays, as its search never passes 5, while home 4
    // moves to 5. Past the end of 64 slots, with 62 free and an entry at 1, home 63 stays and home
    // 62 moves.
    const std::size_t home = start & mask;
    // The entry at `next` may move to `slot` when its home is not in (slot, next], cyclically.
    const bool stays = slot <= next ? (slot < home && home <= next) : (slot < home || home <= next);
    if (stays) continue;
    slots_[slot] = slots_[next];
    slots_[next] = kEmpty;
    // The hole is now where the moved entry was, so the entries after it are measured against that
    // slot.
    slot = next;
  }
}

// Returns a copy that stays valid after the lock is released. The path is the caller's, as entries
// hold none, so it must be the one `digest` was made from.
std::optional<model::FileSyncMeta> SyncRecordCache::find(std::string_view relationship_id,
                                                         const PathDigest& digest,
                                                         std::string_view path) const {
  std::lock_guard lock(mutex_);
  const auto relationship = by_relationship_.find(std::string(relationship_id));
  if (relationship == by_relationship_.end()) return std::nullopt;
  const Entry* entry = relationship->second.find(digest);
  if (entry == nullptr) return std::nullopt;
  return model::FileSyncMeta{std::string(path), engine::to_hex(entry->content),
                             entry->size,       entry->modified_at,
                             entry->status,     entry->last_synced_at};
}

void SyncRecordCache::remember(std::string_view relationship_id, const PathDigest& digest,
                               const model::FileSyncMeta& record) {
  const auto content = parse_hex(record.content_hash);
  std::lock_guard lock(mutex_);
  auto& records = by_relationship_[std::string(relationship_id)];
  // An older copy under this digest must go too, or find() would go on answering with the replaced
  // record.
  if (!content) {
    records.erase(digest);
    return;
  }
  records.put(Entry{digest, *content, record.size, record.modified_at, record.last_synced_at,
                    record.sync_status});
}

void SyncRecordCache::forget(std::string_view document_path) {
  const std::string_view path = trim_slashes(document_path);
  std::lock_guard lock(mutex_);
  if (by_relationship_.empty()) return;
  // The files folder itself or anything above it ("/", "/sync"): every copy goes.
  const std::string_view files_dir = trim_slashes(kFilesPrefix);
  // The next character must be "/" so that only whole path components match: "/sync" clears
  // everything, "/syn" does not. Equal lengths are tested first, as there is no next character
  // then.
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
  // Only "<digest>.json" directly in the relationship's folder names a single record. Any other
  // name drops all the relationship's copies, which costs no more than reading them again.
  if (digest && name.find('/') == std::string_view::npos) {
    relationship->second.erase(*digest);
  } else {
    by_relationship_.erase(relationship);  // the relationship's folder, or a name it cannot hold
  }
}

}  // namespace zelkon::state

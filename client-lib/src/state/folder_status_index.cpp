// The per-folder status counts of sync records and the rules that keep them true.
#include "state/folder_status_index.h"

#include <cstring>

namespace zelkon::state {
namespace {

using model::FileSyncStatus;

// Answers which status is the worst below a folder from counts kept per relationship and folder,
// without scanning the records. The first question about a relationship loads its records through
// the caller's loader; stored() and removed() then keep the counts current. The load runs without
// the mutex, so changes that arrive meanwhile are queued and replayed on top of it. The maps are
// guarded by mutex_, which set() and erase() expect to be held already for a shared relationship.
std::size_t slot(FileSyncStatus status) { return static_cast<std::size_t>(status); }

// The browser's ranking, worst first.
constexpr FileSyncStatus kWorstFirst[] = {FileSyncStatus::kError, FileSyncStatus::kPendingPush,
                                          FileSyncStatus::kPendingPull, FileSyncStatus::kSynced};

}  // namespace

std::size_t FolderStatusIndex::DigestHash::operator()(const PathDigest& digest) const {
  std::size_t value = 0;
  std::memcpy(&value, digest.data(), sizeof value);  // already uniformly spread
  return value;
}

// The folder keys of a path are its prefixes before each "/": "/a/b/c" counts for "", "/a"
// and "/a/b", which is exactly the byte-prefix rule "<folder>/" of the browser.
FolderStatusIndex::Folder* FolderStatusIndex::folder_of(Relationship& r, std::string_view path) {
  // Goes from the root down, creating missing folders. For "/a/b/c" the slashes at 0, 2 and 4 give
  // "", "/a" and "/a/b", and the last is returned. A path without a slash has no folder and gives
  // null.
  Folder* parent = nullptr;
  std::size_t slash = path.find('/');
  while (slash != std::string_view::npos) {
    auto [it, added] = r.folders.try_emplace(std::string(path.substr(0, slash)));
    if (added) {
      it->second.parent = parent;
      it->second.path = &it->first;
    }
    // Parent and path pointers lead into the map's own elements, so the map must keep their
    // addresses when it grows.
    parent = &it->second;
    slash = path.find('/', slash + 1);
  }
  return parent;
}

// Takes the record out of its folder and each folder above; an unknown digest changes nothing.
void FolderStatusIndex::erase(Relationship& r, const PathDigest& digest) {
  auto found = r.records.find(digest);
  if (found == r.records.end()) return;
  const std::size_t status = slot(found->second.status);
  for (Folder* folder = found->second.folder; folder != nullptr;) {
    // Read first, because the folder may be erased below.
    Folder* parent = folder->parent;
    --folder->counts[status];
    // A parent counts at least what its children count, so an emptied folder has no child left.
    if (--folder->total == 0) r.folders.erase(*folder->path);
    folder = parent;
  }
  r.records.erase(found);
}

void FolderStatusIndex::set(Relationship& r, const PathDigest& digest, std::string_view path,
                            FileSyncStatus status) {
  // The old entry goes first, so a record that turns from pending to synced moves between counts
  // and is not counted twice; emplace below would also leave an existing record as it was.
  erase(r, digest);
  Folder* deepest = folder_of(r, path);
  for (Folder* folder = deepest; folder != nullptr; folder = folder->parent) {
    ++folder->counts[slot(status)];
    ++folder->total;
  }
  r.records.emplace(digest, Record{deepest, status});
}

std::expected<std::optional<FileSyncStatus>, ApiError> FolderStatusIndex::worst_below(
    std::string_view relationship_id, std::string_view folder, const Loader& load) {
  const std::string id(relationship_id);
  std::unique_lock lock(mutex_);
  // Looks the entry up anew at each wake-up, since a failed or stale load erases it. A waiter may
  // then become the next loader.
  built_.wait(lock, [&] {
    auto it = by_relationship_.find(id);
    return it == by_relationship_.end() || !it->second.building;
  });
  if (!by_relationship_[id].ready) {
    // From here on, other callers wait and changes are queued, which makes it possible to release
    // the lock during the load.
    by_relationship_[id].building = true;
    lock.unlock();
    auto loaded = load();
    lock.lock();
    Relationship& r = by_relationship_[id];
    r.building = false;
    const bool stale = r.stale || !loaded;
    if (!stale) {
      for (const Entry& entry : *loaded) set(r, entry.digest, entry.path, entry.status);
      // Replayed in order of arrival. A change that the load had already seen does no harm: set()
      // replaces and erase() ignores what is missing.
      for (const Change& change : r.changes) {
        if (change.stored)
          set(r, change.digest, change.stored->first, change.stored->second);
        else
          erase(r, change.digest);
      }
      r.ready = true;
    }
    r.changes.clear();
    r.changes.shrink_to_fit();
    // Invalidates r, which is why the stale flag was copied to a local before.
    if (stale) by_relationship_.erase(id);
    built_.notify_all();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // Forgotten meanwhile: this answer stands on the records just read.
    if (stale) {
      Relationship fresh;
      for (const Entry& entry : *loaded) set(fresh, entry.digest, entry.path, entry.status);
      return worst_in(fresh, folder);
    }
  }
  return worst_in(by_relationship_[id], folder);
}

std::optional<FileSyncStatus> FolderStatusIndex::worst_in(const Relationship& r,
                                                          std::string_view folder) {
  auto found = r.folders.find(std::string(folder));
  if (found == r.folders.end()) return std::nullopt;
  // One pending pull among 500 synced records gives kPendingPull, as the first non-zero count in
  // the ranking wins.
  for (FileSyncStatus status : kWorstFirst)
    if (found->second.counts[slot(status)] > 0) return status;
  return std::nullopt;
}

void FolderStatusIndex::stored(std::string_view relationship_id, const PathDigest& digest,
                               std::string_view path, FileSyncStatus status) {
  std::lock_guard lock(mutex_);
  auto it = by_relationship_.find(std::string(relationship_id));
  if (it == by_relationship_.end()) return;  // built from the database when first asked
  Relationship& r = it->second;
  if (r.building)
    r.changes.push_back(Change{digest, std::pair{std::string(path), status}});
  else if (r.ready)
    set(r, digest, path, status);
}

void FolderStatusIndex::removed(std::string_view relationship_id, const PathDigest& digest) {
  std::lock_guard lock(mutex_);
  auto it = by_relationship_.find(std::string(relationship_id));
  if (it == by_relationship_.end()) return;
  Relationship& r = it->second;
  if (r.building)
    r.changes.push_back(Change{digest, std::nullopt});
  else if (r.ready)
    erase(r, digest);
}

void FolderStatusIndex::forget(std::string_view relationship_id) {
  std::lock_guard lock(mutex_);
  auto it = by_relationship_.find(std::string(relationship_id));
  if (it == by_relationship_.end()) return;
  // The loader still needs its entry, so it is only marked here; the loader drops it when it
  // returns.
  if (it->second.building)
    it->second.stale = true;
  else
    by_relationship_.erase(it);
}

}  // namespace zelkon::state

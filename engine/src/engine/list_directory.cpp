// list_directory with heal_dir_key and the repair of path links; path_exists; the root.
#include "engine/list_directory.h"

#include <algorithm>

#include "engine/btree.h"
#include "engine/digest.h"
#include "engine/directory_cache.h"
#include "engine/directory_index.h"
#include "engine/file_header.h"
#include "engine/log.h"
#include "engine/path_utils.h"
#include "engine/read_file.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {

namespace {

// Lists directories that can be reached in two ways: by the link stored under a path's own key,
// and by walking child hashes down from HEAD. While the tree lock is held, the link is compared
// with the walk's result. When they differ, the walk's content is served and stale links along the
// path are rewritten; otherwise the link is resolved as stored. The index is then decoded as a
// flat list or a B-tree after the lock is released. Root creation stores the empty root's entries
// before HEAD is pointed at them.
constexpr std::string_view kModule = "directory_ops";
constexpr std::uint8_t kDirType = static_cast<std::uint8_t>(EntryType::kDirectoryIndex);

// The first byte picks the decoder: 0 or 1 means a B-tree node, anything else a flat child list. A
// flat index must therefore not start with either byte. An empty value is neither, and callers
// handle it before decoding.
bool is_btree_value(ByteSpan value) { return !value.empty() && value[0] <= 1; }

// True for an empty value as well, because all_of holds on an empty range. With such a head there
// is no tree to compare against, so links are left as they are.
bool head_is_empty(const Bytes& head) {
  return std::all_of(head.begin(), head.end(), [](std::uint8_t b) { return b == 0; });
}

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing. The views point
// into `path`, which must outlive the result.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// The children held by an index value (flat or B-tree root).
Result<std::vector<ChildEntry>> children_of(const StorageEngine& engine, ByteSpan value,
                                            std::uint8_t version, std::size_t h) {
  if (value.empty()) return std::vector<ChildEntry>{};
  if (is_btree_value(value)) return btree_collect_entries(engine, value, h);
  return decode_child_entries(value, h, version);
}

// The index value under a content hash: from the directory cache, else from the log.
Result<std::optional<Bytes>> index_value(const StorageEngine& engine, ByteSpan hash,
                                         std::uint8_t* version) {
  *version = 0;
  // A cache hit carries no entry header, so the version stays 0; only the log route fills it in. A
  // hash found in neither place comes back as an empty optional, not as an error.
  if (auto cached = directory_cache_get(hash)) return std::optional<Bytes>(std::move(*cached));
  auto entry = engine.get_entry(hash);
  if (!entry) return fail(entry.error());
  if (!*entry) return std::optional<Bytes>{};
  *version = (*entry)->header.entry_version;
  return std::optional<Bytes>(std::move((*entry)->value));
}

struct WalkStep {
  std::string path;
  Bytes hash;
};

// Walks from HEAD along the components of `path`: the root first, then each directory reached.
// Stops early (without error) at a missing entry, an empty index or a missing child.
Result<std::vector<WalkStep>> walk_from_head(const StorageEngine& engine, std::string_view path,
                                             const Bytes& head) {
  const std::size_t h = hash_digest_length(engine.hash_algorithm());
  // The root step is there before the loop starts, so steps.back() is valid on the first pass and
  // the result has at least one step.
  std::vector<WalkStep> steps{{"/", head}};
  std::string so_far;
  for (std::string_view comp : components(path)) {
    std::uint8_t version = 0;
    auto value = index_value(engine, steps.back().hash, &version);
    if (!value) return fail(value.error());
    if (!*value || (*value)->empty()) break;
    auto children = children_of(engine, **value, version, h);
    if (!children) return fail(children.error());
    // The type is compared along with the name, so a file called like the component does not count
    // as a way down.
    auto it = std::find_if(children->begin(), children->end(), [&](const ChildEntry& c) {
      return c.entry_type == kChildDirectory && c.name == comp;
    });
    if (it == children->end()) break;
    so_far += "/";
    so_far += comp;
    steps.push_back({so_far, std::move(it->hash)});
  }
  return steps;
}

// Rewrites the stale links from the root down to `path`. Errors are logged and not returned, since
// the caller already holds the content it will serve. The first error ends the pass, and links
// rewritten before it stay rewritten.
void repair_links(StorageEngine& engine, std::string_view path) {
  // Re-pointing links races with tree changes otherwise: a store could read a link this repair
  // is about to move back to older content, and build on it.
  TreeLock tree = lock_tree(engine);
  auto report = [&](const EngineError& e) {
    log(LogLevel::kWarn, kModule,
        "Ancestor dir_key heal failed; continuing with served canonical content (path={}, "
        "error={})",
        path, e.display());
  };
  auto head = engine.head_hash();
  if (!head) return report(head.error());
  if (head->empty() || head_is_empty(*head)) return;
  auto steps = walk_from_head(engine, path, *head);
  if (!steps) return report(steps.error());
  const std::size_t h = hash_digest_length(engine.hash_algorithm());
  for (const auto& step : *steps) {
    auto key = dir_key(engine.hash_algorithm(), step.path);
    if (!key) return report(key.error());
    auto link = engine.get_entry(*key);
    if (!link) return report(link.error());
    // Only an existing link with the wrong target is rewritten. A missing key is not created, and
    // a value that is not exactly one hash long is not a link and must not be replaced by one.
    if (!*link || (*link)->value.size() != h || (*link)->value == step.hash) continue;
    if (auto w = engine.store_entry(kDirType, *key, step.hash, 0, 0); !w) return report(w.error());
    log(LogLevel::kInfo, kModule,
        "Auto-repaired stale dir_key during list_directory (path={}, stale_target={}, "
        "canonical_target={})",
        step.path, to_hex((*link)->value), to_hex(step.hash));
  }
}

std::string first_bytes_hex(const Bytes& value) {
  if (value.empty()) return "empty";
  return to_hex(ByteSpan(value).first(std::min<std::size_t>(16, value.size())));
}

}  // namespace

// Returns the entry HEAD leads to only when it differs from what the link names. An empty optional
// means the caller should go by the link. Nothing is written here; list_directory calls
// repair_links when it gets an entry back.
Result<std::optional<Entry>> heal_dir_key(StorageEngine& engine, std::string_view path,
                                          ByteSpan key) {
  auto link = engine.get_entry(key);
  if (!link) return fail(link.error());
  const std::size_t h = hash_digest_length(engine.hash_algorithm());
  // The path entry that ensure_root_directory writes for "/" has an empty value, so a new root
  // leaves here without a walk.
  if (!*link || (*link)->value.size() != h) return std::optional<Entry>{};
  auto head = engine.head_hash();
  if (!head) return fail(head.error());
  if (head->empty() || head_is_empty(*head)) return std::optional<Entry>{};
  auto steps = walk_from_head(engine, path, *head);
  if (!steps) return fail(steps.error());
  // The walk reached the directory only when it took one step per component.
  if (steps->size() != components(path).size() + 1) return std::optional<Entry>{};
  // For "/a/b" a full walk has three steps ("/", "/a", "/a/b"), so the last one is the directory
  // itself and not an ancestor.
  const Bytes& canonical = steps->back().hash;
  if (canonical == (*link)->value) return std::optional<Entry>{};
  auto entry = engine.get_entry(canonical);
  if (!entry) return fail(entry.error());
  // When the content HEAD names is absent from the log, the link's own target is used instead.
  if (!*entry) return std::optional<Entry>{};
  log(LogLevel::kWarn, kModule,
      "Directory path-key diverged from HEAD; serving canonical content and repairing the "
      "stale dir_key. (path={}, stale_target={}, canonical_target={})",
      path, to_hex((*link)->value), to_hex(canonical));
  return entry;
}

// A path without an entry is a not_found error, while an index that cannot be decoded is logged
// and listed as empty.
Result<std::vector<ChildEntry>> list_directory(StorageEngine& engine, std::string_view path) {
  const std::string p = normalize_path(path);
  const std::size_t h = hash_digest_length(engine.hash_algorithm());
  auto key = dir_key(engine.hash_algorithm(), p);
  if (!key) return fail(key.error());
  if (p == "/") {
    // Serves the debug line alone; the listing does not depend on the snapshot.
    if (auto snap = engine.snapshot()) {
      if (auto kv = snap->get(*key)) {
        log(LogLevel::kDebug, kModule, "list_directory: root KV entry (kv_offset={}, kv_type={})",
            kv->offset, kv->flags);
      }
    }
  }
  // Checked and repaired under the tree lock: a store committing between reading the link and
  // reading HEAD would otherwise look like a stale link.
  TreeLock tree = lock_tree(engine);
  auto canonical = heal_dir_key(engine, p, *key);
  if (!canonical) return fail(canonical.error());
  Result<std::optional<Entry>> entry = std::optional<Entry>{};
  if (*canonical) {
    // The canonical entry is already in hand, so a failed repair does not change what is listed.
    repair_links(engine, p);
    entry = std::move(*canonical);
  } else {
    entry = resolve_child_entry(engine, *key);
  }
  // The index value has been fetched, so decoding need not hold up tree changes. The ownership
  // test covers a TreeLock that holds nothing.
  if (tree.owns_lock()) tree.unlock();
  if (!entry) {
    log(LogLevel::kWarn, kModule, "Error reading directory '{}': {}", p, entry.error().display());
    return fail(entry.error());
  }
  if (!*entry) return fail(EngineError::not_found(p));
  const Bytes& value = (*entry)->value;
  if (p == "/") {
    log(LogLevel::kDebug, kModule,
        "list_directory: root entry (value_len={}, is_btree={}, first_bytes={})", value.size(),
        is_btree_value(value), first_bytes_hex(value));
  }
  if (value.empty()) return std::vector<ChildEntry>{};
  if (is_btree_value(value)) {
    auto entries = btree_collect_entries(engine, value, h);
    if (!entries) {
      log(LogLevel::kWarn, kModule,
          "Corrupt B-tree directory index at '{}': {}. Returning empty listing.", p,
          entries.error().display());
      return std::vector<ChildEntry>{};
    }
    return entries;
  }
  auto records = decode_child_entries(value, h, (*entry)->header.entry_version);
  if (!records) {
    log(LogLevel::kWarn, kModule, "Corrupt directory index at '{}': {}. Returning empty listing.",
        p, records.error().display());
    return std::vector<ChildEntry>{};
  }
  return records;
}

// Asks the file key first and then the directory key, without walking from HEAD or reading a
// parent's index.
Result<bool> path_exists(const StorageEngine& engine, std::string_view path) {
  const std::string p = normalize_path(path);
  auto fk = file_key(engine.hash_algorithm(), p);
  if (!fk) return fail(fk.error());
  if (engine.has_entry(*fk)) return true;
  auto dk = dir_key(engine.hash_algorithm(), p);
  if (!dk) return fail(dk.error());
  return engine.has_entry(*dk);
}

Result<void> ensure_root_directory(StorageEngine& engine) {
  auto key = dir_key(engine.hash_algorithm(), "/");
  if (!key) return fail(key.error());
  if (!engine.has_entry(*key)) {
    TreeLock tree = lock_tree(engine);
    if (auto w = engine.store_entry(kDirType, *key, {}, 0, 0); !w) return fail(w.error());
    // The root's content entry is stored under the hash of empty content and HEAD is set last, so
    // HEAD does not name content whose store failed.
    auto content = dir_content_hash(engine.hash_algorithm(), {});
    if (!content) return fail(content.error());
    if (auto w = engine.store_entry(kDirType, *content, {}, 0, 0); !w) return fail(w.error());
    return engine.set_head_hash(*content);
  }
  // With the root present nothing is created. An unreadable or empty root is only warned about,
  // and the call still succeeds.
  auto listed = list_directory(engine, "/");
  if (!listed) {
    log(LogLevel::kWarn, kModule,
        "Root directory exists but is unreadable ({}). Its files cannot be listed until the "
        "database file is restored from a backup or replaced by a new one.",
        listed.error().display());
  } else if (listed->empty()) {
    log(LogLevel::kWarn, kModule,
        "Root directory exists but appears empty. If files are missing, restore the database "
        "file from a backup.");
  }
  return {};
}

}  // namespace zelkon::engine

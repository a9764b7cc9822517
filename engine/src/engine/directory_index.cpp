// update_ancestors and remove_from_parent_index: rewriting directory indexes up to HEAD.
#include "engine/directory_index.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "engine/btree.h"
#include "engine/directory_cache.h"
#include "engine/file_header.h"
#include "engine/path_utils.h"
#include "engine/read_file.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {

namespace {

// Carries a change in one or more children up through the directory indexes and commits the
// result. For each directory the walk finds the current index through the path link, builds the
// new value, and queues it in a batch; the new hash then goes into the child entry for the
// directory above. The hash of the root's index becomes HEAD. The walks hold the tree lock from
// the first read to the commit, and an error on the way returns before the batch is handed to the
// engine, so HEAD stays where it was.
constexpr std::uint8_t kDirType = static_cast<std::uint8_t>(EntryType::kDirectoryIndex);

// An empty value is not a B-tree, so callers treat an emptied directory as a flat one.
bool is_btree_value(ByteSpan value) { return !value.empty() && value[0] <= 1; }

std::string last_component(std::string_view path) {
  return split_parent_name(path).value_or(std::string());
}

// For a directory, total_size is the byte length of its index value, not the size of the files
// below it.
ChildEntry directory_child(std::string_view dir_path, Bytes content_hash, std::size_t index_len) {
  const std::uint64_t now = now_millis();
  ChildEntry e;
  e.entry_type = kChildDirectory;
  e.hash = std::move(content_hash);
  e.total_size = index_len;
  e.created_at = e.updated_at = e.indexed_at = now;
  e.name = last_component(dir_path);
  return e;
}

// The parent's new index value and content hash after putting `entry` into it.
struct NewIndex {
  Bytes hash;
  Bytes value;
  bool flat = true;  // flat and empty indexes get a content entry of their own
};

// The tree of `root_bytes` (an empty leaf for a new tree) with `entries` put into it; its
// changed nodes go to `batch`, so that they reach the log with the commit that names them.
Result<NewIndex> tree_with(const StorageEngine& engine, ByteSpan root_bytes,
                           std::vector<ChildEntry> entries, std::size_t h, std::uint16_t algorithm,
                           TypedEntryList& batch, const ReplacingChild& replacing = {}) {
  auto root =
      btree_insert_many(engine, root_bytes, std::move(entries), h, algorithm, batch, replacing);
  if (!root) return fail(root.error());
  NewIndex out;
  out.hash = std::move(root->hash);
  out.value = std::move(root->bytes);
  // The tree code has already put the changed nodes in the batch, so add_level must not push the
  // root again.
  out.flat = false;
  return out;
}

// A missing or empty directory gets a one-record flat index, a B-tree takes the entry through
// tree_with, and a flat index is decoded, changed and encoded again. The flat results meet at the
// end to be hashed; the tree results come back with their hash.
Result<NewIndex> index_with(StorageEngine& engine, const std::optional<Entry>& current,
                            const ChildEntry& entry, std::size_t h, std::uint16_t algorithm,
                            TypedEntryList& batch) {
  NewIndex out;
  if (!current) {
    // Counts new directories. One that exists with an empty value takes the next branch and is not
    // counted again.
    EngineCounters::add(engine.counters()->directories, 1);
    auto value = encode_child_entries({entry}, h);
    if (!value) return fail(value.error());
    out.value = std::move(*value);
  } else if (current->value.empty()) {
    auto value = encode_child_entries({entry}, h);
    if (!value) return fail(value.error());
    out.value = std::move(*value);
  } else if (is_btree_value(current->value)) {
    return tree_with(engine, current->value, {entry}, h, algorithm, batch);
  } else {
    auto records = decode_child_entries(current->value, h, current->header.entry_version);
    if (!records) return fail(records.error());
    bool replaced = false;
    for (auto& r : *records) {
      // Replacing in place keeps the record count unchanged, so updating a child of a full flat
      // index does not turn it into a B-tree.
      if (r.name == entry.name) {
        r = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) records->push_back(entry);
    // 255 records stay flat; the 256th moves all of them into a tree grown from an empty leaf.
    if (records->size() > kFlatIndexLimit) {
      auto empty_root = BTreeNode::leaf({}).encode();
      if (!empty_root) return fail(empty_root.error());
      return tree_with(engine, *empty_root, std::move(*records), h, algorithm, batch);
    }
    auto value = encode_child_entries(*records, h);
    if (!value) return fail(value.error());
    out.value = std::move(*value);
  }
  auto hash = dir_content_hash(algorithm, out.value);
  if (!hash) return fail(hash.error());
  out.hash = std::move(*hash);
  return out;
}

// The parent's new index value after putting every entry of `entries` into it (a later entry
// of a name replaces an earlier one). B-tree nodes go to `batch`; `replacing`, when given, is
// told of every child a new one replaces.
Result<NewIndex> index_with_many(StorageEngine& engine, const std::optional<Entry>& current,
                                 std::vector<ChildEntry> entries, std::size_t h,
                                 std::uint16_t algorithm, TypedEntryList& batch,
                                 const ReplacingChild& replacing) {
  // The shortcut has no way to report a replaced child, so it is taken only without a callback.
  if (entries.size() == 1 && !replacing) {
    return index_with(engine, current, entries.front(), h, algorithm, batch);
  }
  NewIndex out;
  if (current && is_btree_value(current->value)) {
    return tree_with(engine, current->value, std::move(entries), h, algorithm, batch, replacing);
  }
  std::vector<ChildEntry> records;
  if (!current) {
    EngineCounters::add(engine.counters()->directories, 1);
  } else if (!current->value.empty()) {
    auto decoded = decode_child_entries(current->value, h, current->header.entry_version);
    if (!decoded) return fail(decoded.error());
    records = std::move(*decoded);
  }
  // Maps a name to its position in records. Names added below are entered too, which is how a
  // repeated new name finds its first record.
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < records.size(); ++i) at.emplace(records[i].name, i);
  // The children the directory held that a new one replaced already: a name given twice
  // replaces the held child once, with its last entry, as a B-tree does.
  std::vector<bool> replaced(records.size(), false);
  std::vector<std::size_t> last(records.size(), 0);
  // At this point the map holds just the directory's existing children, so the position fits last.
  // With children a and b and entries b, c, b, last[1] ends as 2.
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (auto it = at.find(entries[k].name); it != at.end()) last[it->second] = k;
  }
  for (std::size_t k = 0; k < entries.size(); ++k) {
    auto& e = entries[k];
    if (auto it = at.find(e.name); it != at.end()) {
      // Records appended by this loop lie past the end of replaced and last, so the bounds test
      // has to come before either is indexed.
      if (replacing && it->second < replaced.size() && !replaced[it->second] &&
          last[it->second] == k) {
        replacing(records[it->second], e);
        replaced[it->second] = true;
      }
      records[it->second] = std::move(e);
    } else {
      // The position is taken before the push, and the name is copied into the map before the
      // entry is moved away.
      at.emplace(e.name, records.size());
      records.push_back(std::move(e));
    }
  }
  // Tested after duplicates have merged, so 300 entries naming 200 children still make a flat
  // index.
  if (records.size() > kFlatIndexLimit) {
    auto empty_root = BTreeNode::leaf({}).encode();
    if (!empty_root) return fail(empty_root.error());
    return tree_with(engine, *empty_root, std::move(records), h, algorithm, batch);
  }
  auto value = encode_child_entries(records, h);
  if (!value) return fail(value.error());
  out.value = std::move(*value);
  auto hash = dir_content_hash(algorithm, out.value);
  if (!hash) return fail(hash.error());
  out.hash = std::move(*hash);
  return out;
}

// Appends the content entry (flat indexes) and the path link of one directory to `batch`.
void add_level(TypedEntryList& batch, ByteSpan link_key, const NewIndex& index) {
  // A flat index is stored under its content hash, and the link below maps the directory's path
  // key to that hash. Readers go from link to content, so both belong in one batch.
  if (index.flat) batch.push(kDirType, index.hash, index.value);
  // The key depends on the content alone, so a value cached here still matches its key if the
  // commit later fails.
  directory_cache_put(index.hash, index.value);
  batch.push(kDirType, Bytes(link_key.begin(), link_key.end()), index.hash);
}

}  // namespace

// The lock lasts as long as the returned object: keep it in a named variable, since a discarded
// result unlocks at once.
TreeLock lock_tree(const StorageEngine& engine) { return TreeLock(engine.tree_mutex()); }

// Climbs one directory per turn. For /a/b/c.txt it rewrites /a/b with the file's entry, /a with
// the new entry of b, and / with that of a, then commits.
Result<void> update_ancestors(StorageEngine& engine, std::string_view path, ChildEntry child,
                              TypedEntryList batch) {
  TreeLock tree = lock_tree(engine);
  const std::uint16_t algorithm = engine.hash_algorithm();
  const std::size_t h = hash_digest_length(algorithm);
  std::size_t depth = 0;
  std::string current(path);
  ChildEntry entry = std::move(child);
  for (;;) {
    std::optional<std::string> parent = parent_path(current);
    // The walk ends here for the root itself and for a top-level system path, which the root's
    // index does not list. What has gathered in the batch is stored without moving HEAD.
    if (!parent || (*parent == "/" && is_system_path(current))) {
      if (batch.empty()) return {};
      auto written = engine.store_entries_batch(std::move(batch));
      if (!written) return fail(written.error());
      return {};
    }
    auto link_key = dir_key(algorithm, *parent);
    if (!link_key) return fail(link_key.error());
    auto resolved = resolve_child_entry(engine, *link_key);
    if (!resolved) return fail(resolved.error());
    auto index = index_with(engine, *resolved, entry, h, algorithm, batch);
    if (!index) return fail(index.error());
    add_level(batch, *link_key, *index);
    if (*parent == "/") {
      auto committed = engine.commit_batch(std::move(batch), index->hash);
      if (!committed) return fail(committed.error());
      return {};
    }
    // The directory just rewritten becomes the child for the next turn. Its hash can be moved out
    // because add_level has already copied it into the batch.
    entry = directory_child(*parent, std::move(index->hash), index->value.size());
    current = std::move(*parent);
    // Counts rewritten directories below the root: 999 pass and the 1000th fails, with nothing of
    // this batch committed.
    if (++depth >= kMaxDirectoryDepth) {
      return fail(EngineError::invalid_input(
          fmt::format("Directory depth exceeds maximum of {} levels", kMaxDirectoryDepth)));
    }
  }
}

Result<void> remove_from_parent_index(StorageEngine& engine, std::string_view path,
                                      TypedEntryList batch) {
  TreeLock tree = lock_tree(engine);
  std::optional<std::string> parent = parent_path(path);
  if (!parent) return {};
  const std::uint16_t algorithm = engine.hash_algorithm();
  const std::size_t h = hash_digest_length(algorithm);
  auto link_key = dir_key(algorithm, *parent);
  if (!link_key) return fail(link_key.error());
  const std::string name = last_component(path);
  auto resolved = resolve_child_entry(engine, *link_key);
  if (!resolved) return fail(resolved.error());
  // Starts as an empty flat index and stays so when a B-tree loses its last child, as
  // btree_remove_into then gives back no root.
  NewIndex index;
  if (*resolved && is_btree_value((*resolved)->value)) {
    auto new_root = btree_remove_into(engine, (*resolved)->value, name, h, algorithm, batch);
    if (!new_root) return fail(new_root.error());
    if (*new_root) {
      index.hash = std::move((*new_root)->hash);
      index.value = std::move((*new_root)->bytes);
      index.flat = false;
    }
  } else if (*resolved) {
    auto records = decode_child_entries((*resolved)->value, h, (*resolved)->header.entry_version);
    if (!records) return fail(records.error());
    // A name that is not there is no error: the records stay as they are and the walk goes on.
    std::erase_if(*records, [&](const ChildEntry& r) { return r.name == name; });
    auto value = encode_child_entries(*records, h);
    if (!value) return fail(value.error());
    index.value = std::move(*value);
  }
  // A B-tree root arrives with its hash; a flat or empty value still needs one.
  if (index.flat) {
    auto hash = dir_content_hash(algorithm, index.value);
    if (!hash) return fail(hash.error());
    index.hash = std::move(*hash);
  }
  add_level(batch, *link_key, index);
  if (*parent == "/") {
    auto committed = engine.commit_batch(std::move(batch), index.hash);
    if (!committed) return fail(committed.error());
    return {};
  }
  // The levels above go into the same batch: the whole removal is one commit.
  std::vector<std::pair<std::string, ChildEntry>> changed;
  changed.emplace_back(*parent, directory_child(*parent, index.hash, index.value.size()));
  // This takes the tree lock again on the same thread, which works because the mutex is recursive.
  // Holding it throughout keeps other walks from changing the parent between the two steps.
  return update_ancestors_many(engine, std::move(changed), std::move(batch));
}

}  // namespace zelkon::engine

namespace zelkon::engine {

// Works from a map of directories to the new children they await. With /a/x and /a/y/z changed,
// /a/y is rewritten first and adds y to the list of /a, which is then rewritten once with both x
// and y, followed by the root.
Result<void> update_ancestors_many(StorageEngine& engine,
                                   std::vector<std::pair<std::string, ChildEntry>> children,
                                   TypedEntryList batch, const ChildChanges& changes) {
  TreeLock tree = lock_tree(engine);
  const std::uint16_t algorithm = engine.hash_algorithm();
  const std::size_t h = hash_digest_length(algorithm);
  // Directories waiting for their new children, deepest first, so that every directory is
  // rewritten once, after all of its changed subdirectories.
  auto depth = [](const std::string& dir) {
    // The root is singled out because its one slash would give it the same depth as /a.
    return dir == "/" ? 0 : std::count(dir.begin(), dir.end(), '/');
  };
  auto deeper = [depth](const std::string& a, const std::string& b) {
    const auto da = depth(a);
    const auto db = depth(b);
    // The tie-break by path matters: comparing depth alone would make /a and /b the same key and
    // merge their children.
    return da != db ? da > db : a < b;
  };
  std::map<std::string, std::vector<ChildEntry>, decltype(deeper)> pending(deeper);
  for (auto& [path, child] : children) {
    std::optional<std::string> parent = parent_path(path);
    if (!parent || (*parent == "/" && is_system_path(path))) continue;
    pending[*parent].push_back(std::move(child));
  }
  std::optional<Bytes> head;
  while (!pending.empty()) {
    // Extracting the node keeps the key and its children alive outside the map, so dir stays valid
    // while parents are added to pending.
    auto node = pending.extract(pending.begin());
    const std::string& dir = node.key();
    if (depth(dir) > static_cast<std::ptrdiff_t>(kMaxDirectoryDepth)) {
      return fail(EngineError::invalid_input(
          fmt::format("Directory depth exceeds maximum of {} levels", kMaxDirectoryDepth)));
    }
    auto link_key = dir_key(algorithm, dir);
    if (!link_key) return fail(link_key.error());
    auto resolved = resolve_child_entry(engine, *link_key);
    if (!resolved) return fail(resolved.error());
    ReplacingChild replacing;
    // Left empty without a caller's callback, so that index_with_many can take its single-entry
    // shortcut.
    if (changes.replacing) {
      replacing = [&changes, &dir](const ChildEntry& old, ChildEntry& incoming) {
        changes.replacing(dir, old, incoming);
      };
    }
    auto index = index_with_many(engine, *resolved, std::move(node.mapped()), h, algorithm, batch,
                                 replacing);
    if (!index) return fail(index.error());
    add_level(batch, *link_key, *index);
    // The root has depth 0 and sorts last, so pending is empty by now and the loop ends.
    if (dir == "/") {
      head = std::move(index->hash);
      continue;
    }
    std::optional<std::string> parent = parent_path(dir);
    // A top-level system directory is reachable through its own path link and is not entered in
    // the root's index.
    if (!parent || (*parent == "/" && is_system_path(dir))) continue;
    // The parent is one level shallower, so it sorts after the directories still waiting at this
    // depth and collects their entries before its turn.
    pending[*parent].push_back(directory_child(dir, std::move(index->hash), index->value.size()));
  }
  if (changes.before_commit) {
    // An error from the hook leaves before the commit, so none of the batch is written.
    if (auto added = changes.before_commit(batch); !added) return added;
  }
  // Checked after the hook, which may have put entries into a batch that was empty until then.
  if (batch.empty()) return {};
  if (!head) {
    // Only system directories changed: HEAD stays, but the batch is committed all the same.
    auto current = engine.head_hash();
    if (!current) return fail(current.error());
    head = std::move(*current);
  }
  auto committed = engine.commit_batch(std::move(batch), *head);
  if (!committed) return fail(committed.error());
  return {};
}

}  // namespace zelkon::engine

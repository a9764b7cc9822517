// Directory index maintenance: the walks that carry a change up to the root and move HEAD.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/append_writer.h"

#include "engine/engine_error.h"
#include "engine/entry_records.h"
#include "engine/tree_mutex.h"

namespace zelkon::engine {

class StorageEngine;

// A flat index holds at most this many records; one more turns the directory into a B-tree.
inline constexpr std::size_t kFlatIndexLimit = 255;
// A walk rewrites fewer than this many directories below the root.
inline constexpr std::size_t kMaxDirectoryDepth = 1000;

// Every tree change (store, delete, the repair of path links) holds this lock from reading an
// ancestor's index to committing its replacement: two walks through a common ancestor would
// otherwise each rebuild it from the same old index, and the later commit would drop the
// other's change. It is recursive so that an operation built on another (a conflict resolution
// that stores a file) may take it again on the same thread. Each open database has its own, so
// changes to two databases never wait for each other. Take it before any engine lock. A growth
// of the index block asked for under it runs once it is let go.
using TreeLock = std::unique_lock<TreeMutex>;
TreeLock lock_tree(const StorageEngine& engine);

// Puts `child` into the index of the parent of `path` and rewrites every ancestor up to the
// root, committing the new HEAD (or up to a top-level system directory, leaving HEAD alone).
// `batch` (entries the change needs, such as the file's chunks and records) goes to the log in
// the same write as the changed B-tree nodes and directories, and one sync makes all durable.
Result<void> update_ancestors(StorageEngine& engine, std::string_view path, ChildEntry child,
                              TypedEntryList batch = {});
// What a caller of update_ancestors_many learns on the way, both optional.
struct ChildChanges {
  // Told of each child that replaces one of the same name in the directory `dir` before the
  // new one is written; it may change the new one.
  std::function<void(std::string_view dir, const ChildEntry& old, ChildEntry& incoming)> replacing;
  // Called once every rewritten directory is in the batch, before the commit: it may push
  // entries of its own (a store's records, made from what `replacing` told it).
  std::function<Result<void>(TypedEntryList& batch)> before_commit;
};

// update_ancestors for many changes at once: `batch` (entries the changes need, such as file
// records) goes to the log together with every rewritten directory, each directory rewritten
// once, and the whole is committed with the new HEAD in one header write. `children` pairs
// each changed path with its new entry in the parent's index.
Result<void> update_ancestors_many(StorageEngine& engine,
                                   std::vector<std::pair<std::string, ChildEntry>> children,
                                   TypedEntryList batch, const ChildChanges& changes = {});
// Takes the last component of `path` out of its parent's index and carries the change up,
// committing the changed indexes with the new HEAD and the entries already in `batch` (a
// delete's deletion record) as one commit.
Result<void> remove_from_parent_index(StorageEngine& engine, std::string_view path,
                                      TypedEntryList batch = {});

}  // namespace zelkon::engine

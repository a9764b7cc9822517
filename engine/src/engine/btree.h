// The directory B-tree: content-addressed nodes that hold a large directory's children.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/append_writer.h"
#include "engine/binary_utils.h"
#include "engine/engine_error.h"
#include "engine/entry_records.h"

namespace zelkon::engine {

class StorageEngine;

// A leaf splits when an insertion brings it to this many records; the bulk build fills leaves
// up to it.
inline constexpr std::size_t kBTreeLeafCapacity = 8;
// An internal node splits when an insertion brings it to this many keys; the bulk build gives
// internal nodes up to one more child than this.
inline constexpr std::size_t kBTreeInternalKeyCapacity = 63;
// Every change of a child rewrites the whole path from its leaf to the root, and a batch of
// names spread over a large directory rewrites about one leaf per name: the bytes a batch
// writes are those leaves plus nearly every internal node. Small leaves (about 1 KB) keep the
// first part down; separators cut to the shortest prefix that still parts two leaves keep
// internal nodes at about 40 bytes per child, so that the second part stays below the first.
// Trees here are a few levels deep (a split of a full root is needed to add a level); a
// deeper walk means a crafted or damaged file, possibly with a cycle, and is refused.
inline constexpr std::size_t kBTreeMaxDepth = 64;

struct BTreeNode {
  enum class Kind : std::uint8_t { kLeaf = 0, kInternal = 1 };

  Kind kind = Kind::kLeaf;
  std::vector<ChildEntry> records;  // leaf: sorted by name
  std::vector<std::string> keys;    // internal: separators, sorted
  std::vector<Bytes> children;      // internal: one more than keys

  static BTreeNode leaf(std::vector<ChildEntry> records);
  static BTreeNode internal(std::vector<std::string> keys, std::vector<Bytes> children);
  bool is_leaf() const { return kind == Kind::kLeaf; }

  Result<Bytes> encode() const;
  static Result<BTreeNode> decode(ByteSpan data, std::size_t digest_length, std::uint8_t version);
};

// The shortest separator between two neighbouring names, `left` < `right`: the shortest prefix
// of `right` greater than `left`, ended on a whole UTF-8 character. Child i of an internal node
// holds the names >= key i-1 and < key i, so any such key parts the two nodes as `right` does.
std::string btree_separator(std::string_view left, std::string_view right);

// BLAKE3 of "btree:" followed by the encoded node.
Result<Bytes> btree_node_hash(const BTreeNode& node, std::size_t digest_length,
                              std::uint16_t algorithm);
// Hash of already encoded node bytes.
Result<Bytes> btree_node_bytes_hash(ByteSpan encoded, std::uint16_t algorithm);

// Writes the node at once as a directory index entry under its hash; returns the hash.
Result<Bytes> store_btree_node(StorageEngine& engine, const BTreeNode& node,
                               std::size_t digest_length, std::uint16_t algorithm);

struct BTreeRoot {
  Bytes hash;
  Bytes bytes;
};

// Inserts `entry`, replacing a child of the same name; the changed nodes go to the log in one
// batch. Nothing is written when it fails.
Result<BTreeRoot> btree_insert(StorageEngine& engine, ByteSpan root_bytes, const ChildEntry& entry,
                               std::size_t digest_length, std::uint16_t algorithm);
// Told of a child that replaces one of the same name before the new one is written: it may
// change the new one (a store keeps the file's creation time).
using ReplacingChild = std::function<void(const ChildEntry& old, ChildEntry& incoming)>;

// Inserts every entry (a later entry of a name replaces an earlier one, as does a child of the
// same name) in one pass over the tree: each changed node is encoded once and pushed to
// `batch`, which the caller writes. `replacing`, when given, is told of every child a new one
// replaces. Nothing is pushed when it fails.
Result<BTreeRoot> btree_insert_many(const StorageEngine& engine, ByteSpan root_bytes,
                                    std::vector<ChildEntry> entries, std::size_t digest_length,
                                    std::uint16_t algorithm, TypedEntryList& batch,
                                    const ReplacingChild& replacing = {});
// Removes `name`, writing the changed nodes in one batch; none when the tree has become empty.
Result<std::optional<Bytes>> btree_remove(StorageEngine& engine, ByteSpan root_hash,
                                          const std::string& name, std::size_t digest_length,
                                          std::uint16_t algorithm);
// The same from the root's bytes, with each changed node encoded once and pushed to `batch`,
// which the caller writes (a delete commits them with its deletion record and the directories
// above). Returns the new root; none when the tree has become empty. Nothing is pushed when it
// fails.
Result<std::optional<BTreeRoot>> btree_remove_into(const StorageEngine& engine, ByteSpan root_bytes,
                                                   const std::string& name,
                                                   std::size_t digest_length,
                                                   std::uint16_t algorithm, TypedEntryList& batch);
// Builds a tree from a flat index's records; returns the root hash.
Result<Bytes> btree_from_flat(StorageEngine& engine, std::vector<ChildEntry> records,
                              std::size_t digest_length, std::uint16_t algorithm);
// Every child of the tree, in name order.
Result<std::vector<ChildEntry>> btree_collect_entries(const StorageEngine& engine,
                                                      ByteSpan root_bytes,
                                                      std::size_t digest_length);

}  // namespace zelkon::engine

// Many insertions into a directory B-tree at once: every changed node is written once.
#include <algorithm>

#include "engine/btree.h"
#include "engine/digest.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {

namespace {

constexpr std::uint8_t kDirectoryIndexType = static_cast<std::uint8_t>(EntryType::kDirectoryIndex);

// One node of a level after the insertions: a node that grew past its capacity becomes
// several. `low` is the separator in front of it (unused for the first piece of a node).
struct Piece {
  std::string low;
  Bytes hash;
};

// Items [first, last) moved out into a vector of their own: a node's pieces take their records,
// keys and children from the merged level without copying them.
template <typename T>
std::vector<T> moved_out(std::vector<T>& items, std::size_t first, std::size_t last) {
  return std::vector<T>(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(first)),
                        std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(last)));
}

class ManyInserter {
 public:
  ManyInserter(const StorageEngine& engine, std::size_t h, std::uint16_t algorithm,
               TypedEntryList& batch, const ReplacingChild& replacing)
      : engine_(engine), h_(h), algorithm_(algorithm), batch_(batch), replacing_(replacing) {}

  // `entries` are sorted by name and unique; they are moved into the nodes.
  Result<std::vector<Piece>> insert(BTreeNode node, std::span<ChildEntry> entries,
                                    std::size_t depth) {
    if (depth >= kBTreeMaxDepth) {
      return fail(EngineError::corrupt_entry(
          0, fmt::format("B-tree deeper than {} levels", kBTreeMaxDepth)));
    }
    return node.is_leaf() ? insert_leaf(std::move(node), entries)
                          : insert_internal(std::move(node), entries, depth);
  }

  // The pieces of the root level joined under new internal nodes until one root remains.
  Result<BTreeRoot> root_of(std::vector<Piece> pieces) {
    while (pieces.size() > 1) {
      std::vector<std::string> keys;
      std::vector<Bytes> children;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) keys.push_back(std::move(pieces[i].low));
        children.push_back(std::move(pieces[i].hash));
      }
      auto next = split_internal(std::move(keys), std::move(children));
      if (!next) return fail(next.error());
      pieces = std::move(*next);
    }
    // Every node is pushed after its children, so the root is the last node pushed; its bytes
    // are copied from there rather than kept beside every node's.
    if (batch_.empty() || batch_.entries.back().key != pieces.front().hash) {
      return fail(EngineError::corrupt_entry(0, "B-tree root was not the last node written"));
    }
    return BTreeRoot{std::move(pieces.front().hash), batch_.entries.back().value};
  }

 private:
  Result<Piece> add(const BTreeNode& node, std::string low) {
    auto bytes = node.encode();
    if (!bytes) return fail(bytes.error());
    auto hash = btree_node_bytes_hash(*bytes, algorithm_);
    if (!hash) return fail(hash.error());
    batch_.push(kDirectoryIndexType, *hash, std::move(*bytes));
    return Piece{std::move(low), std::move(*hash)};
  }

  // A leaf that did not grow, or stays below capacity, stays one node (the bulk build fills
  // leaves to capacity); else it splits into leaves of at most capacity - 1 records, as even as
  // possible, as the one-at-a-time insertion splits a leaf when it reaches capacity.
  Result<std::vector<Piece>> insert_leaf(BTreeNode node, std::span<ChildEntry> entries) {
    const std::size_t before = node.records.size();
    std::vector<ChildEntry> merged;
    merged.reserve(node.records.size() + entries.size());
    auto a = node.records.begin();
    auto b = entries.begin();
    while (a != node.records.end() || b != entries.end()) {
      if (b == entries.end() || (a != node.records.end() && a->name < b->name)) {
        merged.push_back(std::move(*a++));
      } else {
        merged.push_back(std::move(*b++));
        if (a != node.records.end() && a->name == merged.back().name) {
          if (replacing_) replacing_(*a, merged.back());
          ++a;
        }
      }
    }
    const std::size_t limit = kBTreeLeafCapacity - 1;
    const std::size_t count =
        merged.size() <= std::max(limit, before) ? 1 : (merged.size() + limit - 1) / limit;
    // The separators first: each reads the last record of the piece before it, and the
    // records are then moved into their nodes (a copy of each was three allocations).
    std::vector<std::string> lows(count);
    for (std::size_t i = 1; i < count; ++i) {
      const std::size_t from = merged.size() * i / count;
      lows[i] = btree_separator(merged[from - 1].name, merged[from].name);
    }
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t from = merged.size() * i / count;
      const std::size_t to = merged.size() * (i + 1) / count;
      auto piece = add(BTreeNode::leaf(moved_out(merged, from, to)), std::move(lows[i]));
      if (!piece) return fail(piece.error());
      pieces.push_back(std::move(*piece));
    }
    return pieces;
  }

  Result<std::vector<Piece>> insert_internal(BTreeNode node, std::span<ChildEntry> entries,
                                             std::size_t depth) {
    if (node.children.size() != node.keys.size() + 1) {
      return fail(EngineError::corrupt_entry(0, "B-tree internal node has wrong child count"));
    }
    const std::size_t before = node.keys.size();
    std::vector<std::string> keys;
    std::vector<Bytes> children;
    std::size_t next = 0;
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      if (i > 0) keys.push_back(std::move(node.keys[i - 1]));
      // Child i holds the names below key i (the last child holds the rest).
      std::size_t end = next;
      while (end < entries.size() && (i == node.keys.size() || entries[end].name < node.keys[i])) {
        ++end;
      }
      if (end == next) {
        children.push_back(std::move(node.children[i]));
        continue;
      }
      auto child = read_child(node.children[i]);
      if (!child) return fail(child.error());
      auto pieces = insert(std::move(*child), entries.subspan(next, end - next), depth + 1);
      if (!pieces) return fail(pieces.error());
      for (std::size_t p = 0; p < pieces->size(); ++p) {
        if (p > 0) keys.push_back(std::move((*pieces)[p].low));
        children.push_back(std::move((*pieces)[p].hash));
      }
      next = end;
    }
    return split_internal(std::move(keys), std::move(children), before);
  }

  // As for leaves: a node that did not grow, or stays below capacity, stays whole; else it
  // splits into nodes of at most capacity - 1 keys, the key between two of them moving up.
  Result<std::vector<Piece>> split_internal(std::vector<std::string> keys,
                                            std::vector<Bytes> children, std::size_t before = 0) {
    const std::size_t per = kBTreeInternalKeyCapacity;  // children per piece: capacity - 1 keys
    const std::size_t count =
        keys.size() <= std::max(per - 1, before) ? 1 : (children.size() + per - 1) / per;
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t from = children.size() * i / count;
      const std::size_t to = children.size() * (i + 1) / count;
      // Key from - 1 parts this piece from the one before and belongs to neither: it moves up.
      std::string low = i > 0 ? std::move(keys[from - 1]) : std::string();
      auto piece =
          add(BTreeNode::internal(moved_out(keys, from, to - 1), moved_out(children, from, to)),
              std::move(low));
      if (!piece) return fail(piece.error());
      pieces.push_back(std::move(*piece));
    }
    return pieces;
  }

  Result<BTreeNode> read_child(ByteSpan hash) {
    auto entry = engine_.get_entry(hash);
    if (!entry) return fail(entry.error());
    if (!*entry) {
      return fail(EngineError::not_found(fmt::format("B-tree child not found: {}", to_hex(hash))));
    }
    return BTreeNode::decode((*entry)->value, h_, (*entry)->header.entry_version);
  }

  const StorageEngine& engine_;
  std::size_t h_;
  std::uint16_t algorithm_;
  TypedEntryList& batch_;
  const ReplacingChild& replacing_;
};

}  // namespace

Result<BTreeRoot> btree_insert_many(const StorageEngine& engine, ByteSpan root_bytes,
                                    std::vector<ChildEntry> entries, std::size_t digest_length,
                                    std::uint16_t algorithm, TypedEntryList& batch,
                                    const ReplacingChild& replacing) {
  auto root = BTreeNode::decode(root_bytes, digest_length, 0);
  if (!root) return fail(root.error());
  // Sorted by name; of several entries of one name the last given wins.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ChildEntry& a, const ChildEntry& b) { return a.name < b.name; });
  std::vector<ChildEntry> unique;
  unique.reserve(entries.size());
  for (auto& e : entries) {
    if (!unique.empty() && unique.back().name == e.name) {
      unique.back() = std::move(e);
    } else {
      unique.push_back(std::move(e));
    }
  }
  TypedEntryList nodes;
  ManyInserter inserter(engine, digest_length, algorithm, nodes, replacing);
  auto pieces = inserter.insert(std::move(*root), unique, 0);
  if (!pieces) return fail(pieces.error());
  auto result = inserter.root_of(std::move(*pieces));
  if (!result) return fail(result.error());
  for (auto& e : nodes.entries) batch.entries.push_back(std::move(e));
  return result;
}

}  // namespace zelkon::engine

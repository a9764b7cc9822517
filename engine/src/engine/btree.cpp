// Directory B-tree nodes: format, hashing, insertion with splits, removal, bulk build, walk.
#include "engine/btree.h"

#include <algorithm>
#include <unordered_set>

#include "engine/digest.h"
#include "engine/disk_kv_store.h"
#include "engine/path_utils.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {

namespace {

// Nodes go to the engine under this entry type, whether through a batch or through
// `store_btree_node`.
constexpr std::uint8_t kDirectoryIndexType = static_cast<std::uint8_t>(EntryType::kDirectoryIndex);

// The root has depth 0, so depths 0 to kBTreeMaxDepth - 1 pass. Insertion, removal and collection
// call this on entering a node, which bounds the recursion even when damaged nodes refer back to
// each other.
Result<void> depth_check(std::size_t depth) {
  if (depth >= kBTreeMaxDepth) {
    return fail(
        EngineError::corrupt_entry(0, fmt::format("B-tree deeper than {} levels", kBTreeMaxDepth)));
  }
  return {};
}

// Leaves written since compact records set this bit of their count. Their records drop what
// the plain form repeats in every record: names that begin with 64 lowercase hex digits (the
// state records' digests) keep those as 32 bytes, a content type equal to the previous
// record's is one flag, sizes and the times after `created_at` are varints (the times as
// differences from the time before them), and `reserved` is written only when it is not 0.
// A record so takes about half the bytes of the plain form. Since shorter leaf records, what a
// record shares with the one before it is not written again: its creation time as a difference
// (the records of one folder are mostly made within moments of each other) and the rest of a
// digest name (the state records' ".json").
constexpr std::uint16_t kCompactLeaf = 0x8000;
// The low 15 bits hold the count: three compact records are written as 0x8003, and the mask gives
// 3 back. A compact leaf can therefore hold at most 32767 records.
constexpr std::uint16_t kLeafCountMask = 0x7FFF;
// These bits are part of the stored format. The decoder refuses a bit outside kKnownRecordFlags,
// since it could not tell which bytes that bit adds or leaves out.
constexpr std::uint8_t kHexName = 0x01;
constexpr std::uint8_t kSameContentType = 0x02;
constexpr std::uint8_t kReservedFollows = 0x04;
constexpr std::uint8_t kCreatedAfterPrevious = 0x08;
constexpr std::uint8_t kSameNameRest = 0x10;
constexpr std::uint8_t kKnownRecordFlags =
    kHexName | kSameContentType | kReservedFollows | kCreatedAfterPrevious | kSameNameRest;
// Flags that name the record before: never in the first record.
constexpr std::uint8_t kPreviousRecordFlags = kSameContentType | kCreatedAfterPrevious;

// Appends the records in the order decode_compact_records reads them: type, hash, flags, size,
// three times, name, content type, reserved. A change to one side needs the same change to the
// other. On failure `out` may already hold earlier records, so the caller must discard it, as
// `encode` does.
Result<void> append_compact_records(Bytes& out, const std::vector<ChildEntry>& records) {
  // Both pointers refer into `records`, which does not change during the loop. They are null for
  // the first record, which is why it spells out its creation time and content type in full.
  const std::optional<std::string>* previous_type = nullptr;
  const ChildEntry* previous = nullptr;
  for (const ChildEntry& r : records) {
    const std::string_view type = r.content_type ? std::string_view(*r.content_type) : "";
    // The varint lengths below could carry more, but names and content types are held to what a
    // u16 length can express.
    if (r.name.size() > 65535 || type.size() > 65535) {
      return fail(EngineError::invalid_input(
          fmt::format("Name or content type too long: {} and {} bytes exceed u16 max (65535)",
                      r.name.size(), type.size())));
    }
    const bool hex = begins_with_hex_digest(r.name);
    // Compared as written: a type absent and an empty one are both written as none.
    const bool same_type =
        previous_type != nullptr &&
        type == (*previous_type ? std::string_view(**previous_type) : std::string_view());
    const std::string_view rest =
        hex ? std::string_view(r.name).substr(kHexDigestDigits) : std::string_view();
    // Both names must begin with a digest, because the decoder cuts the previous name after its 64
    // digits. For two names of 64 digits plus ".json", the first takes 32 + 1 + 5 bytes and the
    // second only the 32 digest bytes.
    const bool same_rest = hex && previous != nullptr && begins_with_hex_digest(previous->name) &&
                           std::string_view(previous->name).substr(kHexDigestDigits) == rest;
    // A plain creation time takes 8 bytes, so the difference is used only when it is shorter. A
    // record made long before or after the previous one thus falls back to the plain form.
    const bool created_after = previous != nullptr &&
                               time_after_size(r.created_at, previous->created_at) < 8;
    std::uint8_t flags = 0;
    if (hex) flags |= kHexName;
    if (same_type) flags |= kSameContentType;
    if (r.reserved != 0) flags |= kReservedFollows;
    if (created_after) flags |= kCreatedAfterPrevious;
    if (same_rest) flags |= kSameNameRest;
    put_u8(out, r.entry_type);
    put_bytes(out, r.hash);
    put_u8(out, flags);
    put_varint(out, r.total_size);
    if (created_after) {
      put_time_after(out, r.created_at, previous->created_at);
    } else {
      put_u64(out, r.created_at);
    }
    // Each time is relative to the one just written: created 1000, updated 1005 and indexed 1007
    // store the differences 5 and 2. The decoder must therefore restore them in this same order.
    put_time_after(out, r.updated_at, r.created_at);
    put_time_after(out, r.indexed_at, r.updated_at);
    if (hex) {
      put_hex_digest(out, r.name);
      if (!same_rest) {
        put_varint(out, rest.size());
        put_bytes(out, rest);
      }
    } else {
      put_varint(out, r.name.size());
      put_bytes(out, r.name);
    }
    // A first record without a content type writes length 0 here; a following record without one
    // then needs only the flag.
    if (!same_type) {
      put_varint(out, type.size());
      put_bytes(out, type);
    }
    if (r.reserved != 0) put_u64(out, r.reserved);
    previous_type = &r.content_type;
    previous = &r;
  }
  return {};
}

// UTF-8 text of `count` bytes at the cursor.
Result<std::string> read_text(ByteSpan data, std::size_t& cursor, std::uint64_t count) {
  // Comparing with the bytes left, rather than adding to the cursor, keeps a huge count from
  // overflowing. It relies on the cursor not being past the end of the data. The cursor moves only
  // after the text has passed the UTF-8 check.
  if (count > data.size() - cursor) {
    return fail(EngineError::corrupt_entry(cursor, "Compact leaf record cut short"));
  }
  std::string text(reinterpret_cast<const char*>(data.data() + cursor), count);
  if (std::string err = utf8_error(text); !err.empty()) {
    return fail(EngineError::corrupt_entry(cursor, fmt::format("Invalid UTF-8 in leaf: {}", err)));
  }
  cursor += count;
  return text;
}

// Reads back what append_compact_records wrote, using the last record in `out` wherever a flag
// refers to the one before. `h` is the hash length, which the format does not store, so it must
// match the one used for writing.
Result<std::vector<ChildEntry>> decode_compact_records(ByteSpan data, std::size_t count,
                                                       std::size_t h) {
  std::vector<ChildEntry> out;
  out.reserve(count);
  // The node type byte and the two count bytes come first. `decode` has checked that those three
  // bytes exist, so the subtraction from `data.size()` below does not wrap.
  std::size_t cur = 3;
  auto cut = [&] { return fail(EngineError::corrupt_entry(cur, "Compact leaf record cut short")); };
  for (std::size_t i = 0; i < count; ++i) {
    ChildEntry e;
    // Type, hash and flags are fixed; the rest is checked as it is read.
    if (data.size() - cur < 1 + h + 1) return cut();
    e.entry_type = data[cur];
    e.hash.assign(data.begin() + static_cast<std::ptrdiff_t>(cur + 1),
                  data.begin() + static_cast<std::ptrdiff_t>(cur + 1 + h));
    const std::uint8_t flags = data[cur + 1 + h];
    cur += 2 + h;
    // A name rest like the previous one's needs a digest name here and there.
    const bool rest_without_digests =
        (flags & kSameNameRest) != 0 &&
        ((flags & kHexName) == 0 || i == 0 || !begins_with_hex_digest(out.back().name));
    if ((flags & ~kKnownRecordFlags) != 0 || ((flags & kPreviousRecordFlags) != 0 && i == 0) ||
        rest_without_digests) {
      // `cur` has already moved past the flags byte, so the error points one byte back to it.
      return fail(EngineError::corrupt_entry(
          cur - 1, fmt::format("Unknown compact leaf record flags: 0x{:02x}", flags)));
    }
    auto size = read_varint(data, cur);
    if (!size) return fail(size.error());
    e.total_size = *size;
    if ((flags & kCreatedAfterPrevious) != 0) {
      auto created = read_time_after(data, cur, out.back().created_at);
      if (!created) return fail(created.error());
      e.created_at = *created;
    } else {
      if (data.size() - cur < 8) return cut();
      e.created_at = load_u64_le(data.data() + cur);
      cur += 8;
    }
    auto updated = read_time_after(data, cur, e.created_at);
    if (!updated) return fail(updated.error());
    e.updated_at = *updated;
    auto indexed = read_time_after(data, cur, e.updated_at);
    if (!indexed) return fail(indexed.error());
    e.indexed_at = *indexed;
    // The 32 bytes become 64 lowercase digits again, and the rest of the name is added after them.
    // A name without a digest starts empty and gets its whole text from the branch below.
    if ((flags & kHexName) != 0) {
      if (data.size() - cur < kHexDigestDigits / 2) return cut();
      append_hex_digest(e.name, data.data() + cur);
      cur += kHexDigestDigits / 2;
    }
    if ((flags & kSameNameRest) != 0) {
      e.name += std::string_view(out.back().name).substr(kHexDigestDigits);
    } else {
      auto name_length = read_varint(data, cur);
      if (!name_length) return fail(name_length.error());
      auto name = read_text(data, cur, *name_length);
      if (!name) return fail(name.error());
      e.name += *name;
    }
    if ((flags & kSameContentType) != 0) {
      e.content_type = out.back().content_type;
    } else {
      auto type_length = read_varint(data, cur);
      if (!type_length) return fail(type_length.error());
      auto type = read_text(data, cur, *type_length);
      if (!type) return fail(type.error());
      // Length 0 leaves the content type absent, so a type that was an empty string when written
      // comes back as absent.
      if (!type->empty()) e.content_type = std::move(*type);
    }
    if ((flags & kReservedFollows) != 0) {
      if (data.size() - cur < 8) return cut();
      e.reserved = load_u64_le(data.data() + cur);
      cur += 8;
    }
    out.push_back(std::move(e));
  }
  // The count and the bytes must agree exactly; leftover bytes mean the leaf is damaged or was
  // written by other rules.
  if (cur != data.size()) {
    return fail(EngineError::corrupt_entry(cur, "Bytes after the last compact leaf record"));
  }
  return out;
}

// A node's stored bytes with the hash computed from them, kept together so that no step has to
// encode the node again.
struct Encoded {
  Bytes hash;
  Bytes bytes;
};

// The hash is taken over the encoded bytes, so any change to the encoding also changes the key a
// node is stored under, and with it the hash its parent holds.
Result<Encoded> encode_and_hash(const BTreeNode& node, std::uint16_t algorithm) {
  auto bytes = node.encode();
  if (!bytes) return fail(bytes.error());
  auto hash = btree_node_bytes_hash(*bytes, algorithm);
  if (!hash) return fail(hash.error());
  return Encoded{std::move(*hash), std::move(*bytes)};
}

// Used by removal, where an empty optional means that the subtree is gone. This function returns a
// hash whenever it succeeds.
Result<std::optional<Bytes>> push_node(const BTreeNode& node, std::uint16_t algorithm,
                                       TypedEntryList& batch) {
  auto enc = encode_and_hash(node, algorithm);
  if (!enc) return fail(enc.error());
  batch.push(kDirectoryIndexType, enc->hash, std::move(enc->bytes));
  return std::optional<Bytes>(std::move(enc->hash));
}

// The number of keys not greater than `name`: the child that holds it.
std::size_t child_index(const std::vector<std::string>& keys, const std::string& name) {
  // A name equal to a key goes to the right of it. With keys "g" and "p", "a" gives child 0, "g"
  // gives child 1 and "z" gives child 2. This fits btree_separator, whose result is above the left
  // names and not above the first right one.
  return static_cast<std::size_t>(std::upper_bound(keys.begin(), keys.end(), name) - keys.begin());
}

// Tells an engine failure from an entry that is absent, which becomes a not-found error with the
// caller's text. The stored entry version is passed on, so `decode` can refuse a node in a format
// it does not know.
Result<BTreeNode> read_node(const StorageEngine& engine, ByteSpan hash, std::size_t digest_length,
                            std::string_view missing_text) {
  auto entry = engine.get_entry(hash);
  if (!entry) return fail(entry.error());
  if (!*entry) return fail(EngineError::not_found(std::string(missing_text)));
  return BTreeNode::decode((*entry)->value, digest_length, (*entry)->header.entry_version);
}

// A node that became too full, now two stored nodes. The parent must put both hashes in place of
// the old one and take in the separator between them.
struct Split {
  Bytes left;
  std::string separator;
  Bytes right;
};
// Replaced carries the node's new hash and bytes.
using InsertOutcome = std::variant<Encoded, Split>;

// Inserts by writing new nodes along the path from the root to one leaf, leaving the stored ones
// untouched. `insert` descends recursively; on the way back each level returns either its
// replacement or a split for the level above. The nodes gather in `batch`, children before
// parents, and the caller must store it, because nothing here writes to the engine.
class Inserter {
 public:
  Inserter(StorageEngine& engine, std::size_t h, std::uint16_t algorithm)
      : engine_(engine), h_(h), algorithm_(algorithm) {}

  Result<InsertOutcome> insert(BTreeNode node, const ChildEntry& entry, std::size_t depth) {
    if (auto d = depth_check(depth); !d) return fail(d.error());
    return node.is_leaf() ? insert_leaf(std::move(node), entry)
                          : insert_internal(std::move(node), entry, depth);
  }

  TypedEntryList batch;

 private:
  // The bytes are copied into the batch so that they can still be moved to `bytes_out` when the
  // caller wants them, as it does for a node that may turn out to be the root.
  Result<Bytes> add(const BTreeNode& node, Bytes* bytes_out = nullptr) {
    auto enc = encode_and_hash(node, algorithm_);
    if (!enc) return fail(enc.error());
    batch.push(kDirectoryIndexType, enc->hash, enc->bytes);
    if (bytes_out) *bytes_out = std::move(enc->bytes);
    return std::move(enc->hash);
  }

  Result<InsertOutcome> replaced(const BTreeNode& node) {
    Bytes bytes;
    auto hash = add(node, &bytes);
    if (!hash) return fail(hash.error());
    return InsertOutcome(Encoded{std::move(*hash), std::move(bytes)});
  }

  Result<InsertOutcome> insert_leaf(BTreeNode node, const ChildEntry& entry) {
    auto& recs = node.records;
    // The records are sorted by name, so this finds either the record with that name, which is
    // overwritten, or the place where the new one keeps the order.
    auto it =
        std::lower_bound(recs.begin(), recs.end(), entry.name,
                         [](const ChildEntry& e, const std::string& n) { return e.name < n; });
    if (it != recs.end() && it->name == entry.name) {
      *it = entry;
    } else {
      recs.insert(it, entry);
    }
    // Reaching the capacity already splits the leaf. A leaf that btree_from_flat filled completely
    // therefore splits at the next insert into it, even one that only overwrites a record. Five
    // records would split into two and three.
    if (recs.size() < kBTreeLeafCapacity) return replaced(node);
    const std::size_t m = recs.size() / 2;
    BTreeNode left = BTreeNode::leaf({recs.begin(), recs.begin() + static_cast<std::ptrdiff_t>(m)});
    BTreeNode right = BTreeNode::leaf({recs.begin() + static_cast<std::ptrdiff_t>(m), recs.end()});
    std::string separator = btree_separator(left.records.back().name, right.records.front().name);
    auto lh = add(left);
    if (!lh) return fail(lh.error());
    auto rh = add(right);
    if (!rh) return fail(rh.error());
    return InsertOutcome(Split{std::move(*lh), std::move(separator), std::move(*rh)});
  }

  Result<InsertOutcome> insert_internal(BTreeNode node, const ChildEntry& entry,
                                        std::size_t depth) {
    // The child index can equal the number of keys, so `children` must be exactly one longer than
    // `keys` or the access below could run past its end.
    if (node.children.size() != node.keys.size() + 1) {
      return fail(EngineError::corrupt_entry(0, "B-tree internal node has wrong child count"));
    }
    const std::size_t i = child_index(node.keys, entry.name);
    auto child_entry = engine_.get_entry(node.children[i]);
    if (!child_entry) return fail(child_entry.error());
    if (!*child_entry) {
      return fail(EngineError::not_found(
          fmt::format("B-tree child not found: {}", to_hex(node.children[i]))));
    }
    auto child = BTreeNode::decode((*child_entry)->value, h_, (*child_entry)->header.entry_version);
    if (!child) return fail(child.error());
    auto outcome = insert(std::move(*child), entry, depth + 1);
    if (!outcome) return fail(outcome.error());
    // The child's hash changes with its content, so this node must be rewritten too, and so on up
    // to the root.
    if (auto* r = std::get_if<Encoded>(&*outcome)) {
      node.children[i] = std::move(r->hash);
      return replaced(node);
    }
    auto& split = std::get<Split>(*outcome);
    node.children[i] = std::move(split.left);
    // The separator falls where the split child was. With keys "g" and "p", child 1 splitting at
    // "k" gives p = 1: the keys become "g", "k", "p", and the right half enters at child 2, just
    // after the left half.
    const auto p = static_cast<std::size_t>(
        std::lower_bound(node.keys.begin(), node.keys.end(), split.separator) - node.keys.begin());
    node.keys.insert(node.keys.begin() + static_cast<std::ptrdiff_t>(p), split.separator);
    node.children.insert(node.children.begin() + static_cast<std::ptrdiff_t>(p + 1),
                         std::move(split.right));
    const std::size_t n = node.keys.size();
    if (n < kBTreeInternalKeyCapacity) return replaced(node);
    // The middle key moves up instead of staying in a half. With five keys and six children, m is
    // 2: the left half takes two keys and three children, key 2 goes to the parent, and the right
    // half takes the other two keys and three children.
    const auto m = static_cast<std::ptrdiff_t>(n / 2);
    BTreeNode left = BTreeNode::internal({node.keys.begin(), node.keys.begin() + m},
                                         {node.children.begin(), node.children.begin() + m + 1});
    BTreeNode right = BTreeNode::internal({node.keys.begin() + m + 1, node.keys.end()},
                                          {node.children.begin() + m + 1, node.children.end()});
    auto lh = add(left);
    if (!lh) return fail(lh.error());
    auto rh = add(right);
    if (!rh) return fail(rh.error());
    return InsertOutcome(
        Split{std::move(*lh), node.keys[static_cast<std::size_t>(m)], std::move(*rh)});
  }

  StorageEngine& engine_;
  std::size_t h_;
  std::uint16_t algorithm_;
};

// Declared ahead because the two functions call each other: this one loads a node by its hash, and
// remove_from_node edits it and descends through this one again.
Result<std::optional<Bytes>> remove_from(const StorageEngine& engine, ByteSpan hash,
                                         const std::string& name, std::size_t h,
                                         std::uint16_t algorithm, std::size_t depth,
                                         TypedEntryList& batch);

// Pushes every node it changes to `batch`, children before their parents, so the root, when
// it changed, is the last entry pushed.
Result<std::optional<Bytes>> remove_from_node(const StorageEngine& engine, BTreeNode node,
                                              const std::string& name, std::size_t h,
                                              std::uint16_t algorithm, std::size_t depth,
                                              TypedEntryList& batch) {
  if (auto d = depth_check(depth); !d) return fail(d.error());
  if (node.is_leaf()) {
    auto& recs = node.records;
    auto it =
        std::lower_bound(recs.begin(), recs.end(), name,
                         [](const ChildEntry& e, const std::string& n) { return e.name < n; });
    // A name that is not there is no error: the leaf goes on unchanged, and the path above it is
    // pushed as usual.
    if (it != recs.end() && it->name == name) recs.erase(it);
    // An empty leaf is not stored; the empty result tells the parent to drop this child.
    if (recs.empty()) return std::optional<Bytes>{};
    return push_node(node, algorithm, batch);
  }
  if (node.children.size() != node.keys.size() + 1) {
    return fail(EngineError::corrupt_entry(0, "B-tree internal node has wrong child count"));
  }
  const std::size_t i = child_index(node.keys, name);
  auto child = remove_from(engine, node.children[i], name, h, algorithm, depth + 1, batch);
  if (!child) return fail(child.error());
  if (*child) {
    node.children[i] = std::move(**child);
  } else {
    // A dropped child takes one neighbouring key with it, so there stays one key fewer than
    // children. With keys k0, k1 and three children, dropping child 0 removes k0 and dropping
    // child 1 removes k1; the last child has no key after it, so dropping child 2 removes k1, the
    // one before.
    if (i < node.keys.size()) {
      node.keys.erase(node.keys.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (!node.keys.empty()) {
      node.keys.erase(node.keys.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
    node.children.erase(node.children.begin() + static_cast<std::ptrdiff_t>(i));
    // A single remaining child takes this node's place, so nothing is pushed here and the parent
    // links straight to that child. Leaves may therefore lie at different depths after removals.
    if (node.children.size() == 1) return std::optional<Bytes>(node.children.front());
    // This happens for a node that had one child and no keys, which btree_from_flat can build as
    // the last node of a level.
    if (node.children.empty()) return std::optional<Bytes>{};
  }
  return push_node(node, algorithm, batch);
}

Result<std::optional<Bytes>> remove_from(const StorageEngine& engine, ByteSpan hash,
                                         const std::string& name, std::size_t h,
                                         std::uint16_t algorithm, std::size_t depth,
                                         TypedEntryList& batch) {
  // Goes by the hash the parent holds, so a missing child is reported here with the same text as a
  // missing root.
  auto node = read_node(engine, hash, h, "B-tree root not found");
  if (!node) return fail(node.error());
  return remove_from_node(engine, std::move(*node), name, h, algorithm, depth, batch);
}

// `seen` refuses a node reached twice: in a real tree every node hash is distinct, so a repeat
// means a cycle or a shared subtree that could make the walk explode.
Result<void> collect(const StorageEngine& engine, const BTreeNode& node, std::size_t h,
                     std::size_t depth, std::unordered_set<std::string>& seen,
                     std::vector<ChildEntry>& out) {
  if (auto d = depth_check(depth); !d) return fail(d.error());
  if (node.is_leaf()) {
    // Children are visited left to right and records within a leaf are sorted, so a well-formed
    // tree yields its entries in name order.
    out.insert(out.end(), node.records.begin(), node.records.end());
    return {};
  }
  for (const auto& child_hash : node.children) {
    if (!seen.insert(std::string(child_hash.begin(), child_hash.end())).second) {
      return fail(EngineError::corrupt_entry(
          0, fmt::format("B-tree node {} is reached twice", to_hex(child_hash))));
    }
    auto child = read_node(engine, child_hash, h, "B-tree root not found");
    if (!child) return fail(child.error());
    if (auto r = collect(engine, *child, h, depth + 1, seen, out); !r) return r;
  }
  return {};
}

}  // namespace

BTreeNode BTreeNode::leaf(std::vector<ChildEntry> records) {
  BTreeNode n;
  n.kind = Kind::kLeaf;
  n.records = std::move(records);
  return n;
}

BTreeNode BTreeNode::internal(std::vector<std::string> keys, std::vector<Bytes> children) {
  BTreeNode n;
  n.kind = Kind::kInternal;
  n.keys = std::move(keys);
  n.children = std::move(children);
  return n;
}

// Writes a type byte, 0 for a leaf and 1 for an internal node, then a two-byte count and the
// contents. A leaf with records gets the compact form; an empty one keeps the plain form with
// count 0.
Result<Bytes> BTreeNode::encode() const {
  Bytes out;
  if (is_leaf()) {
    put_u8(out, 0);
    if (records.empty() || records.size() > kLeafCountMask) {
      put_u16(out, static_cast<std::uint16_t>(records.size()));
      if (auto body = append_child_entries(out, records); !body) return fail(body.error());
      return out;
    }
    put_u16(out, static_cast<std::uint16_t>(kCompactLeaf | records.size()));
    if (auto body = append_compact_records(out, records); !body) return fail(body.error());
    return out;
  }
  // Works out the exact length to reserve: three header bytes, the hashes, and two length bytes
  // plus the text of each key. One key of three bytes and two 32-byte hashes make 3 + 64 + 5 = 72.
  std::size_t size = 3 + children.size() * (children.empty() ? 0 : children.front().size());
  for (const auto& k : keys) size += 2 + k.size();
  out.reserve(size);
  put_u8(out, 1);
  put_u16(out, static_cast<std::uint16_t>(keys.size()));
  for (const auto& k : keys) {
    if (k.size() > 65535) {
      return fail(EngineError::invalid_input(
          fmt::format("B-tree key too long: {} bytes exceeds u16 max (65535)", k.size())));
    }
    put_u16(out, static_cast<std::uint16_t>(k.size()));
    put_bytes(out, k);
  }
  // Hashes are written without a length or count: the reader expects one more than the keys and
  // must be given the digest length.
  for (const auto& c : children) put_bytes(out, c);
  return out;
}

// Accepts both leaf forms, so leaves from before the compact records remain readable; encoding
// such a leaf again with its records gives the compact form. Every length is compared with the
// bytes left before it is used, and a short or malformed node becomes an error.
Result<BTreeNode> BTreeNode::decode(ByteSpan data, std::size_t digest_length,
                                    std::uint8_t version) {
  if (version != 0) return fail(EngineError::invalid_entry_version(version));
  if (data.empty()) return fail(EngineError::corrupt_entry(0, "Empty B-tree node data"));
  if (data[0] == 0) {
    if (data.size() < 3) return fail(EngineError::corrupt_entry(0, "Leaf node data too short"));
    const std::uint16_t count = load_u16_le(data.data() + 1);
    if (count == 0) return leaf({});
    // The top bit of the count tells the two forms apart. Plain records are read from the bytes
    // after the header, without being passed this count.
    if ((count & kCompactLeaf) != 0) {
      auto records = decode_compact_records(data, count & kLeafCountMask, digest_length);
      if (!records) return fail(records.error());
      return leaf(std::move(*records));
    }
    auto records = decode_child_entries(data.subspan(3), digest_length, 0);
    if (!records) return fail(records.error());
    return leaf(std::move(*records));
  }
  if (data[0] != 1) {
    return fail(
        EngineError::corrupt_entry(0, fmt::format("Unknown B-tree node type: 0x{:02x}", data[0])));
  }
  if (data.size() < 3) return fail(EngineError::corrupt_entry(0, "Internal node data too short"));
  const std::size_t count = load_u16_le(data.data() + 1);
  BTreeNode node;
  node.kind = Kind::kInternal;
  std::size_t p = 3;
  for (std::size_t k = 0; k < count; ++k) {
    // `p` stays within the data because every step is checked before it is taken, so subtracting
    // it cannot wrap. The same holds for the two length bytes taken off below.
    if (data.size() - p < 2) {
      return fail(EngineError::corrupt_entry(p, "Internal node data too short for key length"));
    }
    const std::size_t len = load_u16_le(data.data() + p);
    if (data.size() - p - 2 < len) {
      return fail(EngineError::corrupt_entry(p + 2, "Internal node data too short for key"));
    }
    std::string key(reinterpret_cast<const char*>(data.data() + p + 2), len);
    if (std::string err = utf8_error(key); !err.empty()) {
      return fail(EngineError::corrupt_entry(p + 2, fmt::format("Invalid UTF-8 key: {}", err)));
    }
    node.keys.push_back(std::move(key));
    p += 2 + len;
  }
  // Runs to `count` inclusive, since there is one more child than keys; even a node without keys
  // has one child.
  for (std::size_t c = 0; c <= count; ++c) {
    if (data.size() - p < digest_length) {
      return fail(EngineError::corrupt_entry(p, "Internal node data too short for child hash"));
    }
    node.children.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(p),
                               data.begin() + static_cast<std::ptrdiff_t>(p + digest_length));
    p += digest_length;
  }
  return node;
}

// Finds a short key that sends names up to `left` to the left child and names from `right` on to
// the right one. It needs `left` below `right` in byte order. For "apple" and "apricot" the common
// part is "ap", so the result is "apr". Cutting inside a multi-byte character would give a key
// that `decode` refuses as invalid UTF-8, so the cut moves on to the character's end.
std::string btree_separator(std::string_view left, std::string_view right) {
  std::size_t n = 0;
  while (n < left.size() && n < right.size() && left[n] == right[n]) ++n;
  // `left` is a prefix of `right` or they differ at n: either way the first n + 1 bytes of
  // `right` are above `left`, and never above `right`.
  n = std::min(n + 1, right.size());
  while (n < right.size() && (static_cast<unsigned char>(right[n]) & 0xC0) == 0x80) ++n;
  return std::string(right.substr(0, n));
}

// The "btree:" prefix is hashed ahead of the node, so a node's hash differs from a plain hash of
// the same bytes. The prefix must stay as it is for stored nodes to be found under their hashes
// again.
Result<Bytes> btree_node_bytes_hash(ByteSpan encoded, std::uint16_t algorithm) {
  if (algorithm != kBlake3Algorithm) return fail(EngineError::invalid_hash_algorithm(algorithm));
  Blake3Hasher hasher;
  hasher.update(std::string_view("btree:"));
  hasher.update(encoded);
  Digest d = hasher.finalize();
  return Bytes(d.begin(), d.end());
}

Result<Bytes> btree_node_hash(const BTreeNode& node, std::size_t /*digest_length*/,
                              std::uint16_t algorithm) {
  // Checked before encoding, so an algorithm that is not supported is reported as such even when
  // the node could not be encoded either.
  if (algorithm != kBlake3Algorithm) return fail(EngineError::invalid_hash_algorithm(algorithm));
  auto bytes = node.encode();
  if (!bytes) return fail(bytes.error());
  return btree_node_bytes_hash(*bytes, algorithm);
}

// Writes the node at once instead of collecting it in a batch. Callers building a tree must
// therefore store children first, as they need the returned hashes for the parent.
Result<Bytes> store_btree_node(StorageEngine& engine, const BTreeNode& node,
                               std::size_t /*digest_length*/, std::uint16_t algorithm) {
  auto enc = encode_and_hash(node, algorithm);
  if (!enc) return fail(enc.error());
  auto stored = engine.store_entry(kDirectoryIndexType, enc->hash, enc->bytes, 0, 0);
  if (!stored) return fail(stored.error());
  return std::move(enc->hash);
}

// Takes the root's bytes rather than its hash and returns both for the new root, so a run of
// inserts can feed each result into the next without reading the root back. The changed nodes are
// handed to the engine in one batch after the whole insertion has succeeded; an earlier error
// stores nothing.
Result<BTreeRoot> btree_insert(StorageEngine& engine, ByteSpan root_bytes, const ChildEntry& entry,
                               std::size_t digest_length, std::uint16_t algorithm) {
  auto root = BTreeNode::decode(root_bytes, digest_length, 0);
  if (!root) return fail(root.error());
  Inserter inserter(engine, digest_length, algorithm);
  auto outcome = inserter.insert(std::move(*root), entry, 0);
  if (!outcome) return fail(outcome.error());
  BTreeRoot result;
  if (auto* r = std::get_if<Encoded>(&*outcome)) {
    result = BTreeRoot{std::move(r->hash), std::move(r->bytes)};
  } else {
    auto& split = std::get<Split>(*outcome);
    // A split that reaches the root is what makes the tree taller: the new root has one key and
    // the two halves as children.
    BTreeNode top = BTreeNode::internal({std::move(split.separator)},
                                        {std::move(split.left), std::move(split.right)});
    auto enc = encode_and_hash(top, algorithm);
    if (!enc) return fail(enc.error());
    inserter.batch.push(kDirectoryIndexType, enc->hash, enc->bytes);
    result = BTreeRoot{std::move(enc->hash), std::move(enc->bytes)};
  }
  if (auto w = engine.store_entries_batch(std::move(inserter.batch)); !w) return fail(w.error());
  return result;
}

// Only fills the caller's batch and leaves storing to the caller, so the removal can be written
// together with other entries. An empty result means that no records are left.
Result<std::optional<BTreeRoot>> btree_remove_into(const StorageEngine& engine, ByteSpan root_bytes,
                                                   const std::string& name,
                                                   std::size_t digest_length,
                                                   std::uint16_t algorithm, TypedEntryList& batch) {
  auto node = BTreeNode::decode(root_bytes, digest_length, 0);
  if (!node) return fail(node.error());
  // Changes gather in a local list first, so an error leaves the caller's batch as it was.
  TypedEntryList changed;
  auto root =
      remove_from_node(engine, std::move(*node), name, digest_length, algorithm, 0, changed);
  if (!root) return fail(root.error());
  if (!*root) return std::optional<BTreeRoot>{};
  BTreeRoot result{std::move(**root), {}};
  // The root is the last node pushed if it was rewritten, so its bytes can be taken from there.
  // They must come from the list in that case, because the engine has not been given the new root
  // yet.
  if (!changed.empty() && changed.entries.back().key == result.hash) {
    result.bytes = changed.entries.back().value;
  } else {
    // The root lost all children but one, which is now the root: a node already stored.
    auto entry = engine.get_entry(result.hash);
    if (!entry) return fail(entry.error());
    if (!*entry) return fail(EngineError::not_found("B-tree root not found after delete"));
    result.bytes = std::move((*entry)->value);
  }
  for (auto& e : changed.entries) batch.entries.push_back(std::move(e));
  return std::optional<BTreeRoot>(std::move(result));
}

Result<std::optional<Bytes>> btree_remove(StorageEngine& engine, ByteSpan root_hash,
                                          const std::string& name, std::size_t digest_length,
                                          std::uint16_t algorithm) {
  // The root is loaded here because btree_remove_into works from bytes.
  auto root_entry = engine.get_entry(root_hash);
  if (!root_entry) return fail(root_entry.error());
  if (!*root_entry) return fail(EngineError::not_found("B-tree root not found"));
  TypedEntryList batch;
  auto root =
      btree_remove_into(engine, (*root_entry)->value, name, digest_length, algorithm, batch);
  if (!root) return fail(root.error());
  if (auto w = engine.store_entries_batch(std::move(batch)); !w) return fail(w.error());
  // Checked after the batch has been stored; a tree left without records has no root hash to
  // return.
  if (!*root) return std::optional<Bytes>{};
  return std::optional<Bytes>(std::move((*root)->hash));
}

// Builds the tree from the bottom up: sorted records are cut into full leaves, then each level of
// hashes is grouped under internal nodes until one hash is left, the root. Nodes are stored as
// they are made, so an error partway leaves those already written in the engine.
Result<Bytes> btree_from_flat(StorageEngine& engine, std::vector<ChildEntry> records,
                              std::size_t digest_length, std::uint16_t algorithm) {
  // An empty directory still gets a root, a leaf without records, so the caller has a hash to
  // keep.
  if (records.empty())
    return store_btree_node(engine, BTreeNode::leaf({}), digest_length, algorithm);
  std::stable_sort(records.begin(), records.end(),
                   [](const ChildEntry& a, const ChildEntry& b) { return a.name < b.name; });
  std::vector<Bytes> hashes;
  std::vector<std::string> separators;  // separators[j] lies between hashes[j] and hashes[j+1]
  for (std::size_t start = 0; start < records.size(); start += kBTreeLeafCapacity) {
    const std::size_t end = std::min(records.size(), start + kBTreeLeafCapacity);
    if (start > 0)
      separators.push_back(btree_separator(records[start - 1].name, records[start].name));
    BTreeNode leaf = BTreeNode::leaf({records.begin() + static_cast<std::ptrdiff_t>(start),
                                      records.begin() + static_cast<std::ptrdiff_t>(end)});
    auto h = store_btree_node(engine, leaf, digest_length, algorithm);
    if (!h) return fail(h.error());
    hashes.push_back(std::move(*h));
  }
  // A node with the full number of keys has one more child than that, so this is how many hashes
  // go under one parent.
  constexpr std::size_t kGroup = kBTreeInternalKeyCapacity + 1;
  while (hashes.size() > 1) {
    std::vector<Bytes> next_hashes;
    std::vector<std::string> next_separators;
    for (std::size_t a = 0; a < hashes.size(); a += kGroup) {
      const std::size_t b = std::min(hashes.size(), a + kGroup);
      // The separator between two groups belongs to neither and moves up a level. With groups of
      // three, the first takes separators 0 and 1, and separator 2 goes to the parent. A last
      // group of one hash becomes a node with one child and no keys.
      if (a > 0) next_separators.push_back(separators[a - 1]);
      BTreeNode node =
          BTreeNode::internal({separators.begin() + static_cast<std::ptrdiff_t>(a),
                               separators.begin() + static_cast<std::ptrdiff_t>(b - 1)},
                              {hashes.begin() + static_cast<std::ptrdiff_t>(a),
                               hashes.begin() + static_cast<std::ptrdiff_t>(b)});
      auto h = store_btree_node(engine, node, digest_length, algorithm);
      if (!h) return fail(h.error());
      next_hashes.push_back(std::move(*h));
    }
    hashes = std::move(next_hashes);
    separators = std::move(next_separators);
  }
  return std::move(hashes.front());
}

Result<std::vector<ChildEntry>> btree_collect_entries(const StorageEngine& engine,
                                                      ByteSpan root_bytes,
                                                      std::size_t digest_length) {
  auto root = BTreeNode::decode(root_bytes, digest_length, 0);
  if (!root) return fail(root.error());
  std::vector<ChildEntry> out;
  // Holds the child hashes met so far in the whole walk, not just on the current path, so a
  // subtree shared by two parents is refused as well as a cycle.
  std::unordered_set<std::string> seen;
  if (auto r = collect(engine, *root, digest_length, 0, seen, out); !r) return fail(r.error());
  return out;
}

}  // namespace zelkon::engine

// The walk of reclamation: from the roots through directory trees and file records.
#include <vector>

#include "engine/btree.h"
#include "engine/digest.h"
#include "engine/entry_records.h"
#include "engine/log.h"
#include "engine/log_entry.h"
#include "engine/path_utils.h"
#include "engine/reclaim.h"
#include "engine/reclaim_walk.h"
#include "engine/version_manager.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kModule = "reclaim";

bool is_btree_value(ByteSpan value) { return !value.empty() && value[0] <= 1; }

bool equal(ByteSpan a, ByteSpan b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

void push_children(const std::vector<ChildEntry>& children, std::vector<Bytes>& work) {
  for (const ChildEntry& c : children) work.push_back(c.hash);
}

// The keys a directory index value names: children of a flat index or B-tree node, or the
// content entry a path link names.
void push_directory_refs(const Entry& entry, std::size_t h, std::vector<Bytes>& work) {
  const ByteSpan value = entry.value;
  if (value.empty()) return;
  if (value.size() == h) {
    // A path link: no flat index or B-tree node is exactly H bytes long.
    work.emplace_back(value.begin(), value.end());
    return;
  }
  if (is_btree_value(value)) {
    auto node = BTreeNode::decode(value, h, entry.header.entry_version);
    if (!node) return;
    if (node->is_leaf()) {
      push_children(node->records, work);
    } else {
      for (const Bytes& child : node->children) work.push_back(child);
    }
    return;
  }
  auto children = decode_child_entries(value, h, entry.header.entry_version);
  if (children) push_children(*children, work);
}

// The keys of a table that carry one bit.
struct TableMarks {
  KeyTable& keys;
  std::uint8_t bit;
};

bool is_marked(const KeySet& marked, const Bytes& key) { return marked.contains(key); }
bool is_marked(const TableMarks& marked, const Bytes& key) {
  return marked.keys.has(key, marked.bit);
}
void mark(KeySet& marked, Bytes key) { marked.insert(std::move(key)); }
void mark(TableMarks& marked, const Bytes& key) {
  marked.keys.set_bits(marked.keys.insert(key).first, marked.bit);
}

template <typename Marked>
Result<void> mark_reachable_in(const EntryReader& read, ByteSpan root, std::size_t digest_length,
                               Marked& marked, std::uint64_t& entries, std::uint64_t& bytes) {
  std::vector<Bytes> work;
  work.emplace_back(root.begin(), root.end());
  while (!work.empty()) {
    Bytes key = std::move(work.back());
    work.pop_back();
    if (key.size() != digest_length || is_marked(marked, key)) continue;
    auto entry = read(key);
    if (!entry) {
      // A damaged entry cannot be walked; it is kept (marked) so that nothing is lost for it.
      if (entry.error().kind() == EngineErrorKind::IoError) return fail(entry.error());
      log(LogLevel::kWarn, kModule, "Keeping unreadable entry {}: {}", to_hex(key),
          entry.error().display());
      mark(marked, std::move(key));
      continue;
    }
    if (!*entry) continue;
    const Entry& e = **entry;
    mark(marked, key);
    entries += 1;
    bytes += e.header.total_length;
    switch (static_cast<EntryType>(e.header.entry_type)) {
      case EntryType::kFileRecord: {
        auto record = FileRecord::decode(e.value, digest_length, e.header.entry_version);
        if (record) {
          for (Bytes& chunk : record->chunk_hashes) work.push_back(std::move(chunk));
        }
        break;
      }
      case EntryType::kDirectoryIndex:
        push_directory_refs(e, digest_length, work);
        break;
      case EntryType::kSnapshot: {
        auto info = SnapshotInfo::decode(e.value, digest_length, e.header.entry_version);
        if (info) work.push_back(std::move(info->root_hash));
        break;
      }
      default:
        break;
    }
  }
  return {};
}

}  // namespace

Result<void> mark_reachable(const EntryReader& read, ByteSpan root, std::size_t digest_length,
                            KeySet& marked, std::uint64_t& entries, std::uint64_t& bytes) {
  return mark_reachable_in(read, root, digest_length, marked, entries, bytes);
}

Result<void> mark_reachable(const EntryReader& read, ByteSpan root, std::size_t digest_length,
                            KeyTable& keys, std::uint8_t marked, std::uint64_t& entries,
                            std::uint64_t& bytes) {
  TableMarks marks{keys, marked};
  return mark_reachable_in(read, root, digest_length, marks, entries, bytes);
}

EntryRole entry_role(const Entry& entry, std::uint16_t algorithm) {
  const std::size_t h = hash_digest_length(algorithm);
  const ByteSpan value = entry.value;
  switch (static_cast<EntryType>(entry.header.entry_type)) {
    case EntryType::kChunk:
      // Keyed by the hash of its content: every copy of the key holds the same bytes.
      return EntryRole::kReachableOnly;
    case EntryType::kFileRecord: {
      auto record = FileRecord::decode(value, h, entry.header.entry_version);
      if (!record) return EntryRole::kRoot;
      if (auto path_key = file_key(algorithm, record->path);
          path_key && equal(*path_key, entry.key)) {
        return EntryRole::kRoot;
      }
      if (auto content = file_content_hash(algorithm, value);
          content && equal(*content, entry.key)) {
        return EntryRole::kReachableOnly;
      }
      if (auto identity = file_identity_hash(algorithm, record->path, record->content_type,
                                             record->chunk_hashes);
          identity && equal(*identity, entry.key)) {
        return EntryRole::kReachableOnly;
      }
      return EntryRole::kRoot;
    }
    case EntryType::kDirectoryIndex: {
      if (value.size() == h) return EntryRole::kRoot;  // a path link
      if (is_btree_value(value)) {
        auto hash = btree_node_bytes_hash(value, algorithm);
        if (hash && equal(*hash, entry.key)) return EntryRole::kReachableOnly;
        return EntryRole::kRoot;
      }
      auto hash = dir_content_hash(algorithm, value);
      if (hash && equal(*hash, entry.key)) return EntryRole::kReachableOnly;
      return EntryRole::kRoot;  // an inline index under a path
    }
    case EntryType::kDeletionRecord:
      // Deletion records only bring back tombstones when an index is rebuilt from the log; the
      // compacted log holds no entry of a deleted key for them to mark.
      return EntryRole::kDrop;
    case EntryType::kVoid:
      return EntryRole::kDrop;
    default:
      return EntryRole::kRoot;
  }
}

}  // namespace zelkon::engine

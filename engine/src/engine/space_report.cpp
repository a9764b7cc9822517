// space_report: every indexed entry read, sorted by kind and by what still reaches it.
#include "engine/space_report.h"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "engine/entry_records.h"
#include "engine/file_header.h"
#include "engine/file_io.h"
#include "engine/log_entry.h"
#include "engine/path_utils.h"
#include "engine/reclaim.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {

namespace {

// Accounts for the bytes of a database file without changing it. A first pass over the index gives
// each entry a kind and a role and gathers the roots; the roots are then walked, ordinary ones
// before snapshots, and a second pass charges each entry to live, snapshot-only or unreached. Both
// passes share positions in one list of index entries, so the kinds and roles must stay parallel
// to it. The finished report can then be printed as a table.
bool equal(ByteSpan a, ByteSpan b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The same record type is stored under different keys, so the kind comes from comparing the
// entry's key with the keys its value would give: first by path, then by content. What matches
// neither counts as an identity copy.
SpaceKind kind_of(const Entry& entry, std::uint16_t algorithm) {
  const std::size_t h = hash_digest_length(algorithm);
  switch (static_cast<EntryType>(entry.header.entry_type)) {
    case EntryType::kChunk:
      return SpaceKind::kChunk;
    case EntryType::kFileRecord: {
      auto record = FileRecord::decode(entry.value, h, entry.header.entry_version);
      // An undecodable record is counted as other instead of failing the whole report.
      if (!record) return SpaceKind::kOther;
      // Comes before the key comparison, which needs a path from the record.
      if (FileRecord::path_left_out(entry.value)) return SpaceKind::kRecordByPath;
      if (auto key = file_key(algorithm, record->path); key && equal(*key, entry.key)) {
        return SpaceKind::kRecordByPath;
      }
      if (auto key = file_content_hash(algorithm, entry.value); key && equal(*key, entry.key)) {
        return SpaceKind::kRecordByContent;
      }
      return SpaceKind::kRecordByIdentity;
    }
    case EntryType::kDirectoryIndex:
      // Length is tested before the first byte, because a digest may itself begin with 0 or 1.
      // With 32-byte digests, a 32-byte value is a link whatever it starts with, and a 33-byte
      // value starting with 1 is a tree node. An empty value falls through to directory content.
      if (entry.value.size() == h) return SpaceKind::kPathLink;
      if (!entry.value.empty() && entry.value[0] <= 1) return SpaceKind::kTreeNode;
      return SpaceKind::kDirectoryContent;
    case EntryType::kSnapshot:
      return SpaceKind::kSnapshot;
    default:
      return SpaceKind::kOther;
  }
}

}  // namespace

std::string_view space_kind_name(SpaceKind kind) {
  switch (kind) {
    case SpaceKind::kChunk:
      return "chunks";
    case SpaceKind::kRecordByPath:
      return "records by path";
    case SpaceKind::kRecordByContent:
      return "record content copies";
    case SpaceKind::kRecordByIdentity:
      return "record identity copies";
    case SpaceKind::kPathLink:
      return "path links";
    case SpaceKind::kTreeNode:
      return "B-tree nodes";
    case SpaceKind::kDirectoryContent:
      return "flat directory indexes";
    case SpaceKind::kSnapshot:
      return "snapshots";
    default:
      return "other";
  }
}

Result<SpaceReport> space_report(const StorageEngine& engine) {
  SpaceReport report;
  const FileHeader header = engine.header();
  const std::uint16_t algorithm = engine.hash_algorithm();
  const std::size_t h = hash_digest_length(algorithm);
  auto fd = open_fd(engine.path().c_str(), O_RDONLY);
  if (!fd) return fail(fd.error());
  // Takes over the descriptor, so the early returns below close it too.
  UniqueFd file(*fd);
  auto length = file_length(file.get());
  if (!length) return fail(length.error());
  report.file_bytes = *length;
  report.index_block_bytes = header.kv_block_length;
  // The min keeps the unsigned subtraction from wrapping: a file of 1000 bytes with the tail at
  // 900 gives 100, with the tail at 1200 it gives 0.
  report.hot_tail_bytes = report.file_bytes - std::min(report.file_bytes, header.hot_tail_offset);

  auto index = engine.snapshot();
  const std::vector<KvEntry> live = index ? index->all_entries() : std::vector<KvEntry>{};
  std::vector<SpaceKind> kinds(live.size(), SpaceKind::kOther);
  std::vector<EntryRole> roles(live.size(), EntryRole::kDrop);
  std::vector<Bytes> roots;
  std::vector<Bytes> snapshots;
  std::uint64_t indexed_bytes = 0;
  for (std::size_t i = 0; i < live.size(); ++i) {
    indexed_bytes += live[i].length;
    auto entry = engine.get_entry_value(live[i].hash);
    if (!entry) return fail(entry.error());
    // An entry with no value keeps the defaults, other and drop, but its length still counts in
    // both passes.
    if (!*entry) continue;
    kinds[i] = kind_of(**entry, algorithm);
    roles[i] = entry_role(**entry, algorithm);
    // Only roots start a walk. Snapshots are kept apart from the rest, so that what they alone
    // hold can be told from live data.
    if (roles[i] != EntryRole::kRoot) continue;
    (kinds[i] == SpaceKind::kSnapshot ? snapshots : roots).push_back(live[i].hash);
  }
  const std::uint64_t log_start = kHeaderRegionSize + header.kv_block_length;
  const std::uint64_t log_bytes =
      header.hot_tail_offset > log_start ? header.hot_tail_offset - log_start : 0;
  // Log space that no index entry accounts for: 1000 log bytes with 700 indexed leave 300. It
  // stops at 0 if the indexed lengths add up to more than the log.
  report.unindexed_log_bytes = log_bytes - std::min(log_bytes, indexed_bytes);

  const EntryReader read = [&engine](ByteSpan key) { return engine.get_entry_value(key); };
  auto head = engine.head_hash();
  // A HEAD that cannot be read or is all zeros adds no root, and the report goes on without it.
  if (head && std::any_of(head->begin(), head->end(), [](std::uint8_t b) { return b != 0; })) {
    roots.push_back(*head);
  }
  KeySet reached;
  KeySet pinned;
  // These totals are only passed to the walks; the report takes its numbers from the second pass.
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  for (const Bytes& root : roots) {
    if (auto r = mark_reachable(read, root, h, reached, entries, bytes); !r) return fail(r.error());
  }
  // A copy, so that marks made from snapshots never land in reached, which decides what is live.
  pinned = reached;
  for (const Bytes& root : snapshots) {
    if (auto r = mark_reachable(read, root, h, pinned, entries, bytes); !r) return fail(r.error());
  }
  for (std::size_t i = 0; i < live.size(); ++i) {
    const auto k = static_cast<std::size_t>(kinds[i]);
    SpaceCount* count = &report.unreached[k];
    // Reached is tested before pinned, because pinned contains all of it. Roots count as live by
    // role alone, so a snapshot entry is live while the old data only it reaches is snapshot-only.
    if (roles[i] == EntryRole::kRoot || reached.contains(live[i].hash)) {
      count = &report.live[k];
    } else if (pinned.contains(live[i].hash)) {
      count = &report.snapshot_only[k];
    }
    count->entries += 1;
    count->bytes += live[i].length;
  }
  return report;
}

std::string format_space_report(const SpaceReport& report, std::uint64_t per) {
  // A divisor of 0 is treated as 1. With per = 3, 6000 bytes print as 2000; entry counts are
  // printed undivided.
  const double n = static_cast<double>(std::max<std::uint64_t>(per, 1));
  auto b = [n](std::uint64_t bytes) { return static_cast<double>(bytes) / n; };
  std::string out = fmt::format("{:<24} {:>10} {:>10} {:>10}  (bytes per record; entries)\n", "",
                                "live", "snap-only", "unreached");
  for (std::size_t k = 0; k < SpaceReport::kKinds; ++k) {
    const SpaceCount& l = report.live[k];
    const SpaceCount& s = report.snapshot_only[k];
    const SpaceCount& u = report.unreached[k];
    // Kinds without entries in any column get no row.
    if (l.entries + s.entries + u.entries == 0) continue;
    out += fmt::format("{:<24} {:>10.0f} {:>10.0f} {:>10.0f}  ({}; {}; {})\n",
                       space_kind_name(static_cast<SpaceKind>(k)), b(l.bytes), b(s.bytes),
                       b(u.bytes), l.entries, s.entries, u.entries);
  }
  out += fmt::format("{:<24} {:>10.0f}\n{:<24} {:>10.0f}\n{:<24} {:>10.0f}\n{:<24} {:>10.0f}\n",
                     "index block", b(report.index_block_bytes), "unindexed log bytes",
                     b(report.unindexed_log_bytes), "hot tail", b(report.hot_tail_bytes), "file",
                     b(report.file_bytes));
  return out;
}

}  // namespace zelkon::engine

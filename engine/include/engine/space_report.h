// Where a database's bytes go: the index block, and the log's entries by kind, split into what
// HEAD and the entries under a path still reach, what only snapshots pin, what is indexed but
// reached by nothing (old tree nodes until a reclamation), and the log bytes the index no
// longer names (superseded copies, voids). For benchmarks and diagnosis; it reads every
// indexed entry.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/engine_error.h"

namespace zelkon::engine {

class StorageEngine;

// The kinds of indexed entries a report tells apart.
enum class SpaceKind : std::uint8_t {
  kChunk,
  kRecordByPath,      // a file record under its `file_key`
  kRecordByContent,   // the copy under `file_content_hash`
  kRecordByIdentity,  // the copy under `file_identity_hash`
  kPathLink,
  kTreeNode,          // a B-tree node
  kDirectoryContent,  // a flat index under its content hash
  kSnapshot,
  kOther,
  kCount,
};
std::string_view space_kind_name(SpaceKind kind);

struct SpaceCount {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

struct SpaceReport {
  std::uint64_t file_bytes = 0;
  std::uint64_t index_block_bytes = 0;
  // From the end of the log to the end of the file.
  std::uint64_t hot_tail_bytes = 0;
  // Log bytes that no index entry names.
  std::uint64_t unindexed_log_bytes = 0;
  static constexpr std::size_t kKinds = static_cast<std::size_t>(SpaceKind::kCount);
  std::array<SpaceCount, kKinds> live{};
  std::array<SpaceCount, kKinds> snapshot_only{};
  std::array<SpaceCount, kKinds> unreached{};
};

Result<SpaceReport> space_report(const StorageEngine& engine);

// A table of the report, one line per kind that holds anything, bytes per `per` (records).
std::string format_space_report(const SpaceReport& report, std::uint64_t per);

}  // namespace zelkon::engine

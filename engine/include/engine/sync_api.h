// Sync conflict records: JSON files named ".meta" below "/.zelkon-conflicts", listed,
// dismissed and resolved to one of their two versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_error.h"
#include "engine/request_context.h"

namespace zelkon::engine {

class StorageEngine;

inline constexpr std::string_view kConflictsDir = "/.zelkon-conflicts";

struct ConflictVersionInfo {
  std::string hash;  // hex of a key hash under which a file record is indexed
  std::uint64_t virtual_time = 0;
  std::uint64_t node_id = 0;
  std::uint64_t size = 0;
  std::optional<std::string> content_type;

  friend bool operator==(const ConflictVersionInfo&, const ConflictVersionInfo&) = default;
};

struct ConflictRecord {
  std::string path;
  std::string conflict_type;
  std::string auto_winner;
  std::int64_t created_at = 0;
  ConflictVersionInfo winner;
  ConflictVersionInfo loser;

  friend bool operator==(const ConflictRecord&, const ConflictRecord&) = default;
};

// Reads a record from a JSON object (or an array of the members in order). The error text
// names the problem ("missing field `loser`", "invalid length 2, expected struct
// ConflictRecord with 6 elements", ...).
std::expected<ConflictRecord, std::string> conflict_record_from_json(const nlohmann::json& value);

// "/.zelkon-conflicts{path}/.meta" for a conflict path that is absolute and already normal
// (no empty, "." or ".." segment, no NUL, not the root); InvalidInput otherwise, so that a
// path from outside can address nothing but a record inside the conflicts folder.
Result<std::string> conflict_record_path(std::string_view path);

namespace sync_api {

// The records below the conflicts folder in walk order; unreadable or non-JSON files are
// skipped silently, JSON that is not a record with a warning.
Result<std::vector<ConflictRecord>> list_conflicts(const StorageEngine& engine);
// The JSON values of every readable ".meta" file below the conflicts folder.
Result<std::vector<nlohmann::json>> load_conflict_values(const StorageEngine& engine);
// Deletes the record of `path`: NotFound "No conflict found for path: {}" when there is none.
// A failing delete is returned.
Result<void> dismiss_conflict(StorageEngine& engine, const RequestContext& context,
                              std::string_view path);
// Stores the picked version ("winner" or "loser") at `path`, then deletes the record. A
// version that is no longer in the database is NotFound and the record stays; a failing
// delete of the record is returned.
Result<void> resolve_conflict(StorageEngine& engine, const RequestContext& context,
                              std::string_view path, std::string_view pick);

}  // namespace sync_api

}  // namespace zelkon::engine

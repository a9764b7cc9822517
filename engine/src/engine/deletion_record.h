// Deletion records (the value of a log entry of type 4): written by deletes, replayed when the
// index is rebuilt from the log.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/binary_utils.h"
#include "engine/digest.h"
#include "engine/engine_error.h"

namespace zelkon::engine {

struct DeletionRecord {
  std::string path;             // normalised path of the deleted file
  std::int64_t deleted_at = 0;  // milliseconds since 1970-01-01 UTC
  std::optional<std::string> extra;

  // A record of `path` deleted now.
  static DeletionRecord make(std::string path, std::optional<std::string> extra);

  // u16 path length, path, i64 deleted_at, u16 extra length (0 when absent), extra. The path
  // and the extra text always fit their u16 lengths here: only paths that have a file record
  // are recorded, and file records refuse longer paths.
  Bytes encode() const;

  // `version` is the log entry's version byte; only 0 is known. Bytes after the record are
  // ignored.
  static Result<DeletionRecord> decode(ByteSpan bytes, std::uint8_t version);
};

// The index keys a deletion record of `path` marks deleted when the index is built again from
// the log: the file's record and its path link.
std::array<Digest, 2> keys_deleted_by(std::string_view path);

}  // namespace zelkon::engine

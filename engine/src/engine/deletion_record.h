// Decoder of deletion records (the value of a log entry of type 4), used when replaying them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/binary_utils.h"
#include "engine/engine_error.h"

namespace zelkon::engine {

struct DeletionRecord {
  std::string path;             // normalised path of the deleted file
  std::int64_t deleted_at = 0;  // milliseconds since 1970-01-01 UTC
  std::optional<std::string> extra;

  // `version` is the log entry's version byte; only 0 is known. Bytes after the record are
  // ignored.
  static Result<DeletionRecord> decode(ByteSpan bytes, std::uint8_t version);
};

}  // namespace zelkon::engine

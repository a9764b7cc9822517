// Deletion record decoding: u16 path length, path, i64 time, u16 extra length, extra.
#include "engine/deletion_record.h"

namespace zelkon::engine {

Result<DeletionRecord> DeletionRecord::decode(ByteSpan bytes, std::uint8_t version) {
  if (version != 0) return fail(EngineError::invalid_entry_version(version));
  std::size_t cursor = 0;
  auto n = read_u16(bytes, cursor);
  if (!n) return fail(n.error());
  DeletionRecord record;
  auto path = read_utf8(bytes, cursor, *n);
  if (!path) return fail(path.error());
  record.path = std::move(*path);
  if (bytes.size() - cursor < 10) return fail(EngineError::unexpected_eof());
  record.deleted_at = static_cast<std::int64_t>(*read_u64(bytes, cursor));
  auto m = *read_u16(bytes, cursor);
  if (m > 0) {
    auto extra = read_utf8(bytes, cursor, m);
    if (!extra) return fail(extra.error());
    record.extra = std::move(*extra);
  }
  return record;
}

}  // namespace zelkon::engine

// Deletion record encoding and decoding: u16 path length, path, i64 time, u16 extra length,
// extra.
#include "engine/deletion_record.h"

#include <chrono>

namespace zelkon::engine {

// The timestamp taken here also feeds the log key: delete_file passes deleted_at to deletion_key,
// so the record and its key must share one clock reading.
DeletionRecord DeletionRecord::make(std::string path, std::optional<std::string> extra) {
  using namespace std::chrono;
  const std::int64_t now =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return DeletionRecord{std::move(path), now, std::move(extra)};
}

Bytes DeletionRecord::encode() const {
  Bytes out;
  const std::string_view extra_text = extra ? std::string_view(*extra) : std::string_view();
  // Fixed fields take 12 bytes; "/a" without extra encodes to 14.
  out.reserve(2 + path.size() + 8 + 2 + extra_text.size());
  put_u16(out, static_cast<std::uint16_t>(path.size()));
  put_bytes(out, path);
  // The cast keeps the bit pattern, so times before 1970 survive the round trip through decode.
  put_u64(out, static_cast<std::uint64_t>(deleted_at));
  put_u16(out, static_cast<std::uint16_t>(extra_text.size()));
  put_bytes(out, extra_text);
  return out;
}

Result<DeletionRecord> DeletionRecord::decode(ByteSpan bytes, std::uint8_t version) {
  if (version != 0) return fail(EngineError::invalid_entry_version(version));
  std::size_t cursor = 0;
  auto n = read_u16(bytes, cursor);
  if (!n) return fail(n.error());
  DeletionRecord record;
  auto path = read_utf8(bytes, cursor, *n);
  if (!path) return fail(path.error());
  record.path = std::move(*path);
  // Ten bytes cover the time and the extra length, which is why both reads below are dereferenced
  // unchecked.
  if (bytes.size() - cursor < 10) return fail(EngineError::unexpected_eof());
  record.deleted_at = static_cast<std::int64_t>(*read_u64(bytes, cursor));
  auto m = *read_u16(bytes, cursor);
  // Zero leaves extra unset, so an empty string given to encode comes back as absent.
  if (m > 0) {
    auto extra = read_utf8(bytes, cursor, m);
    if (!extra) return fail(extra.error());
    record.extra = std::move(*extra);
  }
  return record;
}

std::array<Digest, 2> keys_deleted_by(std::string_view path) {
  // For "/a" these hash "file:/a" and "/a".
  return {blake3("file:" + std::string(path)), blake3(path)};
}

}  // namespace zelkon::engine

// Commit entries and the roll-forward over them.
#include "engine/commit_log.h"

#include <string>

#include "engine/digest.h"
#include "engine/file_header.h"
#include "engine/file_io.h"
#include "engine/log_entry.h"

namespace zelkon::engine {

namespace {

constexpr std::uint8_t kMarkerVersion = 1;
// Far above any real commit entry (HEAD and a gap list): a larger length is damage.
constexpr std::uint32_t kMaxMarkerLength = 16 << 20;
constexpr std::size_t kGapRecordSize = 16;
constexpr std::uint8_t kVoidEntryType = 6;

}  // namespace

Bytes CommitMarker::encode() const {
  Bytes out;
  out.reserve(18 + head.size() + gaps.size() * kGapRecordSize);
  put_u8(out, kMarkerVersion);
  put_u64(out, start);
  put_u32(out, crc);
  put_u8(out, static_cast<std::uint8_t>(head.size()));
  put_bytes(out, head);
  put_u32(out, static_cast<std::uint32_t>(gaps.size()));
  for (const GapWrite& g : gaps) {
    put_u64(out, g.offset);
    put_u32(out, g.length);
    put_u32(out, g.crc);
  }
  return out;
}

std::optional<CommitMarker> CommitMarker::decode(ByteSpan value) {
  const std::uint8_t* b = value.data();
  const std::size_t n = value.size();
  if (n < 14 || b[0] != kMarkerVersion) return std::nullopt;
  CommitMarker m;
  m.start = load_u64_le(b + 1);
  m.crc = load_u32_le(b + 9);
  const std::size_t head_length = b[13];
  std::size_t at = 14;
  if (n - at < head_length + 4) return std::nullopt;
  m.head.assign(b + at, b + at + head_length);
  at += head_length;
  const std::uint32_t count = load_u32_le(b + at);
  at += 4;
  if ((n - at) / kGapRecordSize < count) return std::nullopt;
  m.gaps.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i, at += kGapRecordSize) {
    m.gaps.push_back(
        GapWrite{load_u64_le(b + at), load_u32_le(b + at + 8), load_u32_le(b + at + 12)});
  }
  return m;
}

Bytes commit_marker_key(std::uint64_t start) {
  Digest d = blake3("commit:" + std::to_string(start));
  return Bytes(d.begin(), d.end());
}

Result<std::uint32_t> crc_of_range(int fd, std::uint64_t start, std::uint64_t end) {
  constexpr std::uint64_t kChunk = 1 << 20;
  Bytes buffer(static_cast<std::size_t>(std::min(kChunk, end > start ? end - start : 0)));
  std::uint32_t crc = 0;
  for (std::uint64_t at = start; at < end;) {
    const std::size_t n = static_cast<std::size_t>(std::min(kChunk, end - at));
    if (auto r = pread_exact(fd, buffer.data(), n, at); !r) return fail(r.error());
    crc = crc32_of(crc, ByteSpan(buffer.data(), n));
    at += n;
  }
  return crc;
}

namespace {

// The commit entry at `at` of `total` bytes, when it is whole, closes a commit started at
// `start`, and the log and gap writes it covers read back as they were written.
Result<std::optional<CommitMarker>> read_marker(int fd, std::uint64_t at, std::uint32_t total,
                                                std::uint64_t start) {
  if (total > kMaxMarkerLength) return std::optional<CommitMarker>{};
  Bytes buffer(total);
  if (auto r = pread_exact(fd, buffer.data(), buffer.size(), at); !r) return fail(r.error());
  std::size_t cursor = 0;
  auto header = EntryHeader::decode(buffer, cursor);
  if (!header || header->total_length != total ||
      std::uint64_t{cursor} + header->key_length + header->value_length != total) {
    return std::optional<CommitMarker>{};
  }
  const ByteSpan key(buffer.data() + cursor, header->key_length);
  const ByteSpan value(buffer.data() + cursor + header->key_length, header->value_length);
  if (!verify_entry_hash(*header, key, value)) return std::optional<CommitMarker>{};
  auto marker = CommitMarker::decode(value);
  if (!marker || marker->start != start ||
      Bytes(key.begin(), key.end()) != commit_marker_key(start)) {
    return std::optional<CommitMarker>{};
  }
  auto crc = crc_of_range(fd, start, at);
  if (!crc) return fail(crc.error());
  if (*crc != marker->crc) return std::optional<CommitMarker>{};
  for (const GapWrite& g : marker->gaps) {
    auto length = file_length(fd);
    if (!length) return fail(length.error());
    if (g.offset > *length || *length - g.offset < g.length) return std::optional<CommitMarker>{};
    auto gap_crc = crc_of_range(fd, g.offset, g.offset + g.length);
    if (!gap_crc) return fail(gap_crc.error());
    if (*gap_crc != g.crc) return std::optional<CommitMarker>{};
  }
  return marker;
}

}  // namespace

Result<RollForward> roll_forward(int fd, std::uint64_t from) {
  auto length = file_length(fd);
  if (!length) return fail(length.error());
  RollForward out;
  out.end = from;
  std::uint64_t start = from;
  std::uint64_t p = from;
  while (p < *length && *length - p >= kEntryFixedSize) {
    std::uint8_t fixed[kEntryFixedSize];
    if (auto r = pread_exact(fd, fixed, sizeof fixed, p); !r) return fail(r.error());
    auto header = EntryHeader::decode_fixed(ByteSpan(fixed, sizeof fixed));
    if (!header) break;
    const std::uint32_t total = header->total_length;
    if (total < entry_header_size(header->hash_algorithm) || total > *length - p) break;
    if (header->entry_type == kCommitEntryType) {
      auto marker = read_marker(fd, p, total, start);
      if (!marker) return fail(marker.error());
      if (!*marker) break;
      out.end = start = p + total;
      out.head = std::move((*marker)->head);
      ++out.commits;
      out.loose_behind = false;
    } else if (header->entry_type != kVoidEntryType && (header->flags & kBatchEntryFlag) == 0) {
      out.loose_behind = true;
    }
    p += total;
  }
  return out;
}

}  // namespace zelkon::engine

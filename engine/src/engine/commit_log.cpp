// Commit entries and the roll-forward over them.
#include "engine/commit_log.h"

#include <optional>
#include <string>

#include "engine/digest.h"
#include "engine/file_header.h"
#include "engine/file_io.h"
#include "engine/log_entry.h"
#include "engine/read_window.h"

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

// The commit entry `bytes`, when it is whole and closes a commit started at `start` whose log
// bytes have the CRC `stretch_crc` (or could not be read: `stretch_error`), and its gap writes
// read back as they were written.
Result<std::optional<CommitMarker>> read_marker(int fd, std::uint64_t file_length,
                                                ByteSpan bytes, std::uint64_t start,
                                                std::uint32_t stretch_crc,
                                                const std::optional<EngineError>& stretch_error) {
  std::size_t cursor = 0;
  auto header = EntryHeader::decode(bytes, cursor);
  if (!header || header->total_length != bytes.size() ||
      std::uint64_t{cursor} + header->key_length + header->value_length != bytes.size()) {
    return std::optional<CommitMarker>{};
  }
  const ByteSpan key(bytes.data() + cursor, header->key_length);
  const ByteSpan value(bytes.data() + cursor + header->key_length, header->value_length);
  if (!verify_entry_hash(*header, key, value)) return std::optional<CommitMarker>{};
  auto marker = CommitMarker::decode(value);
  if (!marker || marker->start != start ||
      Bytes(key.begin(), key.end()) != commit_marker_key(start)) {
    return std::optional<CommitMarker>{};
  }
  if (stretch_error) return fail(*stretch_error);
  if (stretch_crc != marker->crc) return std::optional<CommitMarker>{};
  for (const GapWrite& g : marker->gaps) {
    if (g.offset > file_length || file_length - g.offset < g.length) {
      return std::optional<CommitMarker>{};
    }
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
  // The CRC of [start, p): every entry of a commit's stretch is met on the way to its commit
  // entry, so the stretch is taken in as it is walked instead of read again for each commit.
  std::uint32_t stretch_crc = 0;
  // A stretch whose bytes could not be read fails the walk only at the commit entry that
  // needs its CRC: bytes no commit closes are never needed.
  std::optional<EngineError> stretch_error;
  ReadWindow window(fd, *length);
  std::uint64_t p = from;
  while (p < *length && *length - p >= kEntryFixedSize) {
    auto fixed = window.bytes(p, kEntryFixedSize);
    if (!fixed) return fail(fixed.error());
    auto header = EntryHeader::decode_fixed(*fixed);
    if (!header) break;
    const std::uint32_t total = header->total_length;
    if (total < entry_header_size(header->hash_algorithm) || total > *length - p) break;
    if (header->entry_type == kCommitEntryType) {
      if (total > kMaxMarkerLength) break;
      auto bytes = window.bytes(p, total);
      if (!bytes) return fail(bytes.error());
      auto marker = read_marker(fd, *length, *bytes, start, stretch_crc, stretch_error);
      if (!marker) return fail(marker.error());
      if (!*marker) break;
      out.end = start = p + total;
      stretch_crc = 0;
      out.head = std::move((*marker)->head);
      ++out.commits;
      out.loose_behind = false;
    } else {
      if (header->entry_type != kVoidEntryType && (header->flags & kBatchEntryFlag) == 0) {
        out.loose_behind = true;
      }
      for (std::uint64_t at = 0; at < total && !stretch_error;) {
        auto piece = window.bytes(p + at, std::min(ReadWindow::kWindow, total - at));
        if (!piece) {
          stretch_error = piece.error();
          break;
        }
        stretch_crc = crc32_of(stretch_crc, *piece);
        at += piece->size();
      }
    }
    p += total;
  }
  return out;
}

}  // namespace zelkon::engine

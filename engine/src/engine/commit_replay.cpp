// Replaying whole commits behind a checkpoint at open.
#include "engine/commit_replay.h"

#include <algorithm>

#include "engine/append_writer.h"
#include "engine/binary_utils.h"
#include "engine/commit_log.h"
#include "engine/deletion_record.h"
#include "engine/disk_kv_store.h"
#include "engine/file_io.h"
#include "engine/log_entry.h"
#include "engine/read_window.h"

namespace zelkon::engine {

namespace {

// The index entry of the whole entry in `bytes` at `offset`.
KvEntry index_entry(const EntryHeader& header, ByteSpan bytes, std::uint64_t offset) {
  // The key lies right behind the header, whose size is taken from the header itself, so the
  // caller has to pass the entry from its first byte and with its lengths already checked, as
  // decode_at() does.
  const std::size_t at = header.header_size();
  return KvEntry{Bytes(bytes.begin() + at, bytes.begin() + at + header.key_length), offset,
                 header.total_length, entry_type_code(header.entry_type)};
}

// Takes a span that must hold exactly one entry: header, key and value have to add up to the total
// length, and that to the span, so callers can slice key and value without further bounds checks.
// The sum is made in 64 bits so that large damaged lengths cannot wrap into a match. A mismatch
// gives an empty optional, not an error, and the entry's hash is not checked here.
Result<std::optional<EntryHeader>> decode_at(ByteSpan bytes) {
  std::size_t cursor = 0;
  auto header = EntryHeader::decode(bytes, cursor);
  if (!header || header->total_length != bytes.size() ||
      std::uint64_t{header->header_size()} + header->key_length + header->value_length !=
          header->total_length) {
    return std::optional<EntryHeader>{};
  }
  return std::optional<EntryHeader>(std::move(*header));
}

// The chunk a gap write put at `offset`, if it is one (the rest of a gap gets a void entry,
// which stays free space).
Result<std::optional<KvEntry>> gap_chunk(int fd, std::uint64_t offset, std::uint32_t length) {
  std::uint8_t fixed[kEntryFixedSize];
  if (length < sizeof fixed) return std::optional<KvEntry>{};
  if (auto r = pread_exact(fd, fixed, sizeof fixed, offset); !r) return fail(r.error());
  auto header = EntryHeader::decode_fixed(ByteSpan(fixed, sizeof fixed));
  // The length bound also keeps the buffer below no larger than the gap write.
  if (!header || header->entry_type != static_cast<std::uint8_t>(EntryType::kChunk) ||
      header->total_length > length) {
    return std::optional<KvEntry>{};
  }
  Bytes whole(header->total_length);
  if (auto r = pread_exact(fd, whole.data(), whole.size(), offset); !r) return fail(r.error());
  auto decoded = decode_at(whole);
  if (!decoded) return fail(decoded.error());
  if (!*decoded) return std::optional<KvEntry>{};
  return std::optional<KvEntry>(index_entry(**decoded, whole, offset));
}

}  // namespace

void replay_deletion(DiskKVStore& kv, const ReplayedDeletion& deletion) {
  for (const Digest& key : keys_deleted_by(deletion.path)) {
    // Only an entry older than the record is flagged. With a record at 5000, a live entry at 4000
    // is marked deleted, while one at 6000, written again after the deletion, stays. Keys not yet
    // in the index are passed over, so replayed entries must be in it before this runs.
    auto found = kv.lookup_for_write(key);
    if (found && found->offset < deletion.offset) kv.set_flags(key, kKvDeletedFlag);
  }
}

std::optional<HotTail> read_checkpoint(int fd, const FileHeader& header,
                                       std::size_t digest_length) {
  const std::uint64_t at = header.checkpoint_offset;
  // Offset 0 means no checkpoint. The second test also keeps the subtraction below from wrapping.
  if (at == 0 || header.log_end <= at) return std::nullopt;
  const std::uint64_t total = header.log_end - at;
  auto length = file_length(fd);
  // Checked before the buffer is allocated, so a damaged header cannot ask for more than 64 MiB.
  if (!length || *length < header.log_end || total > (64u << 20)) return std::nullopt;
  Bytes whole(static_cast<std::size_t>(total));
  if (!pread_exact(fd, whole.data(), whole.size(), at)) return std::nullopt;
  auto decoded = decode_at(whole);
  if (!decoded || !*decoded) return std::nullopt;
  const EntryHeader& h = **decoded;
  if (h.entry_type != static_cast<std::uint8_t>(EntryType::kVoid) || h.key_length != 0 ||
      h.compression != 0) {
    return std::nullopt;
  }
  const ByteSpan value(whole.data() + h.header_size(), h.value_length);
  // decode_at() compared lengths only; the hash is what shows that the value's bytes are intact.
  // The key is empty, as tested above.
  if (!verify_entry_hash(h, ByteSpan(), value)) return std::nullopt;
  return HotTail::decode(value, digest_length);
}

// One pass in log order with two looks at each entry: the fixed part gives the total length, then
// the whole entry is fetched and decoded.
Result<CommitReplay> replay_commits(int fd, std::uint64_t from, std::uint64_t to) {
  CommitReplay out;
  ReadWindow window(fd, to);
  for (std::uint64_t p = from; p < to;) {
    auto fixed = window.bytes(p, std::min<std::uint64_t>(kEntryFixedSize, to - p));
    if (!fixed) return fail(fixed.error());
    auto head = EntryHeader::decode_fixed(*fixed);
    // A zero length would keep the loop in place forever. As no entry may pass `to`, the loop can
    // only end exactly on it.
    if (!head || head->total_length == 0 || head->total_length > to - p) {
      // roll_forward() walked this stretch entry by entry: it cannot end inside an entry.
      return fail(EngineError::corrupt_entry(p, "a replayed commit does not decode"));
    }
    auto bytes = window.bytes(p, head->total_length);
    if (!bytes) return fail(bytes.error());
    auto decoded = decode_at(*bytes);
    if (!decoded) return fail(decoded.error());
    if (!*decoded) return fail(EngineError::corrupt_entry(p, "a replayed entry does not decode"));
    const EntryHeader& h = **decoded;
    const ByteSpan value(bytes->data() + h.header_size() + h.key_length, h.value_length);
    // Moved on before the branches below so that each `continue` advances; `at` keeps the entry's
    // own offset.
    const std::uint64_t at = p;
    p += h.total_length;
    if (h.entry_type == static_cast<std::uint8_t>(EntryType::kVoid)) continue;
    if (h.entry_type == kCommitEntryType) {
      auto marker = CommitMarker::decode(value);
      if (!marker) return fail(EngineError::corrupt_entry(at, "a replayed commit entry"));
      // These chunks join the list at their commit entry's place, behind that commit's appended
      // entries and ahead of the next commit's, whatever their file offsets are.
      for (const GapWrite& g : marker->gaps) {
        auto chunk = gap_chunk(fd, g.offset, g.length);
        if (!chunk) return fail(chunk.error());
        if (!*chunk) continue;
        // The length is the chunk's own: a 240-byte chunk in a 300-byte gap write takes 240 bytes.
        // It is read before the entry is moved away.
        out.filled_gaps.emplace_back(g.offset, (*chunk)->length);
        out.entries.push_back(std::move(**chunk));
      }
      continue;
    }
    if (h.entry_type == static_cast<std::uint8_t>(EntryType::kDeletionRecord)) {
      if (auto record = DeletionRecord::decode(value, h.entry_version)) {
        out.deletions.push_back(ReplayedDeletion{std::move(record->path), at});
      }
    }
    // Deletion records get here too, so they are indexed like other entries.
    out.entries.push_back(index_entry(h, *bytes, at));
  }
  return out;
}

}  // namespace zelkon::engine

// AppendWriter: appends entries, fills gaps, reads entries back, rewrites the header.
#include "engine/append_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace zelkon::engine {

std::uint8_t entry_type_code(std::uint8_t entry_type) {
  static constexpr std::uint8_t kCodes[9] = {0xFF, 0, 1, 2, 3, 4, 5, 7, 9};
  return entry_type <= 8 ? kCodes[entry_type] : 0xFF;
}

void TypedEntryList::push(std::uint8_t entry_type, Bytes key, Bytes value, std::uint8_t flags,
                          std::uint8_t compression) {
  entries.push_back(TypedEntry{std::move(key), std::move(value), entry_type,
                               entry_type_code(entry_type), flags, compression});
}

Result<AppendWriter> AppendWriter::create(const std::string& path) {
  auto fd = open_fd(path.c_str(), O_RDWR | O_CREAT | O_EXCL);
  if (!fd) return fail(fd.error());
  UniqueFd file(*fd);
  auto header = FileHeader::create_new(kHashBlake3);
  if (!header) return fail(header.error());
  if (auto r = write_initial_header(file.get(), *header); !r) return fail(r.error());
  auto rd = open_fd(path.c_str(), O_RDONLY);
  if (!rd) return fail(rd.error());
  return AppendWriter(path, std::move(*header), 0, std::move(file), UniqueFd(*rd),
                      kHeaderRegionSize);
}

Result<AppendWriter> AppendWriter::open(const std::string& path) {
  auto fd = open_fd(path.c_str(), O_RDWR);
  if (!fd) return fail(fd.error());
  UniqueFd file(*fd);
  auto pair = read_header_pair(file.get());
  if (!pair) return fail(pair.error());
  auto rd = open_fd(path.c_str(), O_RDONLY);
  if (!rd) return fail(rd.error());
  auto length = file_length(file.get());
  if (!length) return fail(length.error());
  return AppendWriter(path, std::move(pair->header), pair->active_slot, std::move(file),
                      UniqueFd(*rd), *length);
}

Result<std::pair<Bytes, std::uint64_t>> AppendWriter::build_entry(std::uint8_t entry_type,
                                                                  ByteSpan key, ByteSpan value,
                                                                  std::uint8_t flags,
                                                                  std::uint8_t compression) const {
  // The algorithm is checked first, the lengths next, and only then is the digest computed,
  // so that an oversized entry is refused without hashing it.
  if (header_.hash_algorithm != kHashBlake3) {
    return fail(EngineError::invalid_hash_algorithm(header_.hash_algorithm));
  }
  if (key.size() > kMaxEntryPart) {
    return fail(EngineError::invalid_input(
        fmt::format("key length {} exceeds maximum {} bytes", key.size(), kMaxEntryPart)));
  }
  if (value.size() > kMaxEntryPart) {
    return fail(EngineError::invalid_input(
        fmt::format("value length {} exceeds maximum {} bytes", value.size(), kMaxEntryPart)));
  }
  auto digest = entry_hash(entry_type, key, value, header_.hash_algorithm);
  if (!digest) return fail(digest.error());
  EntryHeader h;
  h.hash = std::move(*digest);
  h.timestamp = now_millis();
  h.key_length = static_cast<std::uint32_t>(key.size());
  h.value_length = static_cast<std::uint32_t>(value.size());
  h.hash_algorithm = header_.hash_algorithm;
  h.total_length = h.header_size() + h.key_length + h.value_length;
  h.compression = compression;
  h.entry_type = entry_type;
  h.flags = flags;
  return std::pair{h.encode(), h.timestamp};
}

Result<std::uint32_t> AppendWriter::write_at(std::uint64_t offset, std::uint8_t entry_type,
                                             ByteSpan key, ByteSpan value, std::uint8_t flags,
                                             std::uint8_t compression, std::uint64_t* timestamp) {
  auto built = build_entry(entry_type, key, value, flags, compression);
  if (!built) return fail(built.error());
  const Bytes& head = built->first;
  int fd = file_.get();
  if (auto r = pwrite_all(fd, head.data(), head.size(), offset); !r) return fail(r.error());
  note_written(offset, head);
  if (auto r = pwrite_all(fd, key.data(), key.size(), offset + head.size()); !r) {
    return fail(r.error());
  }
  note_written(offset + head.size(), key);
  if (auto r = pwrite_all(fd, value.data(), value.size(), offset + head.size() + key.size()); !r) {
    return fail(r.error());
  }
  note_written(offset + head.size() + key.size(), value);
  if (timestamp) *timestamp = built->second;
  return static_cast<std::uint32_t>(head.size() + key.size() + value.size());
}

Result<std::pair<std::uint64_t, std::uint32_t>> AppendWriter::append_entry(
    std::uint8_t entry_type, ByteSpan key, ByteSpan value, std::uint8_t flags,
    std::uint8_t compression) {
  std::uint64_t timestamp = 0;
  auto total = write_at(append_offset_, entry_type, key, value, flags, compression, &timestamp);
  if (!total) return fail(total.error());
  std::uint64_t offset = append_offset_;
  append_offset_ += *total;
  header_.entry_count += 1;
  header_.updated_at = timestamp;
  return std::pair{offset, *total};
}

Result<void> AppendWriter::append_batch(
    const TypedEntryList& batch, std::vector<std::pair<std::uint64_t, std::uint32_t>>& placed) {
  return append_batch_impl(batch, placed, nullptr);
}

Result<void> AppendWriter::append_batch_and_commit(
    const TypedEntryList& batch, std::vector<std::pair<std::uint64_t, std::uint32_t>>& placed,
    ByteSpan head) {
  return append_batch_impl(batch, placed, &head);
}

Result<void> AppendWriter::append_batch_impl(
    const TypedEntryList& batch, std::vector<std::pair<std::uint64_t, std::uint32_t>>& placed,
    const ByteSpan* commit_head) {
  // Entries are gathered into one buffer and written when it fills or the batch ends: a batch
  // costs a few writes instead of three per entry, and a commit entry that closes it rides on
  // the last of them.
  //
  // The buffer is sized once: grown by doubling it held up to twice its bytes, and three times
  // while it moved (12 MiB for a buffer of 4 MiB, the largest block of a first sync's commits).
  // A MiB a write keeps the writes of a commit few.
  constexpr std::size_t kWriteBuffer = 1 << 20;
  // A bound on an entry's fixed fields, and room for the commit entry that may follow.
  constexpr std::size_t kHeadRoom = 128;
  constexpr std::size_t kCommitRoom = 4 << 10;
  std::size_t batch_bytes_bound = 0;
  for (const TypedEntry& e : batch.entries) {
    batch_bytes_bound += kHeadRoom + e.key.size() + e.value.size();
    if (batch_bytes_bound >= kWriteBuffer) break;
  }
  Bytes pending;
  pending.reserve(std::min(batch_bytes_bound, kWriteBuffer) + kCommitRoom);
  std::uint64_t pending_at = append_offset_;
  std::size_t pending_count = 0;
  std::uint64_t last_timestamp = header_.updated_at;
  auto write_pending = [&]() -> Result<void> {
    if (pending.empty()) return {};
    make_room(pending_at, pending.size());
    if (auto r = pwrite_all(file_.get(), pending.data(), pending.size(), pending_at); !r) {
      placed.resize(placed.size() - pending_count);
      return r;
    }
    note_written(pending_at, pending);
    append_offset_ = pending_at + pending.size();
    header_.entry_count += pending_count;
    header_.updated_at = last_timestamp;
    pending_at = append_offset_;
    pending.clear();
    pending_count = 0;
    return {};
  };
  for (const TypedEntry& e : batch.entries) {
    auto built =
        build_entry(e.entry_type, e.key, e.value, e.flags | kBatchEntryFlag, e.compression);
    if (!built) {
      if (auto r = write_pending(); !r) return r;
      return fail(built.error());
    }
    const Bytes& head = built->first;
    const std::size_t total = head.size() + e.key.size() + e.value.size();
    if (!pending.empty() && pending.size() + total > kWriteBuffer) {
      if (auto r = write_pending(); !r) return r;
    }
    if (total > kWriteBuffer) {
      // A large entry is written from its own buffers rather than copied.
      const int fd = file_.get();
      const std::uint64_t at = append_offset_;
      make_room(at, total);
      if (auto r = pwrite_all(fd, head.data(), head.size(), at); !r) return r;
      note_written(at, head);
      if (auto r = pwrite_all(fd, e.key.data(), e.key.size(), at + head.size()); !r) return r;
      note_written(at + head.size(), e.key);
      if (auto r = pwrite_all(fd, e.value.data(), e.value.size(), at + head.size() + e.key.size());
          !r) {
        return r;
      }
      note_written(at + head.size() + e.key.size(), e.value);
      placed.emplace_back(at, static_cast<std::uint32_t>(total));
      append_offset_ = at + total;
      pending_at = append_offset_;
      header_.entry_count += 1;
      header_.updated_at = built->second;
      last_timestamp = built->second;
      continue;
    }
    placed.emplace_back(pending_at + pending.size(), static_cast<std::uint32_t>(total));
    pending.insert(pending.end(), head.begin(), head.end());
    pending.insert(pending.end(), e.key.begin(), e.key.end());
    pending.insert(pending.end(), e.value.begin(), e.value.end());
    ++pending_count;
    last_timestamp = built->second;
  }
  if (commit_head == nullptr) return write_pending();
  // The commit entry's CRC covers the stretch written so far and the pending bytes; when the
  // kept CRC does not cover the former, the batch is written first and the stretch read back.
  const std::uint64_t written_end = pending_at;
  if (pending.empty() || crc_start_ != commit_point_ || crc_end_ != written_end) {
    if (auto r = write_pending(); !r) return r;
    return append_commit_entry(*commit_head);
  }
  auto commit = commit_entry_bytes(*commit_head, crc32_of(crc_, pending));
  if (!commit) {
    if (auto r = write_pending(); !r) return r;
    return fail(commit.error());
  }
  const std::size_t batch_bytes = pending.size();
  pending.insert(pending.end(), commit->first.begin(), commit->first.end());
  make_room(pending_at, pending.size());
  if (auto r = pwrite_all(file_.get(), pending.data(), pending.size(), pending_at); !r) {
    placed.resize(placed.size() - pending_count);
    return r;
  }
  append_offset_ = pending_at + batch_bytes;
  header_.entry_count += pending_count;
  header_.updated_at = last_timestamp;
  commit_entry_written(*commit_head, commit->first.size(), commit->second);
  return {};
}

Result<std::uint32_t> AppendWriter::write_entry_at(std::uint64_t offset, std::uint8_t entry_type,
                                                   ByteSpan key, ByteSpan value, std::uint8_t flags,
                                                   std::uint8_t compression) {
  auto written = write_at(offset, entry_type, key, value, flags, compression, nullptr);
  if (written) gap_writes_.emplace_back(offset, *written);
  return written;
}

Result<void> AppendWriter::write_void(std::uint64_t offset, std::uint32_t size) {
  std::uint32_t minimum = header_size();
  if (size < minimum) {
    return fail(EngineError::corrupt_entry(
        offset, fmt::format("Void size {} is smaller than minimum entry size {}", size, minimum)));
  }
  Bytes zeros(size - minimum, 0);
  auto r = write_entry_at(offset, static_cast<std::uint8_t>(EntryType::kVoid), {}, zeros, 0, 0);
  if (!r) return fail(r.error());
  return {};
}

Result<void> AppendWriter::write_void_synced(std::uint64_t offset, std::uint32_t size) {
  if (auto r = write_void(offset, size); !r) return r;
  if (auto r = fsync_fd(file_.get()); !r) return r;
  note_synced();
  return {};
}

Result<Entry> AppendWriter::read_entry(std::uint64_t offset, bool verify) const {
  int fd = read_handle_.get();
  std::uint8_t fixed[kEntryFixedSize];
  if (auto r = pread_exact(fd, fixed, sizeof fixed, offset); !r) return fail(r.error());
  std::uint16_t algorithm = load_u16_le(fixed + 7);
  std::uint32_t header_size = entry_header_size(algorithm);
  if (header_size == 0) return fail(EngineError::invalid_hash_algorithm(algorithm));
  // Check the fixed fields before trusting the length for an allocation.
  if (auto h = EntryHeader::decode_fixed(ByteSpan(fixed, sizeof fixed)); !h) {
    return fail(h.error());
  }
  std::uint32_t total = load_u32_le(fixed + 27);
  if (total < header_size) {
    return fail(EngineError::corrupt_entry(
        offset, fmt::format("total_length ({}) is smaller than the entry header ({})", total,
                            header_size)));
  }
  // A damaged length must not make us allocate more than the file can hold.
  auto length = file_length(fd);
  if (!length) return fail(length.error());
  if (offset > *length || *length - offset < total) {
    return fail(EngineError::from_io(IoError::unexpected_eof("early EOF in read_exact_at")));
  }
  Bytes buffer(total);
  if (auto r = pread_exact(fd, buffer.data(), buffer.size(), offset); !r) return fail(r.error());
  return entry_from_buffer(offset, buffer, header_size, verify);
}

Result<Entry> AppendWriter::entry_from_buffer(std::uint64_t offset, ByteSpan buffer,
                                              std::uint32_t header_size, bool verify) const {
  const auto total = static_cast<std::uint32_t>(buffer.size());
  std::size_t cursor = 0;
  auto header = EntryHeader::decode(buffer, cursor);
  if (!header) return fail(header.error());
  std::uint64_t room = total - header_size;
  if (std::uint64_t{header->key_length} + header->value_length > room) {
    return fail(EngineError::corrupt_entry(
        offset, fmt::format("key_length ({}) + value_length ({}) exceeds total_length ({}) "
                            "minus header ({})",
                            header->key_length, header->value_length, total, header_size)));
  }
  Entry entry;
  auto key_begin = buffer.begin() + header_size;
  entry.key.assign(key_begin, key_begin + header->key_length);
  auto value_begin = key_begin + header->key_length;
  entry.value.assign(value_begin, value_begin + header->value_length);
  entry.header = std::move(*header);
  if (verify && !verify_entry_hash(entry.header, entry.key, entry.value)) {
    return fail(EngineError::corrupt_entry(
        offset, fmt::format("Hash verification failed for entry at offset {}. Data may be corrupt.",
                            offset)));
  }
  return entry;
}

// The entries a synced header names (HEAD, the log end) must be durable before it is: a header
// that reached the disk ahead of them would name data a power loss took away. write_header
// itself keeps that order for every header (log synced, header written, header synced), and
// fdatasync covers the file length a header names, so a full sync needs nothing more; another
// sync on either side would only repeat one just done, two system calls more per commit.
Result<void> AppendWriter::update_header_impl(const FileHeader& header, bool checkpoint) {
  FileHeader copy = header;
  copy.generation = header_.generation;
  // Only a checkpoint names its checkpoint entry; any other header names a hot tail (or none)
  // and an entry named earlier no longer ends at its log end.
  if (!checkpoint) copy.checkpoint_offset = 0;
  // Into the slot other than the last synced copy: after unsynced writes that is the slot
  // they used, so the synced copy stays whole until this one is.
  if (auto r = write_header(file_.get(), copy, durable_slot_); !r) return r;
  note_synced();
  durable_slot_ = active_slot_ = 1 - durable_slot_;
  synced_header_due_ = false;
  header_written(std::move(copy));
  return {};
}

void AppendWriter::make_room(std::uint64_t at, std::uint64_t size) {
  if (size >= kMinRoomAhead) return;
  const std::uint64_t end = at + size;
  const std::uint64_t truncations = truncation_count();
  if (end <= room_end_ && truncations == room_truncations_) return;
  room_end_ = 0;
  room_truncations_ = truncations;
  auto length = file_length(file_.get());
  if (!length) return;
  if (end <= *length) {
    room_end_ = *length;
    return;
  }
  constexpr std::uint64_t kBlock = 4096;
  const std::uint64_t ahead = std::clamp(end / 8, kMinRoomAhead, kMaxRoomAhead);
  const std::uint64_t target = (end + ahead + kBlock - 1) / kBlock * kBlock;
  // Only bytes beyond the file's end: those before the append's end are the append's own.
  // Written a page at a time: the page cache sizes its pages by the write, and a commit that
  // later dirties a few bytes of a large page would have the whole of it written back.
  static const Bytes zeros(kBlock, 0);
  for (std::uint64_t at = end; at < target;) {
    const std::size_t n = std::min<std::uint64_t>(zeros.size(), target - at);
    if (!pwrite_all(file_.get(), zeros.data(), n, at)) return;
    at += n;
  }
  room_end_ = target;
}

void AppendWriter::header_written(FileHeader header) {
  if (header.hot_tail_offset != 0) header.log_end = header.hot_tail_offset;
  header_ = std::move(header);
  commit_point_ = header_.log_end;
  restart_stretch_crc();
  appends_from_ = append_offset_;
  gap_writes_.clear();
}

void AppendWriter::note_written(std::uint64_t at, ByteSpan bytes) {
  if (bytes.empty()) return;
  if (at == crc_end_) {
    crc_ = crc32_of(crc_, bytes);
    crc_end_ += bytes.size();
  } else if (at < crc_end_ && at + bytes.size() > crc_start_) {
    // Bytes the kept CRC covers changed: it no longer describes the file.
    crc_start_ = crc_end_ = std::numeric_limits<std::uint64_t>::max();
  }
}

Result<std::uint32_t> AppendWriter::stretch_crc() const {
  if (crc_start_ == commit_point_ && crc_end_ == append_offset_) return crc_;
  return crc_of_range(file_.get(), commit_point_, append_offset_);
}

bool AppendWriter::can_commit_unsynced() const {
  return !synced_header_due_ && commit_point_ != 0 && appends_from_ == commit_point_ &&
         append_offset_ >= commit_point_ && header_.log_end != 0;
}

Result<std::pair<Bytes, std::uint64_t>> AppendWriter::commit_entry_bytes(ByteSpan head,
                                                                         std::uint32_t crc) {
  CommitMarker marker;
  marker.start = commit_point_;
  marker.crc = crc;
  marker.head.assign(head.begin(), head.end());
  for (const auto& [offset, length] : gap_writes_) {
    auto gap_crc = crc_of_range(file_.get(), offset, offset + length);
    if (!gap_crc) return fail(gap_crc.error());
    marker.gaps.push_back(GapWrite{offset, length, *gap_crc});
  }
  const Bytes key = commit_marker_key(commit_point_);
  const Bytes value = marker.encode();
  auto built = build_entry(kCommitEntryType, key, value, 0, 0);
  if (!built) return fail(built.error());
  Bytes bytes = std::move(built->first);
  bytes.insert(bytes.end(), key.begin(), key.end());
  bytes.insert(bytes.end(), value.begin(), value.end());
  return std::pair{std::move(bytes), built->second};
}

void AppendWriter::commit_entry_written(ByteSpan head, std::uint64_t length,
                                        std::uint64_t timestamp) {
  // The commit entry is no index entry: it does not count as one.
  append_offset_ += length;
  header_.updated_at = timestamp;
  header_.head_hash.assign(head.begin(), head.end());
  // In memory the header names the end of the committed log, as one written now would; the
  // log end stays at the last checkpoint, where an open starts its replay.
  header_.hot_tail_offset = append_offset_;
  commit_point_ = appends_from_ = append_offset_;
  restart_stretch_crc();
  gap_writes_.clear();
}

Result<void> AppendWriter::append_commit_entry(ByteSpan head) {
  auto crc = stretch_crc();
  if (!crc) return fail(crc.error());
  auto commit = commit_entry_bytes(head, *crc);
  if (!commit) return fail(commit.error());
  make_room(append_offset_, commit->first.size());
  if (auto r = pwrite_all(file_.get(), commit->first.data(), commit->first.size(), append_offset_);
      !r) {
    return r;
  }
  commit_entry_written(head, commit->first.size(), commit->second);
  return {};
}

Result<void> AppendWriter::update_header_unsynced(const FileHeader& header) {
  FileHeader copy = header;
  copy.generation = header_.generation;
  copy.hot_tail_offset = append_offset_;
  copy.checkpoint_offset = 0;
  if (auto r = write_header_unsynced(file_.get(), copy, durable_slot_); !r) return r;
  active_slot_ = 1 - durable_slot_;
  header_written(std::move(copy));
  return {};
}

void AppendWriter::adopt_commits(std::uint64_t end, ByteSpan head) {
  header_.head_hash.assign(head.begin(), head.end());
  header_.log_end = end;
  header_.hot_tail_offset = end;
  commit_point_ = end;
  append_offset_ = appends_from_ = end;
  restart_stretch_crc();
}

Result<void> AppendWriter::update_header(const FileHeader& header) {
  return update_header_impl(header, false);
}

Result<void> AppendWriter::update_header_synced(const FileHeader& header) {
  return update_header_impl(header, false);
}

Result<void> AppendWriter::update_header_checkpoint(const FileHeader& header) {
  return update_header_impl(header, true);
}

Result<void> AppendWriter::sync() {
  if (auto r = fdatasync_fd(file_.get()); !r) return r;
  note_synced();
  return {};
}

Result<void> AppendWriter::copy_range(std::uint64_t source, std::uint64_t destination,
                                      std::uint64_t length, std::uint64_t chunk) {
  if (chunk == 0) chunk = kCopyChunk;
  Bytes buffer(std::min(length, chunk));
  while (length > 0) {
    const std::uint64_t n = std::min(length, chunk);
    if (auto r = pread_exact(file_.get(), buffer.data(), n, source); !r) return r;
    if (auto r = pwrite_all(file_.get(), buffer.data(), n, destination); !r) return r;
    note_written(destination, ByteSpan(buffer.data(), n));
    source += n;
    destination += n;
    length -= n;
  }
  return {};
}

Result<EntryScanner> AppendWriter::scanner() const {
  auto fd = open_fd(path_.c_str(), O_RDONLY);
  if (!fd) return fail(fd.error());
  return EntryScanner::create(UniqueFd(*fd), false, false);
}

}  // namespace zelkon::engine

// AppendWriter: the one component that writes the database file (entries, voids, headers).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/binary_utils.h"
#include "engine/commit_log.h"
#include "engine/engine_error.h"
#include "engine/entry_scanner.h"
#include "engine/file_header.h"
#include "engine/file_io.h"
#include "engine/log_entry.h"
#include "engine/log_map.h"

namespace zelkon::engine {

// Entries waiting to be stored together; each carries the index type code of its type.
struct TypedEntry {
  Bytes key;
  Bytes value;
  std::uint8_t entry_type = 0;
  std::uint8_t type_code = 0;
  std::uint8_t flags = 0;        // the entry header's flags byte (1: a system path's entry)
  std::uint8_t compression = 0;  // the entry header's compression byte (1: a zstd frame)
};

struct TypedEntryList {
  std::vector<TypedEntry> entries;

  void push(std::uint8_t entry_type, Bytes key, Bytes value, std::uint8_t flags = 0,
            std::uint8_t compression = 0);
  bool empty() const { return entries.empty(); }
  std::size_t size() const { return entries.size(); }
};

// Index type code of an entry type (1..8 give 0, 1, 2, 3, 4, 5, 7, 9; others 0xFF).
std::uint8_t entry_type_code(std::uint8_t entry_type);

class AppendWriter {
 public:
  // A growth's copy of the log goes through one buffer of this size: its memory, not the
  // number of calls, is what matters (the copy is the peak of a large load's memory otherwise).
  static constexpr std::uint64_t kCopyChunk = std::uint64_t{1} << 20;  // 1 MiB
  // A commit that finds the file too short for its bytes lengthens it by zeros reaching this
  // far ahead: an eighth of the log, at least 64 KiB and at most 1 MiB.
  static constexpr std::uint64_t kMinRoomAhead = 64 << 10;
  static constexpr std::uint64_t kMaxRoomAhead = 1 << 20;

  // Creates a new file (fails if it exists) with copy A written; appends start at 512.
  static Result<AppendWriter> create(const std::string& path);
  // Opens an existing file; appends start at the file length until the caller moves them.
  static Result<AppendWriter> open(const std::string& path);

  // Appends at the append offset; returns (offset, total_length).
  Result<std::pair<std::uint64_t, std::uint32_t>> append_entry(std::uint8_t entry_type,
                                                               ByteSpan key, ByteSpan value,
                                                               std::uint8_t flags,
                                                               std::uint8_t compression);
  // Appends every entry of `batch` in order with its flags (plus kBatchEntryFlag) and
  // compression, as append_entry would one by one, but with few large writes; returns
  // (offset, total_length) per entry.
  // On an error the entries before the failing one stay appended (their places are in
  // `placed`) and the error is returned.
  Result<void> append_batch(const TypedEntryList& batch,
                            std::vector<std::pair<std::uint64_t, std::uint32_t>>& placed);
  // append_batch() followed by append_commit_entry(`head`), the commit entry going to the
  // disk in the same write as the batch's last entries. Only while can_commit_unsynced().
  // On an error no commit entry was written.
  Result<void> append_batch_and_commit(const TypedEntryList& batch,
                                       std::vector<std::pair<std::uint64_t, std::uint32_t>>& placed,
                                       ByteSpan head);
  // Writes an entry at `offset` (reuse of a gap); changes no writer state.
  Result<std::uint32_t> write_entry_at(std::uint64_t offset, std::uint8_t entry_type, ByteSpan key,
                                       ByteSpan value, std::uint8_t flags,
                                       std::uint8_t compression);
  Result<void> write_void(std::uint64_t offset, std::uint32_t size);
  Result<void> write_void_synced(std::uint64_t offset, std::uint32_t size);

  // Reads the entry at `offset`; with `verify` the digest must match.
  Result<Entry> read_entry(std::uint64_t offset, bool verify) const;
  // The same for an entry whose total length the index gives: the entry is read with one
  // read when the length is small and right; otherwise as above.
  Result<Entry> read_entry(std::uint64_t offset, bool verify, std::uint32_t expected_length) const;
  // The map read_entry() copies from, for asking for an entry ahead of the read; null
  // without a map.
  const LogMap* log_map() const { return map_.get(); }

  // Writes `header` (its generation replaced by the current one) into the inactive slot and
  // makes it current only on success.
  Result<void> update_header(const FileHeader& header);
  // The same with a full file sync before the header becomes current.
  Result<void> update_header_synced(const FileHeader& header);
  // A checkpoint's header: the only write that keeps `checkpoint_offset` (every other header
  // write clears it, see FileHeader::checkpoint_offset).
  Result<void> update_header_checkpoint(const FileHeader& header);

  // One-sync commits. A commit appends a commit entry over the log written since the last
  // commit point, syncs once, and writes the header naming its end without a sync of its own
  // (into the slot other than the last synced copy). That is only possible while the synced
  // header can be rolled forward to it: it carries a log end, appends ran on from that end,
  // no earlier commit's sync failed, and
  // a synced header was written since the open. Otherwise the caller writes a synced header.
  bool can_commit_unsynced() const;
  // Appends the commit entry naming `head`; the stretch it covers starts at the commit point.
  // HEAD in the in-memory header becomes `head` (the next checkpoint writes it).
  Result<void> append_commit_entry(ByteSpan head);
  // Writes `header` (its log end replaced by the append offset) with no sync.
  Result<void> update_header_unsynced(const FileHeader& header);
  // After a commit whose sync failed the pages may be lost while later syncs succeed: the
  // next commit writes a synced header instead of trusting the chain of commit entries.
  void note_sync_failed() { synced_header_due_ = true; }
  // A commit that failed is taken back from what readers see: HEAD in memory becomes `head`
  // again. Nothing is written.
  void restore_head(ByteSpan head) { header_.head_hash.assign(head.begin(), head.end()); }
  // Open: commits found behind the header's log end become the writer's state.
  void adopt_commits(std::uint64_t end, ByteSpan head);

  Result<void> sync();
  Result<void> copy_range(std::uint64_t source, std::uint64_t destination, std::uint64_t length,
                          std::uint64_t chunk = kCopyChunk);

  // A quiet scan of the committed log on a handle of its own.
  Result<EntryScanner> scanner() const;

  const std::string& path() const { return path_; }
  const FileHeader& header() const { return header_; }
  std::uint64_t append_offset() const { return append_offset_; }
  // The end of the log the last commit or header made durable: no later write goes below it
  // but into free gaps (after a sync that failed, not even that holds; see write_failed_).
  std::uint64_t commit_point() const { return commit_point_; }
  // The open, an index rebuild, a growth and a reclamation place the log here, in a file
  // others have written or cut: the room ahead is learnt again.
  void set_append_offset(std::uint64_t offset) {
    append_offset_ = offset;
    appends_from_ = offset;
    room_end_ = 0;
  }
  std::uint64_t active_slot() const { return active_slot_; }
  int fd() const { return file_.get(); }
  // How far the log was on the disk at the last sync this writer ran (or was told of with
  // note_synced()): read by readers that take no lock, which hand out only entries below it,
  // never one of a change whose sync has not ended (and may fail). Shared, so that a reader
  // may hold it beyond the writer's life, and a sync of commits run with no lock held (see
  // StorageEngine::SyncLater) moves it on too.
  std::shared_ptr<std::atomic<std::uint64_t>> synced_end() const { return synced_end_; }
  // Everything up to the append offset is on the disk (an open, a finished compacted file).
  void note_synced() { synced_end_->store(append_offset_, std::memory_order_release); }
  std::uint32_t header_size() const { return entry_header_size(header_.hash_algorithm); }

 private:
  AppendWriter(std::string path, FileHeader header, std::uint64_t slot, UniqueFd file,
               UniqueFd read_handle, std::uint64_t append_offset)
      : path_(std::move(path)),
        header_(std::move(header)),
        append_offset_(append_offset),
        active_slot_(slot),
        durable_slot_(slot),
        commit_point_(header_.log_end),
        crc_start_(commit_point_),
        crc_end_(commit_point_),
        appends_from_(append_offset),
        file_(std::move(file)),
        read_handle_(std::move(read_handle)),
        map_(LogMap::open(read_handle_.get())) {}

  // Builds the header and bytes of an entry; checks the algorithm, then the lengths.
  Result<std::pair<Bytes, std::uint64_t>> build_entry(std::uint8_t entry_type, ByteSpan key,
                                                      ByteSpan value, std::uint8_t flags,
                                                      std::uint8_t compression) const;
  Result<std::uint32_t> write_at(std::uint64_t offset, std::uint8_t entry_type, ByteSpan key,
                                 ByteSpan value, std::uint8_t flags, std::uint8_t compression,
                                 std::uint64_t* timestamp);
  Result<void> update_header_impl(const FileHeader& header, bool checkpoint);
  Result<void> append_batch_impl(const TypedEntryList& batch,
                                 std::vector<std::pair<std::uint64_t, std::uint32_t>>& placed,
                                 const ByteSpan* commit_head);
  // The bytes of the commit entry over the stretch since the commit point, whose CRC is `crc`,
  // and its timestamp; HEAD `head`.
  Result<std::pair<Bytes, std::uint64_t>> commit_entry_bytes(ByteSpan head, std::uint32_t crc);
  // After the commit entry of `length` bytes, naming `head`, was written at the append offset.
  void commit_entry_written(ByteSpan head, std::uint64_t length, std::uint64_t timestamp);
  // The commit point moved: the kept CRC starts over there.
  void restart_stretch_crc() {
    crc_start_ = crc_end_ = commit_point_;
    crc_ = 0;
  }
  // `bytes` were written at `at`: the kept CRC takes them when they continue its stretch.
  void note_written(std::uint64_t at, ByteSpan bytes);
  // The CRC of [commit_point_, append_offset_): the kept one when it covers exactly that
  // stretch, else read back from the file.
  Result<std::uint32_t> stretch_crc() const;
  // After any header write: the commit point moves to its log end.
  void header_written(FileHeader header);
  // Makes the file reach at least `at` + `size` before a commit's bytes are written there,
  // by zeros written ahead of them (see kMaxRoomAhead): a sync of bytes inside the file writes
  // them alone, while one that lengthens the file must also write its new size, a second
  // write to wait for on every commit. Zeros, not space merely reserved: a sync would have to
  // mark reserved space written. A failure leaves the append to lengthen the file itself.
  // A write of kMinRoomAhead or more (a batch's) lengthens the file itself: the zeros ahead of
  // it would reach the disk once as zeros and again as the log that overwrites them, twice
  // the bytes a bulk load syncs, to spare a write of the length that is small beside its own.
  void make_room(std::uint64_t at, std::uint64_t size);
  // The entry in `bytes`, exactly `length` bytes that the index says it spans, when its fixed
  // fields agree with that length and its digest checks; none otherwise. Scribbles on `bytes`.
  std::optional<Entry> checked_entry(std::uint8_t* bytes, std::uint32_t length) const;
  // Key, value and the checks that follow the fixed fields, from the whole entry in `buffer`.
  Result<Entry> entry_from_buffer(std::uint64_t offset, ByteSpan buffer, std::uint32_t header_size,
                                  bool verify) const;

  std::string path_;
  FileHeader header_;
  std::uint64_t append_offset_ = 0;
  std::uint64_t active_slot_ = 0;
  // The slot of the newest header known to be on the disk; unsynced writes never touch it.
  std::uint64_t durable_slot_ = 0;
  // Where the next commit's stretch of the log starts: the end of the last commit entry or
  // the log end of the last header written.
  std::uint64_t commit_point_ = 0;
  // The CRC-32 of the log in [crc_start_, crc_end_), kept as appends write it so that a commit
  // entry needs no read of the stretch it closes. A write that does not continue the stretch
  // (or lands inside it) leaves crc_end_ behind the append offset, and the commit then reads
  // the stretch back instead.
  std::uint64_t crc_start_ = 0;
  std::uint64_t crc_end_ = 0;
  std::uint32_t crc_ = 0;
  // Where the current run of appends began; a commit entry covers a stretch only when this
  // equals `commit_point_`.
  std::uint64_t appends_from_ = 0;
  // Set by a failed commit sync, and at open: a header an earlier process wrote without a
  // sync may sit in the page cache only, and unsynced writes would overwrite the other copy.
  // A synced header write (whose first sync puts the read copy on the disk) clears it.
  bool synced_header_due_ = true;
  // The file is known to reach this far (0: unknown) while truncation_count() still reads
  // room_truncations_: only a truncation shortens the file (a shutdown's checkpoint, or an
  // index flush that keeps entries in the hot tail, cuts it behind its hot tail through the
  // index's own handle), so commits ask the file its length only when they run out of room,
  // not after every checkpoint's header. A room remembered past a cut would not lose data,
  // only make the commits into it lengthen the file again.
  std::uint64_t room_end_ = 0;
  std::uint64_t room_truncations_ = 0;
  // Writes below the append offset since the last commit point.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> gap_writes_;
  UniqueFd file_;
  UniqueFd read_handle_;
  // Reads by index entry copy from here first (see read_entry()); null without a map.
  std::shared_ptr<const LogMap> map_;
  std::shared_ptr<std::atomic<std::uint64_t>> synced_end_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace zelkon::engine

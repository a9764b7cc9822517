// AppendWriter: the one component that writes the database file (entries, voids, headers).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/binary_utils.h"
#include "engine/engine_error.h"
#include "engine/entry_scanner.h"
#include "engine/file_header.h"
#include "engine/file_io.h"
#include "engine/log_entry.h"

namespace zelkon::engine {

// Entries waiting to be stored together; each carries the index type code of its type.
struct TypedEntry {
  Bytes key;
  Bytes value;
  std::uint8_t entry_type = 0;
  std::uint8_t type_code = 0;
  std::uint8_t flags = 0;  // the entry header's flags byte (1: a system path's entry)
};

struct TypedEntryList {
  std::vector<TypedEntry> entries;

  void push(std::uint8_t entry_type, Bytes key, Bytes value, std::uint8_t flags = 0);
  bool empty() const { return entries.empty(); }
  std::size_t size() const { return entries.size(); }
};

// Index type code of an entry type (1..8 give 0, 1, 2, 3, 4, 5, 7, 9; others 0xFF).
std::uint8_t entry_type_code(std::uint8_t entry_type);

class AppendWriter {
 public:
  static constexpr std::uint64_t kCopyChunk = 67108864;  // 64 MiB

  // Creates a new file (fails if it exists) with copy A written; appends start at 512.
  static Result<AppendWriter> create(const std::string& path);
  // Opens an existing file; appends start at the file length until the caller moves them.
  static Result<AppendWriter> open(const std::string& path);

  // Appends at the append offset; returns (offset, total_length).
  Result<std::pair<std::uint64_t, std::uint32_t>> append_entry(std::uint8_t entry_type,
                                                               ByteSpan key, ByteSpan value,
                                                               std::uint8_t flags,
                                                               std::uint8_t compression);
  // Appends every entry of `batch` in order with its flags and compression 0, as append_entry
  // would one by one, but with few large writes; returns (offset, total_length) per entry.
  // On an error the entries before the failing one stay appended (their places are in
  // `placed`) and the error is returned.
  Result<void> append_batch(const TypedEntryList& batch,
                            std::vector<std::pair<std::uint64_t, std::uint32_t>>& placed);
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

  // Writes `header` (its generation replaced by the current one) into the inactive slot and
  // makes it current only on success.
  Result<void> update_header(const FileHeader& header);
  // The same with a full file sync before the header becomes current.
  Result<void> update_header_synced(const FileHeader& header);

  Result<void> sync();
  Result<void> copy_range(std::uint64_t source, std::uint64_t destination, std::uint64_t length,
                          std::uint64_t chunk = kCopyChunk);

  // A quiet scan of the committed log on a handle of its own.
  Result<EntryScanner> scanner() const;

  const std::string& path() const { return path_; }
  const FileHeader& header() const { return header_; }
  std::uint64_t append_offset() const { return append_offset_; }
  void set_append_offset(std::uint64_t offset) { append_offset_ = offset; }
  std::uint64_t active_slot() const { return active_slot_; }
  int fd() const { return file_.get(); }
  std::uint32_t header_size() const { return entry_header_size(header_.hash_algorithm); }

 private:
  AppendWriter(std::string path, FileHeader header, std::uint64_t slot, UniqueFd file,
               UniqueFd read_handle, std::uint64_t append_offset)
      : path_(std::move(path)),
        header_(std::move(header)),
        append_offset_(append_offset),
        active_slot_(slot),
        file_(std::move(file)),
        read_handle_(std::move(read_handle)) {}

  // Builds the header and bytes of an entry; checks the algorithm, then the lengths.
  Result<std::pair<Bytes, std::uint64_t>> build_entry(std::uint8_t entry_type, ByteSpan key,
                                                      ByteSpan value, std::uint8_t flags,
                                                      std::uint8_t compression) const;
  Result<std::uint32_t> write_at(std::uint64_t offset, std::uint8_t entry_type, ByteSpan key,
                                 ByteSpan value, std::uint8_t flags, std::uint8_t compression,
                                 std::uint64_t* timestamp);
  Result<void> update_header_impl(const FileHeader& header, bool full_sync);
  // Key, value and the checks that follow the fixed fields, from the whole entry in `buffer`.
  Result<Entry> entry_from_buffer(std::uint64_t offset, ByteSpan buffer, std::uint32_t header_size,
                                  bool verify) const;

  std::string path_;
  FileHeader header_;
  std::uint64_t append_offset_ = 0;
  std::uint64_t active_slot_ = 0;
  UniqueFd file_;
  UniqueFd read_handle_;
};

}  // namespace zelkon::engine

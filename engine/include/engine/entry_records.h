// The records of the file-system layer: FileRecord, ChildEntry (and the flat directory index
// made of them) and SymlinkRecord, with their byte encoders and decoders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/binary_utils.h"
#include "engine/engine_error.h"

namespace zelkon::engine {

// How a record holds its content in place of chunks (the `inline_encoding` byte).
enum class InlineEncoding : std::uint8_t {
  kNone = 0,  // the content lies in chunks (or the file is empty)
  kPlain = 1,
  kZstd = 2,          // one zstd frame
  kZstdDocument = 3,  // one zstd frame made with document_dictionary()
};

// The dictionary of inline encoding 3: the text of small JSON documents of the shape the state
// store keeps (their member names and common values), which a frame of one document refers to
// instead of spelling them out. Part of the format: it never changes.
std::string_view document_dictionary();

// The value of a file: its path, media type, sizes, times and the hashes of its chunks, or, for
// a small document, the content itself (with no chunks).
struct FileRecord {
  std::string path;
  std::optional<std::string> content_type;
  std::uint64_t total_size = 0;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  Bytes metadata;
  std::vector<Bytes> chunk_hashes;
  InlineEncoding inline_encoding = InlineEncoding::kNone;
  Bytes inline_value;  // as `inline_encoding` says; empty with kNone

  // Both times are now; metadata is empty.
  static FileRecord make(std::string path, std::optional<std::string> content_type,
                         std::uint64_t total_size, std::vector<Bytes> chunk_hashes);
  // Encoded form; InvalidInput when a length does not fit its field.
  Result<Bytes> encode(std::size_t digest_length) const;
  // The compact form (a batch's records): a path whose last component begins with a digest in
  // hex keeps it as 32 bytes, the state documents' content type is one flag, and sizes and
  // counts are varints. Decoded as the plain form is, by decode(). A record kept only under
  // its `file_key` may leave its path out: whoever reads it looked it up by that path, and it
  // decodes with an empty one (see path_left_out()).
  enum class Path : std::uint8_t { kWritten, kLeftOut };
  Result<Bytes> encode_compact(Path path_form = Path::kWritten) const;
  // Whether an encoded record left its path out, so that it lies under its `file_key` only.
  static bool path_left_out(ByteSpan data);
  static Result<FileRecord> decode(ByteSpan data, std::size_t digest_length, std::uint8_t version);

  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

// Entry types a ChildEntry names (the log entry type codes).
inline constexpr std::uint8_t kChildFile = 2;
inline constexpr std::uint8_t kChildDirectory = 3;
inline constexpr std::uint8_t kChildSymlink = 8;

// One child of a directory index.
struct ChildEntry {
  std::uint8_t entry_type = 0;
  Bytes hash;
  std::uint64_t total_size = 0;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::string name;
  std::optional<std::string> content_type;
  std::uint64_t indexed_at = 0;
  std::uint64_t reserved = 0;

  // Always writes both trailing fields (indexed_at, reserved).
  Result<Bytes> encode(std::size_t digest_length) const;
  // The same appended to `out`; nothing is appended when it fails.
  Result<void> encode_into(Bytes& out) const;
  std::size_t encoded_size() const {
    return 45 + hash.size() + name.size() + (content_type ? content_type->size() : 0);
  }
  // The entry and the number of bytes it took; trailing fields cut off decode as 0.
  static Result<std::pair<ChildEntry, std::size_t>> decode(ByteSpan data, std::size_t digest_length,
                                                           std::uint8_t version);

  friend bool operator==(const ChildEntry&, const ChildEntry&) = default;
};

// A flat directory index value: the encoded records back to back.
Result<Bytes> encode_child_entries(const std::vector<ChildEntry>& entries,
                                   std::size_t digest_length);
// The same appended to `out` (a B-tree leaf puts them after its header).
Result<void> append_child_entries(Bytes& out, const std::vector<ChildEntry>& entries);
// The records in stored order; the first bad record fails the whole value.
Result<std::vector<ChildEntry>> decode_child_entries(ByteSpan value, std::size_t digest_length,
                                                     std::uint8_t version);

// The value of a symbolic link; only ever read by this program.
struct SymlinkRecord {
  std::string path;
  std::string target;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;

  static Result<SymlinkRecord> decode(ByteSpan data, std::uint8_t version);

  friend bool operator==(const SymlinkRecord&, const SymlinkRecord&) = default;
};

}  // namespace zelkon::engine

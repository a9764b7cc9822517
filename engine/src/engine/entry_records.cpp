// Encoding and decoding of FileRecord, ChildEntry, flat directory indexes and SymlinkRecord.
#include "engine/entry_records.h"

#include <zstd.h>

#include <array>

#include "engine/path_utils.h"

namespace zelkon::engine {

namespace {

// The plain form keeps path and type lengths in a u16, metadata length and chunk count in a u32.
// Encoders compare against these limits before the narrowing casts, which would otherwise wrap: a
// length of 65536 would be written as 0.
constexpr std::uint64_t kU16Max = 65535;
constexpr std::uint64_t kU32Max = 4294967295ULL;
// Flags of a compact file record: the last path component begins with a digest in hex; the
// content type is the one of the state documents.
constexpr std::uint8_t kCompactHexName = 0x01;
constexpr std::uint8_t kCompactJsonType = 0x02;
constexpr std::string_view kCompactRecordJson = "application/json";
// Since shorter records: the creation time as a varint; a record that holds its content writes
// neither an empty metadata and chunk count, nor the magic number every zstd frame begins
// with, nor its size when that is the content's; a digest name followed by ".json" (the state
// records) leaves that out.
constexpr std::uint8_t kCompactCreatedVarint = 0x04;
constexpr std::uint8_t kCompactHoldsContent = 0x08;
constexpr std::uint8_t kCompactJsonName = 0x10;
constexpr std::uint8_t kCompactSizeOfContent = 0x20;
// A record kept under its `file_key` only (a batch's state documents) need not say its path,
// which a reader looked the key up by: about a third of such a record.
constexpr std::uint8_t kCompactNoPath = 0x40;
// Together these bits are 0x7F, so 0x80 is the one bit decode_compact refuses as unknown. A flag
// changes which fields follow it, so a new one must be added here and handled by both
// encode_compact and decode_compact.
constexpr std::uint8_t kCompactKnownFlags = kCompactHexName | kCompactJsonType |
                                            kCompactCreatedVarint | kCompactHoldsContent |
                                            kCompactJsonName | kCompactSizeOfContent |
                                            kCompactNoPath;
constexpr std::string_view kCompactJsonSuffix = ".json";
// encode_compact drops these four bytes and decode_compact puts them back, so stored records
// depend on them staying exactly as they are.
constexpr std::array<std::uint8_t, 4> kZstdMagic{0x28, 0xB5, 0x2F, 0xFD};

bool zstd_inline(InlineEncoding encoding) {
  return encoding == InlineEncoding::kZstd || encoding == InlineEncoding::kZstdDocument;
}

// The size of the content an inline block holds, when it can be told without decoding it.
std::optional<std::uint64_t> inline_content_size(InlineEncoding encoding, ByteSpan value) {
  if (encoding == InlineEncoding::kPlain) return value.size();
  const std::uint64_t n = ZSTD_getFrameContentSize(value.data(), value.size());
  // A frame may leave its size out, and zstd reports that and a bad header as huge sentinel
  // numbers. Both become nullopt here so that neither is mistaken for a size.
  if (n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  return n;
}

// Whether a record holds its content without metadata and chunks, as a zstd frame begins.
bool holds_content(const FileRecord& r) {
  if (r.inline_encoding == InlineEncoding::kNone || !r.metadata.empty() ||
      !r.chunk_hashes.empty()) {
    return false;
  }
  const ByteSpan value = r.inline_value;
  // A value marked as zstd that does not begin with the magic number cannot be shortened, since
  // the decoder would put back four bytes that were not there. Such a value makes this false, and
  // encode_compact then writes it whole after an empty chunk count.
  return !zstd_inline(r.inline_encoding) ||
         (value.size() >= kZstdMagic.size() &&
          std::equal(kZstdMagic.begin(), kZstdMagic.end(), value.begin()));
}

// kNone is not accepted, because a record without inline content has no encoding byte. A byte
// refused here is corruption in a compact record but ignored trailing data in a plain one, so
// accepting a further value also changes how trailing bytes of plain records are read.
bool known_inline_encoding(std::uint8_t byte) {
  return byte == static_cast<std::uint8_t>(InlineEncoding::kPlain) ||
         byte == static_cast<std::uint8_t>(InlineEncoding::kZstd) ||
         byte == static_cast<std::uint8_t>(InlineEncoding::kZstdDocument);
}

// Both forms of a file record share version 0; FileRecord::decode tells them apart by their first
// two bytes, not by this number.
Result<void> check_version(std::uint8_t version) {
  if (version != 0) return fail(EngineError::invalid_entry_version(version));
  return {};
}

bool valid_utf8(ByteSpan bytes) {
  return utf8_error(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
      .empty();
}

}  // namespace

// Three sample documents that differ only in sync_status, with "synced" at the end, nearest to the
// data. A zstd frame compressed with this text as its dictionary needs the same bytes again to be
// decoded, so even a changed space matters to frames that already exist.
std::string_view document_dictionary() {
  // Most often met last: a zstd match close to the frame is the cheapest to name.
  static constexpr std::string_view kText =
      "{\n  \"path\": \"/\",\n  \"content_hash\": \"\",\n  \"size\": 0,\n"
      "  \"modified_at\": 1700000000000,\n  \"sync_status\": \"pending_push\",\n"
      "  \"last_synced_at\": 1700000000000\n}"
      "{\n  \"path\": \"/\",\n  \"content_hash\": \"\",\n  \"size\": 0,\n"
      "  \"modified_at\": 1700000000000,\n  \"sync_status\": \"pending_pull\",\n"
      "  \"last_synced_at\": 1700000000000\n}"
      "{\n  \"path\": \"/\",\n  \"content_hash\": \"\",\n  \"size\": 0,\n"
      "  \"modified_at\": 1700000000000,\n  \"sync_status\": \"synced\",\n"
      "  \"last_synced_at\": 1700000000000\n}";
  return kText;
}

FileRecord FileRecord::make(std::string path, std::optional<std::string> content_type,
                            std::uint64_t total_size, std::vector<Bytes> chunk_hashes) {
  FileRecord r;
  r.path = std::move(path);
  r.content_type = std::move(content_type);
  r.total_size = total_size;
  // One clock reading serves both fields, so a new record's times are equal and cannot differ by a
  // millisecond.
  r.created_at = r.updated_at = now_millis();
  r.chunk_hashes = std::move(chunk_hashes);
  return r;
}

// Writes the plain form, with fixed-width lengths. Hashes follow each other without lengths of
// their own, so each must have the digest length that is later passed to decode; the parameter
// here is not used to check it.
Result<Bytes> FileRecord::encode(std::size_t /*digest_length*/) const {
  const std::string_view type = content_type ? std::string_view(*content_type) : "";
  if (path.size() > kU16Max) {
    return fail(EngineError::invalid_input(
        fmt::format("Path too long: {} bytes exceeds u16 max (65535)", path.size())));
  }
  if (type.size() > kU16Max) {
    return fail(EngineError::invalid_input(
        fmt::format("Content type too long: {} bytes exceeds u16 max (65535)", type.size())));
  }
  if (metadata.size() > kU32Max) {
    return fail(EngineError::invalid_input(
        fmt::format("Metadata too large: {} bytes exceeds u32 max", metadata.size())));
  }
  if (chunk_hashes.size() > kU32Max) {
    return fail(EngineError::invalid_input(
        fmt::format("Too many chunk hashes: {} exceeds u32 max", chunk_hashes.size())));
  }
  Bytes out;
  // The fixed part is 36 bytes: two u16 lengths, three u64 fields and two u32 counts, so a record
  // with the path "/a" and nothing else takes 38. The 32 for each hash is an estimate for the
  // reservation, not a limit.
  out.reserve(36 + path.size() + type.size() + metadata.size() + chunk_hashes.size() * 32);
  put_u16(out, static_cast<std::uint16_t>(path.size()));
  put_bytes(out, path);
  put_u16(out, static_cast<std::uint16_t>(type.size()));
  put_bytes(out, type);
  put_u64(out, total_size);
  put_u64(out, created_at);
  put_u64(out, updated_at);
  put_u32(out, static_cast<std::uint32_t>(metadata.size()));
  put_bytes(out, metadata);
  put_u32(out, static_cast<std::uint32_t>(chunk_hashes.size()));
  for (const auto& h : chunk_hashes) put_bytes(out, h);
  if (inline_encoding != InlineEncoding::kNone) {
    // decode looks for an inline block only when the chunk count is 0, so content written behind
    // hashes would be lost on reading. Plain content "ab" adds 7 bytes: the encoding, a u32 length
    // and the two characters.
    if (!chunk_hashes.empty() || inline_value.size() > kU32Max) {
      return fail(
          EngineError::invalid_input(fmt::format("Inline content of {} with {} chunks and {} bytes",
                                                 path, chunk_hashes.size(), inline_value.size())));
    }
    out.push_back(static_cast<std::uint8_t>(inline_encoding));
    put_u32(out, static_cast<std::uint32_t>(inline_value.size()));
    put_bytes(out, inline_value);
  }
  return out;
}

// Looks at the header alone: a zero u16 marks the compact form and the third byte holds its flags.
// Fewer than three bytes give false, and true does not mean that the rest of the record will
// decode.
bool FileRecord::path_left_out(ByteSpan data) {
  return data.size() >= 3 && load_u16_le(data.data()) == 0 && (data[2] & kCompactNoPath) != 0;
}

// Writes a zero u16, the flags, then path, type, size, times and content in the order
// decode_compact reads them. With kLeftOut a path the record has is dropped, so the caller must be
// able to recover it from the key. A missing and an empty content type are written alike, and both
// come back as missing.
Result<Bytes> FileRecord::encode_compact(Path path_form) const {
  const std::string_view type = content_type ? std::string_view(*content_type) : "";
  const bool no_path = path_form == Path::kLeftOut;
  // A record decoded without its path has none and is written without one again.
  if ((path.empty() && !no_path) || path.size() > kU16Max || type.size() > kU16Max) {
    return fail(EngineError::invalid_input(
        fmt::format("Path of {} bytes or content type of {} bytes does not fit a record",
                    path.size(), type.size())));
  }
  if (inline_encoding != InlineEncoding::kNone && !chunk_hashes.empty()) {
    return fail(EngineError::invalid_input(fmt::format(
        "Inline content of {} with {} chunks", path, chunk_hashes.size())));
  }
  const std::size_t slash = path.rfind('/');
  // Without a slash, rfind gives npos and slash + 1 wraps to 0, so the name is the whole path. The
  // test for npos below keeps such a path out of the digest form.
  const std::string_view name = std::string_view(path).substr(slash + 1);
  const bool hex = !no_path && slash != std::string::npos && begins_with_hex_digest(name);
  const bool json = type == kCompactRecordJson;
  // The test of hex must come first: substr throws when the name is shorter than the digest. A
  // name ending in ".jsonl" does not match and has its suffix written out.
  const bool json_name = hex && name.substr(kHexDigestDigits) == kCompactJsonSuffix;
  // The fixed form costs 8 bytes, so a varint is used only when it is shorter. The time
  // 1700000000000 takes 6 bytes as a varint, while the largest u64 would take more than 8 and is
  // written fixed.
  const bool created_varint = varint_size(created_at) < 8;
  const bool alone = holds_content(*this);
  // An optional without a value equals no number, so a frame that does not state its size gets the
  // size written out. So does a frame of 320 bytes of text in a record whose total_size is 321.
  const bool size_of_content =
      alone && inline_content_size(inline_encoding, inline_value) == total_size;
  Bytes out;
  out.reserve(48 + path.size() + metadata.size() + chunk_hashes.size() * 32 +
              inline_value.size());
  // This stands where a plain record has its path length, and a zero there sends decode to the
  // compact reader.
  put_u16(out, 0);
  put_u8(out, static_cast<std::uint8_t>(
                  (hex ? kCompactHexName : 0) | (json ? kCompactJsonType : 0) |
                  (created_varint ? kCompactCreatedVarint : 0) |
                  (alone ? kCompactHoldsContent : 0) | (json_name ? kCompactJsonName : 0) |
                  (size_of_content ? kCompactSizeOfContent : 0) |
                  (no_path ? kCompactNoPath : 0)));
  if (no_path) {
    // Nothing: the key names the path.
  } else if (hex) {
    // The directory part keeps its final slash, and the 64 digits after it shrink to 32 bytes. For
    // "/sync/files/bench/", a digest and ".json", the path costs 1 + 18 + 32 = 51 bytes instead of
    // 87 characters and a length.
    put_varint(out, slash + 1);
    put_bytes(out, std::string_view(path).substr(0, slash + 1));
    put_hex_digest(out, name);
    if (!json_name) {
      put_varint(out, name.size() - kHexDigestDigits);
      put_bytes(out, name.substr(kHexDigestDigits));
    }
  } else {
    put_varint(out, path.size());
    put_bytes(out, path);
  }
  if (!json) {
    put_varint(out, type.size());
    put_bytes(out, type);
  }
  if (!size_of_content) put_varint(out, total_size);
  if (created_varint) {
    put_varint(out, created_at);
  } else {
    put_u64(out, created_at);
  }
  // The update time is stored relative to the creation time, so the creation time has to be
  // written, and read, first. An update time earlier than the creation time still round-trips.
  put_time_after(out, updated_at, created_at);
  if (alone) {
    out.push_back(static_cast<std::uint8_t>(inline_encoding));
    const std::size_t skip = zstd_inline(inline_encoding) ? kZstdMagic.size() : 0;
    // The length counts the bytes actually written: a 30-byte zstd frame is stored as length 26
    // and its last 26 bytes. Plain content is not shortened.
    put_varint(out, inline_value.size() - skip);
    out.insert(out.end(), inline_value.begin() + static_cast<std::ptrdiff_t>(skip),
               inline_value.end());
    return out;
  }
  put_varint(out, metadata.size());
  put_bytes(out, metadata);
  put_varint(out, chunk_hashes.size());
  for (const auto& h : chunk_hashes) put_bytes(out, h);
  // Inline content gets here when the record also has metadata, or when its zstd value lacks the
  // magic number. The check at the top ensures that the chunk count just written is 0, which the
  // reader requires before it looks for this block.
  if (inline_encoding != InlineEncoding::kNone) {
    out.push_back(static_cast<std::uint8_t>(inline_encoding));
    put_varint(out, inline_value.size());
    put_bytes(out, inline_value);
  }
  return out;
}

namespace {

// The compact form after its leading u16 0 (a plain record's path is never empty).
Result<FileRecord> decode_compact(ByteSpan data, std::size_t digest_length) {
  FileRecord r;
  std::size_t cur = 2;
  auto flags = read_u8(data, cur);
  if (!flags) return fail(flags.error());
  const bool no_path = (*flags & kCompactNoPath) != 0;
  // Besides unknown bits, this refuses flags that make no sense together: a ".json" suffix without
  // a digest, a digest in a path that is left out, and a content size without content. So 0x20
  // alone fails although the bit is known, while 0x28 passes.
  if ((*flags & ~kCompactKnownFlags) != 0 ||
      ((*flags & kCompactJsonName) != 0 && (*flags & kCompactHexName) == 0) ||
      (no_path && (*flags & kCompactHexName) != 0) ||
      ((*flags & kCompactSizeOfContent) != 0 && (*flags & kCompactHoldsContent) == 0)) {
    return fail(EngineError::corrupt_entry(
        cur - 1, fmt::format("Unknown compact file record flags: 0x{:02x}", *flags)));
  }
  // A varint length that the bytes left can hold, then UTF-8 text or bytes of that length.
  auto length = [&]() -> Result<std::size_t> {
    auto n = read_varint(data, cur);
    if (!n) return fail(n.error());
    // The comparison is made on the full varint, before it is narrowed to size_t and before
    // anything is allocated for it. With 3 bytes left, a length of 200 ends here.
    if (*n > data.size() - cur) return fail(EngineError::unexpected_eof());
    return static_cast<std::size_t>(*n);
  };
  auto text = [&]() -> Result<std::string> {
    auto n = length();
    if (!n) return fail(n.error());
    return read_utf8(data, cur, *n);
  };
  auto blob = [&]() -> Result<Bytes> {
    auto n = length();
    if (!n) return fail(n.error());
    return read_bytes(data, cur, *n);
  };
  if (!no_path) {
    auto first = text();
    if (!first) return fail(first.error());
    r.path = std::move(*first);
  }
  if ((*flags & kCompactHexName) != 0) {
    // append_hex_digest is given a bare pointer and cannot see where the data ends, so the bytes
    // must be counted first.
    if (data.size() - cur < kHexDigestDigits / 2) return fail(EngineError::unexpected_eof());
    append_hex_digest(r.path, data.data() + cur);
    cur += kHexDigestDigits / 2;
    if ((*flags & kCompactJsonName) != 0) {
      r.path += kCompactJsonSuffix;
    } else {
      auto rest = text();
      if (!rest) return fail(rest.error());
      r.path += *rest;
    }
  }
  if (r.path.empty() && !no_path) {
    return fail(EngineError::corrupt_entry(cur, "Compact file record without a path"));
  }
  if ((*flags & kCompactJsonType) != 0) {
    r.content_type = std::string(kCompactRecordJson);
  } else {
    auto type = text();
    if (!type) return fail(type.error());
    if (!type->empty()) r.content_type = std::move(*type);
  }
  const bool alone = (*flags & kCompactHoldsContent) != 0;
  const bool size_of_content = (*flags & kCompactSizeOfContent) != 0;
  // When the size was left out, total_size is filled in further down, once the inline value has
  // been rebuilt.
  if (!size_of_content) {
    auto size = read_varint(data, cur);
    if (!size) return fail(size.error());
    r.total_size = *size;
  }
  auto created =
      (*flags & kCompactCreatedVarint) != 0 ? read_varint(data, cur) : read_u64(data, cur);
  if (!created) return fail(created.error());
  r.created_at = *created;
  auto updated = read_time_after(data, cur, r.created_at);
  if (!updated) return fail(updated.error());
  r.updated_at = *updated;
  if (alone) {
    auto encoding = read_u8(data, cur);
    if (!encoding) return fail(encoding.error());
    if (!known_inline_encoding(*encoding)) {
      return fail(EngineError::corrupt_entry(
          cur - 1, fmt::format("Unknown inline encoding in compact file record: {}", *encoding)));
    }
    r.inline_encoding = static_cast<InlineEncoding>(*encoding);
    auto n = length();
    if (!n) return fail(n.error());
    // The magic number goes in before the stored bytes, because inline_content_size needs an
    // intact frame header to find the size. The stored length n does not include these four bytes.
    if (zstd_inline(r.inline_encoding)) {
      r.inline_value.assign(kZstdMagic.begin(), kZstdMagic.end());
    }
    const auto from = data.begin() + static_cast<std::ptrdiff_t>(cur);
    r.inline_value.insert(r.inline_value.end(), from, from + static_cast<std::ptrdiff_t>(*n));
    if (size_of_content) {
      const auto size = inline_content_size(r.inline_encoding, r.inline_value);
      // The record relies on the frame for its size, so a frame that does not state one leaves
      // nothing to fill total_size with.
      if (!size) {
        return fail(EngineError::corrupt_entry(
            cur, "Compact file record's inline frame does not state its content size"));
      }
      r.total_size = *size;
    }
    cur += *n;
  } else {
    auto meta = blob();
    if (!meta) return fail(meta.error());
    r.metadata = std::move(*meta);
    auto count = read_varint(data, cur);
    if (!count) return fail(count.error());
    // The count can be any u64, and multiplying it by the digest length could wrap, so the check
    // divides instead. With 70 bytes left and 32-byte digests, at most 2 hashes are accepted. The
    // test for zero keeps the division defined.
    if (digest_length != 0 && *count > (data.size() - cur) / digest_length) {
      return fail(EngineError::unexpected_eof());
    }
    r.chunk_hashes.reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto h = read_bytes(data, cur, digest_length);
      if (!h) return fail(h.error());
      r.chunk_hashes.push_back(std::move(*h));
    }
    // An inline block can follow only a chunk count of 0. Bytes left after actual hashes fall
    // through to the end check and are refused.
    if (*count == 0 && cur < data.size()) {
      const std::uint8_t encoding = data[cur++];
      if (!known_inline_encoding(encoding)) {
        return fail(EngineError::corrupt_entry(
            cur - 1, fmt::format("Unknown inline encoding in compact file record: {}", encoding)));
      }
      r.inline_encoding = static_cast<InlineEncoding>(encoding);
      auto value = blob();
      if (!value) return fail(value.error());
      r.inline_value = std::move(*value);
    }
  }
  // Unlike the plain form, the compact form tolerates no trailing bytes.
  if (cur != data.size()) {
    return fail(EngineError::corrupt_entry(cur, "Bytes after the end of a compact file record"));
  }
  return r;
}

}  // namespace

// Reads both forms of a file record. Callers need not know which one they hold, but must pass the
// digest length the hashes were written with.
Result<FileRecord> FileRecord::decode(ByteSpan data, std::size_t digest_length,
                                      std::uint8_t version) {
  if (auto v = check_version(version); !v) return fail(v.error());
  // Data shorter than two bytes is left to the plain path, where reading the path length reports
  // the unexpected end.
  if (data.size() >= 2 && load_u16_le(data.data()) == 0) return decode_compact(data, digest_length);
  FileRecord r;
  std::size_t cur = 0;
  auto path_len = read_u16(data, cur);
  if (!path_len) return fail(path_len.error());
  auto path = read_utf8(data, cur, *path_len);
  if (!path) return fail(path.error());
  r.path = std::move(*path);
  auto type_len = read_u16(data, cur);
  if (!type_len) return fail(type_len.error());
  if (*type_len != 0) {
    auto type = read_utf8(data, cur, *type_len);
    if (!type) return fail(type.error());
    r.content_type = std::move(*type);
  }
  // The order of the pointers is the order of the fields in the record: size, creation time,
  // update time.
  for (std::uint64_t* field : {&r.total_size, &r.created_at, &r.updated_at}) {
    auto v = read_u64(data, cur);
    if (!v) return fail(v.error());
    *field = *v;
  }
  auto meta_len = read_u32(data, cur);
  if (!meta_len) return fail(meta_len.error());
  auto meta = read_bytes(data, cur, *meta_len);
  if (!meta) return fail(meta.error());
  r.metadata = std::move(*meta);
  auto count = read_u32(data, cur);
  if (!count) return fail(count.error());
  // The count comes from the file: check it against the bytes left before reserving anything.
  if (digest_length != 0 &&
      static_cast<std::uint64_t>(*count) * digest_length > data.size() - cur) {
    return fail(EngineError::unexpected_eof());
  }
  r.chunk_hashes.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto h = read_bytes(data, cur, digest_length);
    if (!h) return fail(h.error());
    r.chunk_hashes.push_back(std::move(*h));
  }
  // Engines before inline content wrote nothing here, and readers ignored what follows the
  // hashes: bytes that do not start an inline block are still ignored.
  if (*count == 0 && cur < data.size() && known_inline_encoding(data[cur])) {
    r.inline_encoding = static_cast<InlineEncoding>(data[cur++]);
    // Once the encoding byte has been recognised the block must be complete: a cut length or value
    // fails the whole record and is not ignored as trailing data. Bytes after the block are not
    // looked at.
    auto length = read_u32(data, cur);
    if (!length) return fail(length.error());
    auto value = read_bytes(data, cur, *length);
    if (!value) return fail(value.error());
    r.inline_value = std::move(*value);
  }
  return r;
}

Result<Bytes> ChildEntry::encode(std::size_t /*digest_length*/) const {
  Bytes out;
  out.reserve(encoded_size());
  if (auto r = encode_into(out); !r) return fail(r.error());
  return out;
}

// Appends one entry to out. Both limits are checked before the first write, so a failure leaves
// out as it was. The fixed fields take 45 bytes, so with a 32-byte hash, no name and no type an
// entry is 77 bytes.
Result<void> ChildEntry::encode_into(Bytes& out) const {
  const std::string_view type = content_type ? std::string_view(*content_type) : "";
  if (name.size() > kU16Max) {
    return fail(EngineError::invalid_input(
        fmt::format("Name too long: {} bytes exceeds u16 max (65535)", name.size())));
  }
  if (type.size() > kU16Max) {
    return fail(EngineError::invalid_input(
        fmt::format("Content type too long: {} bytes exceeds u16 max (65535)", type.size())));
  }
  put_u8(out, entry_type);
  // The hash has no length in front of it. One that is not exactly the reader's digest length
  // would shift every field after it.
  put_bytes(out, hash);
  put_u64(out, total_size);
  put_u64(out, created_at);
  put_u64(out, updated_at);
  put_u16(out, static_cast<std::uint16_t>(name.size()));
  put_bytes(out, name);
  put_u16(out, static_cast<std::uint16_t>(type.size()));
  put_bytes(out, type);
  put_u64(out, indexed_at);
  put_u64(out, reserved);
  return {};
}

// Returns the entry and the number of bytes it took, so that a caller holding several entries in a
// row knows where the next begins. The type byte is taken as it is, without a check of its value.
Result<std::pair<ChildEntry, std::size_t>> ChildEntry::decode(ByteSpan data,
                                                              std::size_t digest_length,
                                                              std::uint8_t version) {
  if (auto v = check_version(version); !v) return fail(v.error());
  if (data.empty() || data.size() < 1 + digest_length) return fail(EngineError::unexpected_eof());
  ChildEntry e;
  e.entry_type = data[0];
  e.hash.assign(data.begin() + 1, data.begin() + 1 + static_cast<std::ptrdiff_t>(digest_length));
  // This one check covers the unchecked loads that follow: the type byte, the hash, three u64
  // fields and the u16 name length, 59 bytes in all for a 32-byte digest.
  if (data.size() < digest_length + 27) return fail(EngineError::unexpected_eof());
  std::size_t cur = 1 + digest_length;
  e.total_size = load_u64_le(data.data() + cur);
  e.created_at = load_u64_le(data.data() + cur + 8);
  e.updated_at = load_u64_le(data.data() + cur + 16);
  const std::uint16_t name_len = load_u16_le(data.data() + cur + 24);
  cur += 26;
  auto name = read_utf8(data, cur, name_len);
  if (!name) return fail(name.error());
  e.name = std::move(*name);
  auto type_len = read_u16(data, cur);
  if (!type_len) return fail(type_len.error());
  if (*type_len != 0) {
    auto type = read_utf8(data, cur, *type_len);
    if (!type) return fail(type.error());
    e.content_type = std::move(*type);
  }
  // An entry may end before indexed_at or before reserved, and the missing fields keep their
  // defaults. With 3 bytes cut off, indexed_at is read and the 5 bytes left are not counted as
  // used. Such a short entry can stand only at the end of an index, since bytes of a following
  // entry would be read as these fields.
  if (data.size() - cur >= 8) {
    e.indexed_at = load_u64_le(data.data() + cur);
    cur += 8;
    if (data.size() - cur >= 8) {
      e.reserved = load_u64_le(data.data() + cur);
      cur += 8;
    }
  }
  return std::pair<ChildEntry, std::size_t>(std::move(e), cur);
}

Result<Bytes> encode_child_entries(const std::vector<ChildEntry>& entries,
                                   std::size_t /*digest_length*/) {
  Bytes out;
  if (auto r = append_child_entries(out, entries); !r) return fail(r.error());
  return out;
}

// Adds all the entries or none. Summing the sizes first lets the buffer grow once, and the entries
// follow each other in the given order with neither a count nor separators.
Result<void> append_child_entries(Bytes& out, const std::vector<ChildEntry>& entries) {
  const std::size_t start = out.size();
  std::size_t size = start;
  for (const auto& e : entries) size += e.encoded_size();
  out.reserve(size);
  for (const auto& e : entries) {
    if (auto r = e.encode_into(out); !r) {
      // Entries before the failing one are already in the buffer, so it is cut back to the length
      // it had on entry.
      out.resize(start);
      return r;
    }
  }
  return {};
}

// The index has no count, so entries are read until the bytes run out, and an empty value is an
// empty list. Each decoded entry uses at least digest_length + 29 bytes, so the loop moves
// forward. One bad entry fails the whole list.
Result<std::vector<ChildEntry>> decode_child_entries(ByteSpan value, std::size_t digest_length,
                                                     std::uint8_t version) {
  // Checked here as well as in each entry, so that an empty value with an unknown version fails
  // too.
  if (auto v = check_version(version); !v) return fail(v.error());
  std::vector<ChildEntry> out;
  std::size_t pos = 0;
  while (pos < value.size()) {
    auto one = ChildEntry::decode(value.subspan(pos), digest_length, 0);
    if (!one) return fail(one.error());
    out.push_back(std::move(one->first));
    pos += one->second;
  }
  return out;
}

// The layout is a u16 length and the path, a u16 length and the target, then two u64 times, at
// least 20 bytes. Every data error is reported as corruption at offset 0, including data that ends
// early. Bytes after the times are ignored.
Result<SymlinkRecord> SymlinkRecord::decode(ByteSpan data, std::uint8_t version) {
  if (auto v = check_version(version); !v) return fail(v.error());
  auto corrupt = [](std::string_view text) {
    return fail(EngineError::corrupt_entry(0, std::string(text)));
  };
  if (data.size() <= 3) return corrupt("SymlinkRecord data too short");
  const std::size_t n = load_u16_le(data.data());
  // The 4 stands for the two u16 lengths, so this check also covers the load of the target length
  // at n + 2.
  if (data.size() < n + 4) return corrupt("SymlinkRecord data too short for path");
  ByteSpan path = data.subspan(2, n);
  if (!valid_utf8(path)) return corrupt("Invalid UTF-8 in symlink path");
  const std::size_t t = load_u16_le(data.data() + n + 2);
  // The lengths are held as size_t, so the sum cannot wrap at 16 bits. For path "/l" and target
  // "/t" it is 2 + 4 + 2 + 16 = 24 bytes, with the creation time at offset 8 and the update time
  // at 16.
  if (data.size() < n + 4 + t + 16) {
    return corrupt("SymlinkRecord data too short for target + timestamps");
  }
  ByteSpan target = data.subspan(n + 4, t);
  if (!valid_utf8(target)) return corrupt("Invalid UTF-8 in symlink target");
  SymlinkRecord r;
  r.path.assign(path.begin(), path.end());
  r.target.assign(target.begin(), target.end());
  r.created_at = load_u64_le(data.data() + n + 4 + t);
  r.updated_at = load_u64_le(data.data() + n + 12 + t);
  return r;
}

}  // namespace zelkon::engine

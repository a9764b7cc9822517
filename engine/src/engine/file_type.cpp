// The signature table of the file-type detector.
#include "engine/file_type.h"

#include <string_view>

namespace zelkon::engine {

namespace {

// Finds a media type by comparing the leading bytes of some content with a table of byte patterns,
// each tied to a fixed offset. One walk over the table decides, so the order of entries settles
// overlaps, and no state is kept between calls. The patterns need the sv suffix: it keeps embedded
// zero bytes, as in the TIFF marks, where a plain C string would end early.
struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view media_type;
};

using namespace std::string_view_literals;

// Checked in order; the first match wins, so more specific entries come first.
constexpr Signature kSignatures[] = {
    {0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    {0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    {0, "GIF87a"sv, "image/gif"},
    {0, "GIF89a"sv, "image/gif"},
    {0, "II*\0"sv, "image/tiff"},
    {0, "MM\0*"sv, "image/tiff"},
    {8, "WEBP"sv, "image/webp"},
    {8, "WAVE"sv, "audio/x-wav"},
    {8, "AVI "sv, "video/x-msvideo"},
    {0, "%PDF-"sv, "application/pdf"},
    {0, "PK\x03\x04"sv, "application/zip"},
    {0, "\x1f\x8b"sv, "application/gzip"},
    {0, "\x28\xb5\x2f\xfd"sv, "application/zstd"},
    {0, "BZh"sv, "application/x-bzip2"},
    {0,
     "\xFD"
     "7zXZ\0"sv,
     "application/x-xz"},
    {0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    {0, "Rar!\x1a\x07"sv, "application/vnd.rar"},
    {257, "ustar"sv, "application/x-tar"},
    {0,
     "\x7f"
     "ELF"sv,
     "application/x-executable"},
    {0, "\0asm"sv, "application/wasm"},
    {0, "SQLite format 3\0"sv, "application/vnd.sqlite3"},
    {0, "ID3\x03"sv, "audio/mpeg"},
    {0, "ID3\x04"sv, "audio/mpeg"},
    {0, "OggS"sv, "audio/ogg"},
    {0, "fLaC"sv, "audio/x-flac"},
    {4, "ftyp"sv, "video/mp4"},
    {0, "\x1a\x45\xdf\xa3"sv, "video/x-matroska"},
    {0, "wOFF"sv, "font/woff"},
    {0, "wOF2"sv, "font/woff2"},
    {32769, "CD001"sv, "application/x-iso9660-image"},
};

}  // namespace

std::string sniff_media_type(ByteSpan prefix) {
  if (prefix.empty()) return "application/x-empty";
  for (const auto& sig : kSignatures) {
    // Too few bytes rule out this entry only, and shorter patterns further down can still match.
    // The tar mark, for one, needs 257 + 5 = 262 bytes.
    if (prefix.size() < sig.offset + sig.magic.size()) continue;
    // The cast matters where char is signed: 0x89 would be -119 there and never equal the input's
    // 137.
    if (std::equal(sig.magic.begin(), sig.magic.end(),
                   prefix.begin() + static_cast<std::ptrdiff_t>(sig.offset),
                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
      return std::string(sig.media_type);
    }
  }
  return "application/octet-stream";
}

}  // namespace zelkon::engine

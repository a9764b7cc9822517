// Gzip compression over libdeflate, whose whole-buffer compressor is several times faster
// than zlib's streaming one at the same level.
#include "api/http/gzip_text.h"

#include <libdeflate.h>

#include <array>
#include <memory>
#include <new>

namespace zelkon::api {
namespace {

struct FreeCompressor {
  void operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
  }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

// A compressor holds a few hundred KiB of tables: each worker thread keeps one per level
// rather than allocating them for every answer.
libdeflate_compressor& compressor(int level) {
  thread_local std::array<Compressor, 13> compressors;
  Compressor& kept = compressors.at(static_cast<std::size_t>(level));
  if (!kept) kept.reset(libdeflate_alloc_compressor(level));
  if (!kept) throw std::bad_alloc();
  return *kept;
}

}  // namespace

std::string gzip_text(std::string_view text, int level) {
  libdeflate_compressor& c = compressor(level);
  std::string out(libdeflate_gzip_compress_bound(&c, text.size()), '\0');
  // The bound always fits, so the size is never 0.
  const std::size_t size =
      libdeflate_gzip_compress(&c, text.data(), text.size(), out.data(), out.size());
  out.resize(size);
  return out;
}

}  // namespace zelkon::api

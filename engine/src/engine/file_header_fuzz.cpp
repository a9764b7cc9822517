// Fuzz target: the file header decoder and the choice between the two header copies.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "engine/file_header.h"
#include "engine/file_io.h"

using namespace zelkon::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto header = FileHeader::decode(ByteSpan(data, size));
  if (header) {
    // Whatever decodes must encode back to bytes that decode to the same header, but for the
    // one field encoding settles: a set hot tail is written as the log's end too, so that the
    // two never disagree on disk (bytes made by hand can make them disagree).
    FileHeader expected = *header;
    if (expected.hot_tail_offset != 0) expected.log_end = expected.hot_tail_offset;
    auto bytes = header->encode();
    auto again = FileHeader::decode(bytes);
    if (!again || !(*again == expected)) std::abort();
    // And bytes that encoding made come back whole.
    if (again->encode() != bytes) std::abort();
  }
  // The same bytes as a whole file: both copies, short files, one valid copy.
  int fd = ::memfd_create("file_header_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  UniqueFd file(fd);
  if (size > 0 && !pwrite_all(file.get(), data, size, 0)) return 0;
  auto pair = read_header_pair(file.get());
  if (pair && pair->active_slot > 1) std::abort();
  return 0;
}

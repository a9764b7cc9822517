// Fuzz target: the entry header decoder and the log scanner over arbitrary bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <variant>

#include "engine/entry_scanner.h"
#include "engine/file_io.h"
#include "engine/log.h"

using namespace zelkon::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    set_log_capture([](LogLevel, std::string_view, std::string_view) {});
    return true;
  }();
  (void)quiet;
  std::size_t cursor = 0;
  auto header = EntryHeader::decode(ByteSpan(data, size), cursor);
  if (header && cursor > size) std::abort();

  int fd = ::memfd_create("entry_scanner_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  UniqueFd file(fd);
  if (size > 0 && !pwrite_all(file.get(), data, size, 0)) return 0;
  for (bool report : {false, true}) {
    int dup = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return 0;
    EntryScanner scanner = EntryScanner::over_range(UniqueFd(dup), 0, size, report);
    // Every call advances or ends the scan: the number of items is bounded by the input.
    std::size_t items = 0;
    std::uint64_t last = 0;
    while (true) {
      ScanItem item = scanner.next();
      if (std::holds_alternative<std::monostate>(item)) break;
      if (auto* e = std::get_if<ScannedEntry>(&item)) {
        if (e->offset + e->header.total_length > size) std::abort();
        if (e->key.size() != e->header.key_length) std::abort();
        if (e->value.size() != e->header.value_length) std::abort();
      }
      if (++items > size + 1 || scanner.position() < last) std::abort();
      last = scanner.position();
    }
  }
  // The same bytes as a database file, its header choosing the scan range.
  int dup = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return 0;
  auto scanner = EntryScanner::create(UniqueFd(dup), true, true);
  if (scanner) {
    std::size_t items = 0;
    while (!std::holds_alternative<std::monostate>(scanner->next())) {
      if (++items > size + 1) std::abort();
    }
  }
  return 0;
}

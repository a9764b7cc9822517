// EntryScanner: sequential log walk with digest checks and resynchronisation on damage.
#include "engine/entry_scanner.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/file_header.h"
#include "engine/log.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kModule = "entry_scanner";

// Reads exactly `size` bytes; a short read is the I/O error "failed to fill whole buffer".
Result<void> read_exact(int fd, std::uint8_t* buf, std::size_t size, std::uint64_t offset) {
  auto r = pread_exact(fd, buf, size, offset);
  if (!r && r.error().kind() == EngineErrorKind::UnexpectedEof) {
    return fail(EngineError::from_io(IoError::other("failed to fill whole buffer")));
  }
  return r;
}

}  // namespace

Result<EntryScanner> EntryScanner::create(UniqueFd fd, bool report_errors, bool to_eof) {
  auto pair = read_header_pair(fd.get());
  if (!pair) return fail(pair.error());
  const FileHeader& h = pair->header;
  const std::uint64_t o = h.kv_block_offset, l = h.kv_block_length, t = h.hot_tail_offset;
  auto length = file_length(fd.get());
  if (!length) return fail(length.error());
  std::uint64_t start = 0, end = 0;
  if (o == 0 || l == 0) {
    start = kHeaderRegionSize;
    end = to_eof ? *length : (t != 0 ? t : *length);
  } else if (o == kHeaderRegionSize) {
    // A damaged length cannot push the start past what the file holds.
    start = l > *length - std::min(*length, kHeaderRegionSize) ? *length : kHeaderRegionSize + l;
    end = to_eof ? *length : (t > start ? t : *length);
  } else {
    start = kHeaderRegionSize;
    end = o;
  }
  return EntryScanner(std::move(fd), start, end, report_errors);
}

EntryScanner EntryScanner::over_range(UniqueFd fd, std::uint64_t start, std::uint64_t end,
                                      bool report_errors) {
  return EntryScanner(std::move(fd), start, end, report_errors);
}

Result<EntryHeader> EntryScanner::read_header_at(std::uint64_t at) {
  std::uint8_t fixed[kEntryFixedSize];
  if (auto r = pread_exact(fd_.get(), fixed, sizeof fixed, at); !r) return fail(r.error());
  auto header = EntryHeader::decode_fixed(ByteSpan(fixed, sizeof fixed));
  if (!header) return header;
  std::size_t h = hash_digest_length(header->hash_algorithm);
  header->hash.resize(h);
  if (auto r = pread_exact(fd_.get(), header->hash.data(), h, at + kEntryFixedSize); !r) {
    return fail(r.error());
  }
  return header;
}

std::optional<std::uint64_t> EntryScanner::resync(std::uint64_t p) {
  // Window after window up to the end of the scan: a damaged or free stretch longer than one
  // window must not hide the entries behind it from a rebuild (they would leave the index).
  Bytes window;
  for (std::uint64_t s = p + 1; s < end_;) {
    const std::uint64_t stop = std::min(end_, s + kResyncWindow);
    if (stop - s < 4) return std::nullopt;
    window.assign(stop - s, 0);
    std::size_t got = 0;
    if (pread_exact(fd_.get(), window.data(), window.size(), s)) {
      got = window.size();
    } else {
      // Near the end of the file the exact read fails; take what one plain read returns.
      ssize_t n = ::pread(fd_.get(), window.data(), window.size(), static_cast<off_t>(s));
      if (n < 0) return std::nullopt;
      got = static_cast<std::size_t>(n);
    }
    if (got < 4) return std::nullopt;
    for (std::size_t i = 0; i + 4 <= got; ++i) {
      if (load_u32_le(window.data() + i) != kEntryMagic) continue;
      const std::uint64_t c = s + i;
      auto header = read_header_at(c);
      if (!header) continue;
      // A candidate must make progress and lie inside the scan.
      if (header->total_length < header->header_size()) continue;
      if (c + header->total_length > end_) continue;
      return c;
    }
    if (got < window.size()) return std::nullopt;
    s += got - 3;  // a magic may straddle two windows
  }
  return std::nullopt;
}

bool EntryScanner::ended_by_move() {
  if (!moved_ || !moved_()) return false;
  finished_ = true;
  return true;
}

ScanItem EntryScanner::next() {
  while (true) {
    if (finished_ || position_ >= end_) return std::monostate{};
    const std::uint64_t at = position_;
    auto header = read_header_at(at);
    if (!header && header.error().kind() == EngineErrorKind::UnexpectedEof) {
      // A header cut off by the end of the file: a torn last append, ignored quietly.
      finished_ = true;
      return std::monostate{};
    }
    if (!header && header.error().kind() == EngineErrorKind::IoError) {
      // Positioning or reading failed: report once and end, since retrying cannot advance.
      finished_ = true;
      return header.error();
    }
    if (header && header->total_length < header->header_size()) {
      // Skipping by such a length would not advance: treat it as a damaged header.
      header = fail(EngineError::corrupt_entry(
          at, fmt::format("total_length ({}) is smaller than the entry header ({})",
                          header->total_length, header->header_size())));
    }
    if (!header) {
      if (ended_by_move()) return std::monostate{};
      const EngineError& error = header.error();
      auto found = resync(at);
      // Such stretches are mostly free space: the unused end of a gap a chunk was written
      // into, the tail of an entry a growth of the index moved, or an append a stop cut off.
      // Only the stretch is skipped; every readable entry around it is kept.
      if (!found) {
        log(LogLevel::kWarn, kModule,
            "No valid entry found after offset {} ({}); the log is read up to there. The bytes "
            "behind it hold no readable entry (free space or an interrupted write); nothing "
            "needs to be done.",
            at, error.display());
        finished_ = true;
        return std::monostate{};
      }
      log(LogLevel::kWarn, kModule,
          "Found next valid entry at offset {} (skipped {} bytes from {}). The skipped bytes "
          "hold no readable entry ({}): free space or an interrupted write; the entries around "
          "them are kept and nothing needs to be done.",
          *found, *found - at, at, error.display());
      position_ = *found;
      if (report_errors_) {
        return EngineError::corrupt_entry(at, "Corrupt header: " + error.display());
      }
      continue;
    }

    const std::uint32_t s = header->header_size();
    const std::uint64_t total = header->total_length;
    const std::uint64_t key_length = header->key_length, value_length = header->value_length;
    if (key_length + value_length > total - s) {
      if (ended_by_move()) return std::monostate{};
      log(LogLevel::kWarn, kModule,
          "Corrupt entry at offset {}: key_length ({}) + value_length ({}) exceeds total_length "
          "({}) minus header ({}). Skipping.",
          at, key_length, value_length, total, s);
      position_ += total;
      if (report_errors_) {
        return EngineError::corrupt_entry(
            at, fmt::format("Corrupt header: key_length ({}) + value_length ({}) exceeds "
                            "total_length ({})",
                            key_length, value_length, total));
      }
      continue;
    }

    // The lengths are bounded by total_length (a u32), and reads past the file end fail before
    // anything that large is allocated.
    auto length = file_length(fd_.get());
    const std::uint64_t file_end = length ? *length : 0;
    auto read_part = [&](Bytes& out, std::uint64_t from, std::uint64_t n) -> Result<void> {
      if (from > file_end || file_end - from < n) {
        return fail(EngineError::from_io(IoError::other("failed to fill whole buffer")));
      }
      out.resize(n);
      return read_exact(fd_.get(), out.data(), n, from);
    };
    ScannedEntry entry;
    entry.offset = at;
    if (auto r = read_part(entry.key, at + s, key_length); !r) {
      if (ended_by_move()) return std::monostate{};
      log(LogLevel::kWarn, kModule, "IO error reading key at offset {}: {}. Skipping entry.", at,
          r.error().text());
      position_ += total;
      if (report_errors_) {
        return EngineError::corrupt_entry(at, "IO error reading key: " + r.error().text());
      }
      continue;
    }
    if (auto r = read_part(entry.value, at + s + key_length, value_length); !r) {
      if (ended_by_move()) return std::monostate{};
      log(LogLevel::kWarn, kModule, "IO error reading value at offset {}: {}. Skipping entry.", at,
          r.error().text());
      position_ += total;
      if (report_errors_) {
        return EngineError::corrupt_entry(at, "IO error reading value: " + r.error().text());
      }
      continue;
    }
    if (!verify_entry_hash(*header, entry.key, entry.value)) {
      if (ended_by_move()) return std::monostate{};
      log(LogLevel::kWarn, kModule, "Hash verification failed for entry at offset {}. Skipping.",
          at);
      position_ += total;
      if (report_errors_) return EngineError::corrupt_entry(at, "Hash verification failed");
      continue;
    }
    if (at + total > file_end) {
      // Key and value are intact but the entry claims bytes beyond the end of the file: its
      // length is damaged, and trusting it would push the end of the log past the file.
      if (ended_by_move()) return std::monostate{};
      log(LogLevel::kWarn, kModule,
          "Corrupt entry at offset {}: total_length ({}) reaches past the end of the file ({}). "
          "Skipping.",
          at, total, file_end);
      position_ += total;
      if (report_errors_) {
        return EngineError::corrupt_entry(
            at, fmt::format("Corrupt header: total_length ({}) reaches past the end of the file",
                            total));
      }
      continue;
    }
    position_ += total;
    entry.header = std::move(*header);
    return entry;
  }
}

}  // namespace zelkon::engine

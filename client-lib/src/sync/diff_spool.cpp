// DiffSpool: the answer held in memory, or once it outgrows that appended to an unnamed file
// and read back in blocks.
#include "sync/diff_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace zelkon::sync {
namespace {

// Appended bytes stay in held_ until the next piece would pass the memory limit; then a file is
// made, the held bytes go in first and later pieces follow them. Whether fd_ is set tells append
// and read which of the two holds the answer. Each read parses from the first byte, and one that
// covers every list without being stopped leaves the counts and root hash that may_hold and
// counted_root_hash report.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::string temporary_folder() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A descriptor of a new file that has no name.
std::expected<int, std::error_code> unnamed_file(const std::string& folder) {
  int fd = folder.empty() ? -1 : ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  const std::string dir = temporary_folder();
  if (fd < 0) fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // errno is from the second open here. Kernels that don't know O_TMPFILE report EISDIR; other
  // errors, such as a missing folder, skip the fallback.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = dir + "/zelkon-diff-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

}  // namespace

std::expected<DiffSpool, std::error_code> DiffSpool::create(const std::string& folder) {
  // No file is made yet, so a folder that takes none shows up only in append.
  return DiffSpool(folder);
}

std::expected<void, std::error_code> DiffSpool::append(std::string_view bytes) {
  if (fd_.get() < 0) {
    if (held_.size() + bytes.size() <= kDiffHeldInMemory) {
      held_.append(bytes);
      size_ += bytes.size();
      return {};
    }
    auto file = unnamed_file(folder_);
    if (!file) return std::unexpected(file.error());
    fd_.reset(*file);
    std::string held;
    held.swap(held_);
    // write uses size_ as the file offset and counts the held bytes again: with 60,000 held and
    // 10,000 new, they land at 0 and 60,000, and size_ ends at 70,000.
    size_ = 0;
    if (auto moved = write(held); !moved) return moved;
  }
  return write(bytes);
}

std::expected<void, std::error_code> DiffSpool::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote =
        ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // After a short write the next turn goes on from the first unwritten byte.
    size_ += static_cast<std::uint64_t>(wrote);
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

std::expected<std::string, ApiError> DiffSpool::read(const DiffStream::Visitor& visit,
                                                     unsigned wanted) const {
  auto parse_error = [](const model::JsonError& error) {
    return ApiError::server(fmt::format("failed to parse sync/diff response: {}", error.message));
  };
  std::array<std::uint64_t, kDiffLists> counts{};
  bool stopped = false;
  DiffStream stream(
      [&](DiffList list, DiffEntry&& entry) {
        ++counts[static_cast<std::size_t>(list)];
        stopped = !visit(list, std::move(entry));
        return !stopped;
      },
      wanted);
  auto finish = [&]() -> std::expected<std::string, ApiError> {
    auto root_hash = stream.finish();
    if (!root_hash) return std::unexpected(parse_error(root_hash.error()));
    // Counts from a partial read would make lists it never reached look empty.
    if (wanted == DiffStream::kAllLists && !stopped) {
      counts_ = counts;
      root_hash_ = *root_hash;
      counted_ = true;
    }
    return std::move(*root_hash);
  };
  if (fd_.get() < 0) {
    if (auto fed = stream.feed(held_); !fed) return std::unexpected(parse_error(fed.error()));
    return finish();
  }
  // Large enough that the reads cost little beside the parsing, small beside the pass.
  std::vector<char> block(std::size_t{64} << 10);
  for (std::uint64_t at = 0; at < size_;) {
    const ssize_t got = ::pread(fd_.get(), block.data(), block.size(), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    // End of file before size_ must fail, since at would no longer advance and the loop would
    // never end.
    if (got <= 0) {
      const std::string cause = got < 0 ? last_error().message() : "the file is shorter";
      return std::unexpected(
          ApiError::io(fmt::format("failed to read back the sync/diff answer: {}", cause)));
    }
    at += static_cast<std::uint64_t>(got);
    if (auto fed = stream.feed(std::string_view(block.data(), static_cast<std::size_t>(got)));
        !fed) {
      return std::unexpected(parse_error(fed.error()));
    }
  }
  return finish();
}

}  // namespace zelkon::sync

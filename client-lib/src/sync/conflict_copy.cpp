// Recognising unsynced local content and keeping it as a conflict copy beside the entry.
#include "sync/conflict_copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

namespace zelkon::sync {
namespace {

// The target text of the link at the entry.
std::expected<std::string, std::error_code> read_link_target(const EntryDir& dir) {
  std::string target(256, '\0');
  while (true) {
    const ssize_t got = ::readlinkat(dir.fd(), dir.name().c_str(), target.data(), target.size());
    if (got < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The longest file name Linux file systems take, in bytes.
constexpr std::size_t kMaxNameBytes = 255;

// The longest start of `text` of at most `bytes` bytes that ends at a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  // Continuation bytes are 10xxxxxx; the cut goes before the character they belong to.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Taken names tried before giving up; two conflicts of one file in one second are rare.
constexpr int kMaxAttempts = 100;

std::string utc_stamp(std::int64_t utc_ms) {
  std::time_t seconds = static_cast<std::time_t>(utc_ms >= 0 ? utc_ms / 1000 : 0);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  return fmt::format("{:04}-{:02}-{:02} {:02}{:02}{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// Renames without replacing: renameat2 with RENAME_NOREPLACE, or, on a file system without
// it, a hard link to the new name (which fails when the name is taken) and removal of the old.
int rename_no_replace(int dir_fd, const char* from, const char* to) {
  if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(dir_fd, from, dir_fd, to, 0) != 0) return -1;
  if (::unlinkat(dir_fd, from, 0) != 0) {
    int saved = errno;
    ::unlinkat(dir_fd, to, 0);
    errno = saved;
    return -1;
  }
  return 0;
}

}  // namespace

std::string conflict_copy_name(std::string_view name, std::int64_t utc_ms, int attempt) {
  std::string_view stem = name;
  std::string_view extension;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  std::string counter = attempt > 1 ? fmt::format(" {}", attempt) : std::string();
  std::string tag = fmt::format(" (local conflict {}{})", utc_stamp(utc_ms), counter);
  // A copy whose name the file system refuses keeps nothing: the stem gives way, cut before a
  // character, never inside one; an extension too long to leave room is cut with it.
  if (stem.size() + tag.size() + extension.size() > kMaxNameBytes) {
    if (tag.size() + extension.size() >= kMaxNameBytes) {
      stem = name;
      extension = {};
    }
    stem = utf8_prefix(stem, kMaxNameBytes - tag.size() - extension.size());
  }
  return fmt::format("{}{}{}", stem, tag, extension);
}

std::expected<bool, std::error_code> holds_unsynced_content(
    const EntryDir& dir, const EntryStat& stat, const std::optional<model::FileSyncMeta>& record,
    std::optional<std::string_view> incoming) {
  // Only a record of a finished sync vouches for the local item. One the push left as "error"
  // holds content the remote refused, which exists nowhere else.
  const model::FileSyncMeta* synced =
      record && record->sync_status == model::FileSyncStatus::kSynced ? &*record : nullptr;
  switch (stat.kind) {
    case EntryStat::Kind::kMissing:
    case EntryStat::Kind::kDirectory:
    case EntryStat::Kind::kOther:
      return false;
    case EntryStat::Kind::kSymlink:
      // A link holds only its target text; the record says the last sync left a link here.
      // A pushed link gets no record, so without this a two-way relationship would take its
      // own link coming back for a local change, again on every pass.
      if (synced != nullptr) return false;
      if (incoming) {
        auto target = read_link_target(dir);
        if (!target) return std::unexpected(target.error());
        if (*target == *incoming) return false;
      }
      return true;
    case EntryStat::Kind::kFile:
      break;
  }
  // Only the content itself can tell: an edit may keep the size and the time the record holds
  // (cp -p, rsync -t, touch -r), and this is the last look before it would be lost.
  auto hash = hash_entry(dir);
  if (!hash) return std::unexpected(hash.error());
  if (synced && *hash == synced->content_hash) return false;
  if (incoming && *hash == *incoming) return false;
  return true;
}

std::expected<std::string, std::error_code> move_aside_as_conflict(const EntryDir& dir,
                                                                   std::int64_t utc_ms) {
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    std::string copy = conflict_copy_name(dir.name(), utc_ms, attempt);
    if (rename_no_replace(dir.fd(), dir.name().c_str(), copy.c_str()) == 0) return copy;
    if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace zelkon::sync

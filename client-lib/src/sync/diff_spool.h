// The server's sync diff answer kept in an unnamed temporary file instead of memory.
//
// The pull handles the lists of a diff in its own order (the deletions are known before any
// file is placed, the added files come before the modified ones) whatever order the server
// wrote them in, and refuses a malformed answer before it acts on any entry. The answer is
// therefore written to this file as it arrives and read back through a DiffStream as often as
// the pass needs, never held whole: memory stays flat however many entries it lists. The file
// has no name, so a killed process leaves nothing behind.
//
// An answer of at most kDiffHeldInMemory bytes (every periodic pass of a folder that did not
// change gets one of a few hundred) stays in memory: making and dropping an unnamed file costs
// the file system an inode and journal updates each time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "error/api_error.h"
#include "support/unique_fd.h"
#include "sync/diff_stream.h"

namespace zelkon::sync {

inline constexpr std::size_t kDiffHeldInMemory = 64 * 1024;

class DiffSpool {
 public:
  // An empty spool whose file, once the answer outgrows memory, is made in `folder` (the state
  // database's: on the disk, where the system's temporary folder is often memory), else in
  // TMPDIR (or /tmp) when `folder` takes none.
  static std::expected<DiffSpool, std::error_code> create(const std::string& folder);

  // Appends the next bytes of the answer; fails when its file is needed and cannot be made.
  std::expected<void, std::error_code> append(std::string_view bytes);
  std::uint64_t size() const { return size_; }

  // Reads the whole answer through a DiffStream that hands the entries of `wanted` to `visit`;
  // the answer's root hash. A malformed answer fails with "failed to parse sync/diff
  // response: ..." (ApiError::server), a read of the file with ApiError::io.
  std::expected<std::string, ApiError> read(const DiffStream::Visitor& visit,
                                            unsigned wanted = DiffStream::kAllLists) const;

  // Whether `list` may hold entries: false once a read of every list found it empty. A reader
  // of one list then need not read the answer again (a quiet pass after a first push of many
  // files read a long answer once per list, for the one list that held them all).
  bool may_hold(DiffList list) const {
    return !counted_ || counts_[static_cast<std::size_t>(list)] > 0;
  }
  // The root hash that read found; none before such a read.
  std::optional<std::string> counted_root_hash() const {
    return counted_ ? std::optional<std::string>(root_hash_) : std::nullopt;
  }

 private:
  explicit DiffSpool(std::string folder) : folder_(std::move(folder)) {}
  std::expected<void, std::error_code> write(std::string_view bytes);

  std::string folder_;
  std::string held_;  // the whole answer while no file holds it
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  // The entries of each list, as the last read of every list counted them.
  mutable std::array<std::uint64_t, kDiffLists> counts_{};
  mutable bool counted_ = false;
  mutable std::string root_hash_;
};

}  // namespace zelkon::sync

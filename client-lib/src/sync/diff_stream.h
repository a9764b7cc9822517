// The server's sync diff answer read as it arrives, one entry at a time.
//
// A first pull of a large tree is answered with one entry per file; read whole, the text and
// the entries built from it cost several hundred bytes per file. This reader is fed the
// answer in chunks of any size and hands each entry of the six lists to a visitor as soon as
// its last byte is in, holding only the entry being read. The document's frame (the object,
// its "changes" object and the arrays) is checked here; each entry is read by the record
// reader of model/remote_sync.h, so it obeys the same rules as an answer read whole (unknown
// members skipped, every required member present).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/json.h"
#include "model/remote_sync.h"

namespace zelkon::sync {

// The lists of a diff answer, in the order the pull handles them.
enum class DiffList : std::uint8_t {
  kFilesAdded,
  kFilesModified,
  kFilesDeleted,
  kSymlinksAdded,
  kSymlinksModified,
  kSymlinksDeleted,
};
inline constexpr std::size_t kDiffLists = 6;

// The member name of a list ("files_added", ...).
std::string_view diff_list_name(DiffList list);

using DiffEntry = std::variant<model::RemoteSyncFileEntry, model::RemoteSyncDeletedEntry,
                               model::RemoteSyncSymlinkEntry>;

class DiffStream {
 public:
  // Sees each entry of the lists in `wanted` (a bit per DiffList, all by default), in the
  // answer's order; returning false stops the reading with an error. Entries of other lists are
  // only delimited, not read: a caller that must refuse a bad answer before it acts on any
  // entry reads every list once first.
  using Visitor = std::function<bool(DiffList, DiffEntry&&)>;
  // One entry may hold this much text: a file's chunk hashes grow with its size (a 100 GiB
  // file in 4 MiB chunks lists about 1.7 MB of them), and this bounds what a broken or
  // hostile server can make the reader hold.
  static constexpr std::size_t kDefaultMaxEntryBytes = 32u << 20;
  static constexpr unsigned kAllLists = (1u << kDiffLists) - 1;

  explicit DiffStream(Visitor visit, unsigned wanted = kAllLists,
                      std::size_t max_entry_bytes = kDefaultMaxEntryBytes);

  // The next bytes of the answer. After an error every later call fails with it again.
  std::expected<void, model::JsonError> feed(std::string_view bytes);
  // The answer ended: fails when it is incomplete or lacks a required member; else its
  // root hash.
  std::expected<std::string, model::JsonError> finish();

 private:
  enum class State : std::uint8_t {
    kStart,        // before the outer "{"
    kKeyOrClose,   // after a "{": a key or "}"
    kKey,          // after a ",": a key
    kColon,        // after a key
    kValue,        // after a ":"
    kAfterMember,  // after a member's value: "," or "}"
    kItemOrClose,  // after a "[": an entry or "]"
    kItem,         // after a ",": an entry
    kAfterItem,    // after an entry: "," or "]"
    kCapture,      // inside a key or a value being collected whole
    kDone,         // after the outer "}": whitespace only
    kFailed,
  };
  // What a collected value is for.
  enum class Capture : std::uint8_t { kKey, kRootHash, kSkipped, kEntry };

  bool step(char c);
  bool begin_capture(char c, Capture what);
  // Adds `c` to the value being collected; true while the value goes on. A scalar ends at the
  // first byte that cannot belong to it, which is then read again in the state that follows.
  bool capture(char c, bool& reread);
  bool end_capture();
  // Ends the reading; the current position is added to `message` unless it is `placed`.
  bool fail(std::string message, bool placed = false);
  bool fail_unexpected(char c, std::string_view expected);

  Visitor visit_;
  unsigned wanted_;
  std::size_t max_entry_bytes_;
  State state_ = State::kStart;
  // The object the reader is in: 1 the answer, 2 its "changes"; the list of the array it is in.
  int level_ = 0;
  DiffList list_ = DiffList::kFilesAdded;
  std::size_t entry_index_ = 0;
  // The member the last key named, at the current level.
  std::string key_;
  // Required members seen: bit 0 "root_hash", bit 1 "changes", bits 2.. the lists.
  unsigned seen_ = 0;
  std::string root_hash_;

  // The value being collected.
  Capture what_ = Capture::kSkipped;
  std::string text_;
  int depth_ = 0;  // of "{" and "[" inside it
  bool in_string_ = false;
  bool escaped_ = false;
  bool scalar_ = false;

  // Where in the answer, for messages.
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  std::string error_;
};

}  // namespace zelkon::sync

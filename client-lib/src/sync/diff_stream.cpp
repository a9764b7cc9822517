// DiffStream: the frame of a diff answer followed byte by byte, each entry read whole.
#include "sync/diff_stream.h"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace zelkon::sync {
namespace {

// The position of a name is its DiffList value: list_named() casts the index to the enum and
// diff_list_name() indexes with it. Reordering one without the other files entries under the wrong
// list.
constexpr std::array<std::string_view, kDiffLists> kListNames = {
    "files_added",    "files_modified",    "files_deleted",
    "symlinks_added", "symlinks_modified", "symlinks_deleted"};

constexpr unsigned kSeenRootHash = 1u << 0;
constexpr unsigned kSeenChanges = 1u << 1;
// Shifted by two to leave room for the flags above: kFilesDeleted is 2, so its bit is 1 << 4. The
// `wanted_` mask is not shifted, so the two kinds of bit must not be mixed.
constexpr unsigned seen_bit(DiffList list) { return 1u << (2 + static_cast<unsigned>(list)); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes a number, true, false or null is made of.
bool is_scalar(char c) {
  // Wider than JSON allows: `tru` or `1-2` is collected as one value, and it is the parser called
  // in end_capture() that refuses it.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '+' || c == '.';
}

std::optional<DiffList> list_named(std::string_view name) {
  for (std::size_t i = 0; i < kListNames.size(); ++i)
    if (kListNames[i] == name) return static_cast<DiffList>(i);
  return std::nullopt;
}

std::string describe(char c) {
  // Control bytes and the bytes of multi-byte characters are shown in hexadecimal, a newline as
  // "byte 0x0a". The cast keeps a negative char from being widened to a long number.
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", static_cast<unsigned char>(c));
}

// Wraps each record type in the same variant, so that end_capture() can pick the type by list and
// still hold one result.
template <class T>
std::expected<DiffEntry, model::JsonError> read_entry(std::string_view text) {
  auto entry = model::from_json_bytes<T>(text);
  if (!entry) return std::unexpected(entry.error());
  return DiffEntry(std::move(*entry));
}

}  // namespace

std::string_view diff_list_name(DiffList list) {
  return kListNames[static_cast<std::size_t>(list)];
}

DiffStream::DiffStream(Visitor visit, unsigned wanted, std::size_t max_entry_bytes)
    : visit_(std::move(visit)), wanted_(wanted), max_entry_bytes_(max_entry_bytes) {}

// Everything known about the answer lives in members, so a chunk may end anywhere, even inside an
// escape or a number. After a failure the rest of the chunk is dropped.
std::expected<void, model::JsonError> DiffStream::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (state_ == State::kFailed) break;
    // Counted before the step, so a message names the offending byte itself. Columns count bytes,
    // not characters, and a newline stands at column 0 of the line it opens.
    if (c == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    step(c);
  }
  if (state_ == State::kFailed) return std::unexpected(model::JsonError{error_});
  return {};
}

// Required members can only be checked here, since they may come in any order. By then the visitor
// has already been given its entries, so a caller can still get an error after acting on them.
std::expected<std::string, model::JsonError> DiffStream::finish() {
  if (state_ != State::kFailed && state_ != State::kDone) fail("the answer ends early");
  if (state_ == State::kFailed) return std::unexpected(model::JsonError{error_});
  if ((seen_ & kSeenRootHash) == 0)
    return std::unexpected(model::JsonError{"missing field `root_hash`"});
  if ((seen_ & kSeenChanges) == 0)
    return std::unexpected(model::JsonError{"missing field `changes`"});
  // With several lists missing, the first in enum order is the one reported.
  for (std::size_t i = 0; i < kDiffLists; ++i) {
    if ((seen_ & seen_bit(static_cast<DiffList>(i))) == 0)
      return std::unexpected(
          model::JsonError{fmt::format("changes: missing field `{}`", kListNames[i])});
  }
  return root_hash_;
}

// The result is false in every case, so callers can report and leave with one `return fail(...)`.
bool DiffStream::fail(std::string message, bool placed) {
  error_ =
      placed ? std::move(message) : fmt::format("{} at line {} column {}", message, line_, column_);
  state_ = State::kFailed;
  text_ = {};
  return false;
}

bool DiffStream::fail_unexpected(char c, std::string_view expected) {
  return fail(fmt::format("expected {}, found {}", expected, describe(c)));
}

// Moves the frame on by one byte. Each case returns by itself except a "}" that closes an object
// of the frame, which breaks out to the level change at the bottom. feed() ignores the result and
// looks at `state_`.
bool DiffStream::step(char c) {
  const bool space = is_space(c);
  switch (state_) {
    case State::kStart:
      if (space) return true;
      if (c != '{') return fail_unexpected(c, "'{'");
      level_ = 1;
      state_ = State::kKeyOrClose;
      return true;
    case State::kKeyOrClose:
    case State::kKey:
      if (space) return true;
      // Only directly after "{" may the object close. After a comma the state is kKey, so the "}"
      // of `{"a": 1,}` is refused as a missing member name.
      if (c == '}' && state_ == State::kKeyOrClose) break;  // closes the object below
      if (c != '"') return fail_unexpected(c, "a member name");
      return begin_capture(c, Capture::kKey);
    case State::kColon:
      if (space) return true;
      if (c != ':') return fail_unexpected(c, "':'");
      state_ = State::kValue;
      return true;
    case State::kValue: {
      if (space) return true;
      // The level matters: a member called `changes` inside `changes` is an unknown one and is
      // skipped, and so is a list name in the outer object.
      if (level_ == 1 && key_ == "changes") {
        if ((seen_ & kSeenChanges) != 0) return fail("duplicate field `changes`");
        if (c != '{') return fail_unexpected(c, "the object `changes`");
        seen_ |= kSeenChanges;
        level_ = 2;
        state_ = State::kKeyOrClose;
        return true;
      }
      if (level_ == 1 && key_ == "root_hash") {
        if ((seen_ & kSeenRootHash) != 0) return fail("duplicate field `root_hash`");
        // Any kind of value is collected here; one that is not a string, such as 5, is refused
        // when end_capture() reads it.
        return begin_capture(c, Capture::kRootHash);
      }
      if (auto list = level_ == 2 ? list_named(key_) : std::nullopt) {
        if ((seen_ & seen_bit(*list)) != 0) return fail(fmt::format("duplicate field `{}`", key_));
        if (c != '[') return fail_unexpected(c, fmt::format("the list `{}`", key_));
        seen_ |= seen_bit(*list);
        list_ = *list;
        entry_index_ = 0;
        state_ = State::kItemOrClose;
        return true;
      }
      return begin_capture(c, Capture::kSkipped);
    }
    case State::kAfterMember:
      if (space) return true;
      if (c == ',') {
        state_ = State::kKey;
        return true;
      }
      if (c != '}') return fail_unexpected(c, "',' or '}'");
      break;  // closes the object below
    case State::kItemOrClose:
    case State::kItem:
      if (space) return true;
      // As with keys, "]" is accepted only right after "[". After a comma it goes on to
      // begin_capture(), which finds that no value starts with it.
      if (c == ']' && state_ == State::kItemOrClose) {
        state_ = State::kAfterMember;
        return true;
      }
      return begin_capture(c, Capture::kEntry);
    case State::kAfterItem:
      if (space) return true;
      if (c == ',') {
        state_ = State::kItem;
        return true;
      }
      if (c != ']') return fail_unexpected(c, "',' or ']'");
      state_ = State::kAfterMember;
      return true;
    case State::kCapture: {
      // A scalar has no closing byte of its own; the byte that ends it belongs to the frame. In
      // `12}` the "}" first completes 12 and is then stepped again in kAfterMember, where it
      // closes the object. This recurses only once, because end_capture() has left kCapture.
      if (scalar_ && !is_scalar(c)) return end_capture() && step(c);
      // Tested before the byte is added: with a limit of 1024, a value of 1024 bytes fits and the
      // next byte fails. Keys, skipped members and entries of unwanted lists are held to it too.
      if (text_.size() >= max_entry_bytes_)
        return fail(fmt::format("a value longer than {} bytes", max_entry_bytes_));
      text_.push_back(c);
      if (scalar_) return true;
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
          // At depth 0 the string is the whole value; deeper, it is only a part of an object or
          // array that goes on.
          if (depth_ == 0) return end_capture();
        }
        return true;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        // A "]" closing a "{" is left to the reader of the value to refuse.
        return end_capture();
      }
      return true;
    }
    case State::kDone:
      if (space) return true;
      return fail(fmt::format("trailing characters after the answer ({})", describe(c)));
    case State::kFailed:
      return false;
  }
  // A "}" that closes the current object.
  if (level_ == 2) {
    level_ = 1;
    state_ = State::kAfterMember;
  } else {
    state_ = State::kDone;
  }
  return true;
}

// The first byte decides how the value will end: a bracket when the depth is back to 0, a quote at
// its closing quote, a scalar at the first byte outside it. All flags are reset, as they still
// describe the previous value.
bool DiffStream::begin_capture(char c, Capture what) {
  what_ = what;
  text_.clear();
  text_.push_back(c);
  depth_ = 0;
  in_string_ = c == '"';
  escaped_ = false;
  scalar_ = false;
  if (c == '{' || c == '[') {
    depth_ = 1;
  } else if (is_scalar(c)) {
    scalar_ = true;
  } else if (!in_string_) {
    return fail_unexpected(c, "a value");
  }
  state_ = State::kCapture;
  return true;
}

// Called once `text_` holds a complete value. Each path sets the state the frame continues in, or
// fails.
bool DiffStream::end_capture() {
  // A long entry's buffer is not kept for the short ones that follow.
  auto release = [this] {
    if (text_.capacity() > (64u << 10)) {
      text_ = {};
    } else {
      text_.clear();
    }
  };
  switch (what_) {
    case Capture::kKey: {
      auto key = model::from_json_bytes<std::string>(text_);
      if (!key) return fail(fmt::format("member name: {}", key.error().message));
      key_ = std::move(*key);
      release();
      state_ = State::kColon;
      return true;
    }
    case Capture::kRootHash: {
      auto hash = model::from_json_bytes<std::string>(text_);
      if (!hash) return fail(fmt::format("root_hash: {}", hash.error().message));
      root_hash_ = std::move(*hash);
      seen_ |= kSeenRootHash;
      release();
      state_ = State::kAfterMember;
      return true;
    }
    case Capture::kSkipped: {
      // Unknown members are skipped as the record reader skips them, once known to be JSON.
      auto value = model::json_value_from_bytes(text_);
      if (!value) return fail(fmt::format("member `{}`: {}", key_, value.error().message));
      release();
      state_ = State::kAfterMember;
      return true;
    }
    case Capture::kEntry:
      break;
  }
  const std::size_t index = entry_index_++;
  // Set before the entry is read and visited, because a fail() further down must have the last
  // word on the state.
  state_ = State::kAfterItem;
  // Here bits start at 0: kFilesDeleted is 1 << 2. An unwanted entry was only delimited, so one
  // that lacks required members passes unnoticed.
  if ((wanted_ & (1u << static_cast<unsigned>(list_))) == 0) {
    release();
    return true;
  }
  std::expected<DiffEntry, model::JsonError> entry;
  switch (list_) {
    case DiffList::kFilesAdded:
    case DiffList::kFilesModified:
      entry = read_entry<model::RemoteSyncFileEntry>(text_);
      break;
    case DiffList::kFilesDeleted:
    case DiffList::kSymlinksDeleted:
      entry = read_entry<model::RemoteSyncDeletedEntry>(text_);
      break;
    case DiffList::kSymlinksAdded:
    case DiffList::kSymlinksModified:
      entry = read_entry<model::RemoteSyncSymlinkEntry>(text_);
      break;
  }
  release();
  if (!entry) {
    // The reader's position is within the entry: said after where the entry ends.
    return fail(fmt::format("{}[{}] (ending at line {} column {}): {}", diff_list_name(list_),
                            index, line_, column_, entry.error().message),
                true);
  }
  // The entry is handed over as an rvalue, so the visitor may move from it.
  if (!visit_(list_, std::move(*entry))) return fail("the reading was stopped");
  return true;
}

}  // namespace zelkon::sync

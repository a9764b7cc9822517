// Display and debugging texts of EngineError and the conversion from I/O errors.
#include "engine/engine_error.h"

#include <cstring>

namespace zelkon::engine {

// Builds I/O errors and engine errors through named factories and renders the engine errors as
// text. A factory stores a kind plus, where the kind needs them, a text and a number; display()
// and debug() later switch on the kind to decide which of the two to print. I/O failures enter
// through from_io(), which folds an early end of file into the engine's own kind and keeps the
// system error number for the rest.
IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return IoError{IoErrorKind::kOs, text, err};
}

// Stores 0 as the error number, since no system call result stands behind this error.
IoError IoError::other(std::string message) {
  return IoError{IoErrorKind::kOther, std::move(message), 0};
}

// The message lives only as long as the IoError: from_io() maps this kind to an EngineError
// without text.
IoError IoError::unexpected_eof(std::string message) {
  return IoError{IoErrorKind::kUnexpectedEof, std::move(message), 0};
}

// Takes the IoError by value so that its message can be moved into the result.
EngineError EngineError::from_io(IoError io) {
  // Has to come before the general case, so that callers can test for one end-of-file kind whether
  // it arose from a read or was raised directly. The I/O message is dropped here.
  if (io.kind == IoErrorKind::kUnexpectedEof) return unexpected_eof();
  // Only the message is moved out; kind and os_errno are still valid for the two copies below.
  EngineError e(EngineErrorKind::IoError, std::move(io.message));
  e.io_kind_ = io.kind;
  e.os_errno_ = io.os_errno;
  return e;
}

// The factories return braced lists in the order kind, text, number. Kinds without details pass
// the kind alone.
EngineError EngineError::invalid_magic() { return {EngineErrorKind::InvalidMagic}; }
EngineError EngineError::invalid_entry_version(std::uint8_t version) {
  // The empty braces fill the text slot so that the version lands in the number slot, which
  // display() and debug() read for this kind.
  return {EngineErrorKind::InvalidEntryVersion, {}, version};
}
EngineError EngineError::invalid_entry_type(std::uint8_t type) {
  return {EngineErrorKind::InvalidEntryType, {}, type};
}
EngineError EngineError::invalid_hash_algorithm(std::uint16_t algorithm) {
  return {EngineErrorKind::InvalidHashAlgorithm, {}, algorithm};
}
// The only factory here that fills both slots: the offset goes into the number and the reason into
// the text.
EngineError EngineError::corrupt_entry(std::uint64_t offset, std::string reason) {
  return {EngineErrorKind::CorruptEntry, std::move(reason), offset};
}
EngineError EngineError::unexpected_eof() { return {EngineErrorKind::UnexpectedEof}; }
EngineError EngineError::not_found(std::string what) {
  return {EngineErrorKind::NotFound, std::move(what)};
}
EngineError EngineError::already_exists(std::string what) {
  return {EngineErrorKind::AlreadyExists, std::move(what)};
}
// Expects the converter's name alone; display() supplies the sentence around it.
EngineError EngineError::range_query_not_supported(std::string converter) {
  return {EngineErrorKind::RangeQueryNotSupported, std::move(converter)};
}
EngineError EngineError::json_parse_error(std::string message) {
  return {EngineErrorKind::JsonParseError, std::move(message)};
}
EngineError EngineError::reserved_user_id() { return {EngineErrorKind::ReservedUserId}; }
EngineError EngineError::unsafe_query_field(std::string field) {
  return {EngineErrorKind::UnsafeQueryField, std::move(field)};
}
EngineError EngineError::patch_database(std::string message) {
  return {EngineErrorKind::PatchDatabase, std::move(message)};
}
EngineError EngineError::invalid_input(std::string message) {
  return {EngineErrorKind::InvalidInput, std::move(message)};
}
EngineError EngineError::cyclic_symlink(std::string message) {
  return {EngineErrorKind::CyclicSymlink, std::move(message)};
}
EngineError EngineError::symlink_depth_exceeded(std::string message) {
  return {EngineErrorKind::SymlinkDepthExceeded, std::move(message)};
}

// Gives the message form of the error, with a fixed prefix per kind. The tests compare these
// strings exactly, so a change of wording has to be made there too.
std::string EngineError::display() const {
  switch (kind_) {
    case EngineErrorKind::IoError:
      return fmt::format("IO error: {}", text_);
    case EngineErrorKind::InvalidMagic:
      return "Invalid magic bytes";
    case EngineErrorKind::InvalidEntryVersion:
      return fmt::format("Invalid entry version: {}", number_);
    case EngineErrorKind::InvalidEntryType:
      // Pads to at least two upper-case hex digits: 9 gives 0x09 and 171 gives 0xAB.
      return fmt::format("Invalid entry type: 0x{:02X}", number_);
    case EngineErrorKind::InvalidHashAlgorithm:
      // Four digits cover the 16-bit identifier: 258 gives 0x0102.
      return fmt::format("Invalid hash algorithm: 0x{:04X}", number_);
    case EngineErrorKind::CorruptEntry:
      return fmt::format("Corrupt entry at offset {}: {}", number_, text_);
    case EngineErrorKind::UnexpectedEof:
      return "Unexpected end of file";
    case EngineErrorKind::NotFound:
      return fmt::format("Not found: {}", text_);
    case EngineErrorKind::AlreadyExists:
      return fmt::format("Already exists: {}", text_);
    case EngineErrorKind::RangeQueryNotSupported:
      return fmt::format("Range query not supported: converter '{}' is not order-preserving",
                         text_);
    case EngineErrorKind::JsonParseError:
      return fmt::format("JSON parse error: {}", text_);
    case EngineErrorKind::ReservedUserId:
      return "Cannot use the nil UUID (root user ID) for regular users or API keys";
    case EngineErrorKind::UnsafeQueryField:
      return fmt::format("Unsafe query field: '{}' is not allowed in group queries", text_);
    case EngineErrorKind::PatchDatabase:
      return fmt::format("Patch database: {}", text_);
    case EngineErrorKind::InvalidInput:
      return fmt::format("Invalid input: {}", text_);
    case EngineErrorKind::CyclicSymlink:
      return fmt::format("Cyclic symlink: {}", text_);
    case EngineErrorKind::SymlinkDepthExceeded:
      return fmt::format("Symlink depth exceeded: {}", text_);
  }
  // Reached only when kind_ holds a value that none of the cases names. With no default label, a
  // compiler can warn about an enumerator that was added but not handled.
  return "unknown engine error";
}

namespace {

// Wraps a text in double quotes for debug(). Quotes and backslashes get a backslash in front, so
// the closing quote stays recognizable: a"b becomes "a\"b". Other bytes, line breaks included,
// pass through unchanged, and an empty text gives just the two quotes.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// Names the variant and its stored fields, with texts quoted, where display() forms a sentence.
// The system error number of an IoError is not part of it.
std::string EngineError::debug() const {
  switch (kind_) {
    case EngineErrorKind::IoError:
      return fmt::format("IoError({})", quoted(text_));
    case EngineErrorKind::InvalidMagic:
      return "InvalidMagic";
    case EngineErrorKind::InvalidEntryVersion:
      return fmt::format("InvalidEntryVersion({})", number_);
    case EngineErrorKind::InvalidEntryType:
      // Decimal here, unlike the hex of display(): type 171 prints as InvalidEntryType(171).
      return fmt::format("InvalidEntryType({})", number_);
    case EngineErrorKind::InvalidHashAlgorithm:
      return fmt::format("InvalidHashAlgorithm({})", number_);
    case EngineErrorKind::CorruptEntry:
      // The doubled braces are fmt's escape for literal ones, so offset 4 and reason r print as
      // CorruptEntry { offset: 4, reason: "r" }.
      return fmt::format("CorruptEntry {{ offset: {}, reason: {} }}", number_, quoted(text_));
    case EngineErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case EngineErrorKind::NotFound:
      return fmt::format("NotFound({})", quoted(text_));
    case EngineErrorKind::AlreadyExists:
      return fmt::format("AlreadyExists({})", quoted(text_));
    case EngineErrorKind::RangeQueryNotSupported:
      return fmt::format("RangeQueryNotSupported({})", quoted(text_));
    case EngineErrorKind::JsonParseError:
      return fmt::format("JsonParseError({})", quoted(text_));
    case EngineErrorKind::ReservedUserId:
      return "ReservedUserId";
    case EngineErrorKind::UnsafeQueryField:
      return fmt::format("UnsafeQueryField({})", quoted(text_));
    case EngineErrorKind::PatchDatabase:
      return fmt::format("PatchDatabase({})", quoted(text_));
    case EngineErrorKind::InvalidInput:
      return fmt::format("InvalidInput({})", quoted(text_));
    case EngineErrorKind::CyclicSymlink:
      return fmt::format("CyclicSymlink({})", quoted(text_));
    case EngineErrorKind::SymlinkDepthExceeded:
      return fmt::format("SymlinkDepthExceeded({})", quoted(text_));
  }
  return "Unknown";
}

}  // namespace zelkon::engine

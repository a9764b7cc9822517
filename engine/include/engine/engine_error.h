// EngineError: the one error type every engine operation returns, and the Result alias.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zelkon::engine {

// The class of an I/O failure, as far as the engine needs to tell them apart.
enum class IoErrorKind : std::uint8_t {
  kOther,          // the engine's own failures (lock file, poisoned locks) and unknown ones
  kUnexpectedEof,  // a read came up short; converts to EngineError::UnexpectedEof
  kOs,             // an operating-system error; `os_errno` holds the number
};

// An I/O failure before it becomes an EngineError.
struct IoError {
  IoErrorKind kind = IoErrorKind::kOther;
  std::string message;
  int os_errno = 0;

  // An operating-system failure: the message is the system's own text for `err`.
  static IoError from_errno(int err);
  static IoError other(std::string message);
  static IoError unexpected_eof(std::string message);
};

// The variants, in the order of their variant index.
enum class EngineErrorKind : std::uint8_t {
  IoError = 0,             // the OS or the engine's own I/O failed: retry later or give up
  InvalidMagic,            // the file is not a database of this engine: do not write to it
  InvalidEntryVersion,     // a record or block of an unknown version: refuse it
  InvalidEntryType,        // an entry type byte outside 1..8: the entry is damaged
  InvalidHashAlgorithm,    // a header names a hash algorithm this engine does not compute
  CorruptEntry,            // bytes at `offset` fail their checks: treat the entry as lost
  UnexpectedEof,           // data ended early: the file or record is truncated
  NotFound,                // the named entry, path or record does not exist
  AlreadyExists,           // the named object exists already: pick another name
  RangeQueryNotSupported,  // the converter is not order-preserving: use exact lookups
  JsonParseError,          // a JSON document could not be read
  ReservedUserId,          // the nil UUID is reserved for the root user
  UnsafeQueryField,        // the field may not be used in group queries
  PatchDatabase,           // the file is a patch export, not a database: open the real one
  InvalidInput,            // the caller's input breaks a limit: fix the input
  CyclicSymlink,           // a symbolic link chain loops
  SymlinkDepthExceeded,    // a symbolic link chain is too deep
};

class EngineError {
 public:
  // Converts an I/O error: an early end of file becomes UnexpectedEof (its message is
  // dropped); everything else becomes IoError carrying it unchanged.
  static EngineError from_io(IoError io);
  static EngineError invalid_magic();
  static EngineError invalid_entry_version(std::uint8_t version);
  static EngineError invalid_entry_type(std::uint8_t type);
  static EngineError invalid_hash_algorithm(std::uint16_t algorithm);
  static EngineError corrupt_entry(std::uint64_t offset, std::string reason);
  static EngineError unexpected_eof();
  static EngineError not_found(std::string what);
  static EngineError already_exists(std::string what);
  static EngineError range_query_not_supported(std::string converter);
  static EngineError json_parse_error(std::string message);
  static EngineError reserved_user_id();
  static EngineError unsafe_query_field(std::string field);
  static EngineError patch_database(std::string message);
  static EngineError invalid_input(std::string message);
  static EngineError cyclic_symlink(std::string message);
  static EngineError symlink_depth_exceeded(std::string message);

  EngineErrorKind kind() const { return kind_; }
  std::size_t variant_index() const { return static_cast<std::size_t>(kind_); }

  // The string payload (NotFound's name, CorruptEntry's reason, IoError's message, ...).
  const std::string& text() const { return text_; }
  // The numeric payload: the version, type byte or algorithm, or CorruptEntry's offset.
  std::uint64_t number() const { return number_; }
  std::uint64_t offset() const { return number_; }
  IoErrorKind io_kind() const { return io_kind_; }
  int os_errno() const { return os_errno_; }

  // The display text shown to users ("Not found: ...").
  std::string display() const;
  // The debugging form: variant name and payload (`NotFound("x")`,
  // `CorruptEntry { offset: 4, reason: "r" }`, `InvalidMagic`).
  std::string debug() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  EngineError(EngineErrorKind kind, std::string text = {}, std::uint64_t number = 0)
      : kind_(kind), text_(std::move(text)), number_(number) {}

  EngineErrorKind kind_;
  std::string text_;
  std::uint64_t number_ = 0;
  IoErrorKind io_kind_ = IoErrorKind::kOther;
  int os_errno_ = 0;
};

template <typename T>
using Result = std::expected<T, EngineError>;

// Shorthands for returning an error from a function whose result is Result<T>.
inline std::unexpected<EngineError> fail(EngineError error) {
  return std::unexpected<EngineError>(std::move(error));
}
inline std::unexpected<EngineError> fail_errno(int err) {
  return fail(EngineError::from_io(IoError::from_errno(err)));
}

// The text of a poisoned engine lock, as IoError of kind "other".
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

}  // namespace zelkon::engine

template <>
struct fmt::formatter<zelkon::engine::EngineError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zelkon::engine::EngineError& e, Ctx& ctx) const {
    std::string text = e.display();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

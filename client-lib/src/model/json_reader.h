// The JSON tokeniser over raw bytes: positions, syntax failures, member paths, free values.
//
// Every JSON reader of the client goes through this one class so that the failure texts and
// their " at line L column C" positions are the same everywhere. The record readers built on
// it (json_record_reader.h) fill the target straight from the bytes, without a value tree.
//
// Positions: a failure covers the bytes from the start of its line up to and including the
// last byte that the reader consumed or looked at. A syntax failure found by looking at a
// byte covers that byte ("peeked"); a data failure covers only what was consumed, so it
// points at the end of the offending value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "model/record.h"

namespace zelkon::model {

// One step from the top of a document down to a value.
struct PathStep {
  enum class Kind : std::uint8_t {
    kKey,      // an object member, known or unknown: the key after escape decoding
    kIndex,    // a list element or an element of a record's array form, from 0
    kUnknown,  // a step that cannot be named
  };
  Kind kind = Kind::kUnknown;
  std::string key;
  std::size_t index = 0;

  bool operator==(const PathStep&) const = default;
};

// The path of the value at which reading failed: "delete_propagation.local_to_remote",
// "paths[2]". Empty for a failure of the top-level value itself.
struct MemberPath {
  std::vector<PathStep> steps;

  bool empty() const { return steps.empty(); }
  // Keys joined by ".", indexes as "[i]" with no separator, unknown steps as "?".
  std::string to_string() const;

  bool operator==(const MemberPath&) const = default;
};

// Syntax and end-of-input failures; each has one fixed text (syntax_text).
enum class JsonSyntax : std::uint8_t {
  kEofWhileParsingList,
  kEofWhileParsingObject,
  kEofWhileParsingString,
  kEofWhileParsingValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedIdent,
  kExpectedValue,
  kExpectedDoubleQuote,  // unused so far: every place that wants a string has a closer text
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidUnicodeCodePoint,
  kControlCharacterInString,
  kKeyMustBeAString,
  kLoneLeadingSurrogate,
  kUnexpectedEndOfHexEscape,
  kTrailingComma,
  kTrailingCharacters,
  kRecursionLimitExceeded,
};

std::string_view syntax_text(JsonSyntax code);

enum class JsonFailureKind : std::uint8_t {
  kSyntax,  // the text is not JSON (or ends early): a request body is "malformed JSON"
  kData,    // well-formed JSON that does not fit the target type: a "record mismatch"
};

struct JsonFailure {
  JsonFailureKind kind = JsonFailureKind::kSyntax;
  std::string base;  // the message without its position
  std::size_t line = 0;
  std::size_t column = 0;
  MemberPath path;

  // The base message followed by " at line L column C".
  std::string message() const;
};

// A JSON number as read: an unsigned integer when the text is a non-negative integer that
// fits in 64 bits, else a signed one when it is a negative integer that fits, else a double.
struct JsonNumber {
  enum class Kind : std::uint8_t { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// "integer `5`", "integer `-5`", "floating point `1.5`": a number in failure messages.
std::string describe_number(const JsonNumber& number);
// "string \"a\\\"b\"": a text in failure messages, quoted, with `"`, `\` and controls escaped.
std::string describe_string(std::string_view text);

class JsonReader {
 public:
  static constexpr int kEnd = -1;
  // Arrays and objects read into values may nest this deep; the next level fails.
  static constexpr int kMaxDepth = 127;

  explicit JsonReader(std::string_view text);

  // Skips whitespace and returns the next byte without consuming it, or kEnd.
  int peek() {
    while (p_ < end_) {
      const char c = *p_;
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++p_;
    }
    return p_ < end_ ? static_cast<unsigned char>(*p_) : kEnd;
  }
  // Consumes the byte that peek() returned.
  void bump() { ++p_; }

  // --- Scalars. Each expects peek() to have returned the value's first byte.

  // A string. The view points into the input, or into a buffer of the reader that the next
  // read_string overwrites when the text held escapes.
  bool read_string(std::string_view& text);
  // A string decoded straight into `out`.
  bool read_string_to(std::string& out);
  // An object key; the view stays valid until the next key at the same depth.
  bool read_key(std::string_view& key);
  // `word` is "null", "true" or "false"; its first letter was peeked.
  bool read_literal(std::string_view word);
  bool read_number(JsonNumber& number);

  // --- Containers.

  // Consumes the peeked "[" or "{" unless it would open more than kMaxDepth levels.
  bool enter();
  void leave() { --depth_; }
  // Before each array element: sets `more` false at "]" (left unconsumed), else consumes
  // the separating comma.
  bool next_element(bool& first, bool& more);
  // Before each object member: sets `more` false at "}" (consumed), else reads the key.
  bool next_key(bool& first, bool& more, std::string_view& key);
  bool expect_colon();
  // After the last member of a record's array form: "]" ends it; more elements fail with
  // "trailing characters".
  bool end_record_array();
  // Scans one complete value of any shape and discards it. It keeps its own stack, so
  // skipped values have no depth limit.
  bool skip_value();
  // Reads any value into a tree; a later duplicate key replaces the earlier member.
  bool read_any(JsonValue& out);
  // Only whitespace may follow the top-level value.
  bool finish();

  // --- Member path of the value being read.

  void push_key(std::string_view key) { path_.push_back({PathStep::Kind::kKey, key, 0}); }
  void push_index(std::size_t index) { path_.push_back({PathStep::Kind::kIndex, {}, index}); }
  void pop_step() { path_.pop_back(); }

  // --- Failures. Each records the first failure (with the current path) and returns false.

  bool fail_peeked(JsonSyntax code);    // covers the byte at the cursor
  bool fail_consumed(JsonSyntax code);  // covers the bytes consumed so far
  bool fail_data(std::string message);  // covers the bytes consumed so far
  // Reads the value at the cursor to describe it: "invalid type: {found}, expected {}".
  bool fail_invalid_type(std::string_view expected);

  const JsonFailure& failure() const { return failure_; }
  JsonFailure take_failure() { return std::move(failure_); }

 private:
  struct StepView {
    PathStep::Kind kind;
    std::string_view key;
    std::size_t index;
  };

  bool parse_string(std::string& sink, std::string_view& text, bool& decoded);
  bool decode_escape(std::string& sink);
  bool read_hex4(std::uint32_t& unit);
  bool check_utf8_sequence();
  struct NumberScan;
  bool scan_number(NumberScan& scan);
  // The separator logic of next_key, stopping before the key's opening quote.
  bool begin_member(bool& first, bool& more);
  bool fail_at(JsonFailureKind kind, std::string base, std::size_t offset);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::vector<StepView> path_;
  std::string scratch_;
  // One buffer per nesting depth for keys that held escapes, so that a key on the path is
  // not overwritten by the keys of the value below it. A deque: growing it must not move the
  // buffers that path steps point into.
  std::deque<std::string> key_scratch_;
  std::vector<char> skip_stack_;
  bool failed_ = false;
  JsonFailure failure_;
};

}  // namespace zelkon::model

// The texts of JSON failures: syntax messages, member paths, descriptions of found values.
#include <fmt/format.h>

#include "model/json_reader.h"
#include "model/json_writer.h"

namespace zelkon::model {

// Produces the wording of JSON failures for readers and request rejections. syntax_text maps each
// syntax code to a fixed phrase, and describe_number and describe_string render a found value for
// type errors. JsonFailure::message adds line and column to such a text, while
// MemberPath::to_string stays separate, so callers choose whether to show the path. Tests compare
// these texts exactly, so a change in wording breaks them.
std::string_view syntax_text(JsonSyntax code) {
  switch (code) {
    case JsonSyntax::kEofWhileParsingList:
      return "EOF while parsing a list";
    case JsonSyntax::kEofWhileParsingObject:
      return "EOF while parsing an object";
    case JsonSyntax::kEofWhileParsingString:
      return "EOF while parsing a string";
    case JsonSyntax::kEofWhileParsingValue:
      return "EOF while parsing a value";
    case JsonSyntax::kExpectedColon:
      return "expected `:`";
    case JsonSyntax::kExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case JsonSyntax::kExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case JsonSyntax::kExpectedIdent:
      return "expected ident";
    case JsonSyntax::kExpectedValue:
      return "expected value";
    case JsonSyntax::kExpectedDoubleQuote:
      return "expected `\"`";
    case JsonSyntax::kInvalidEscape:
      return "invalid escape";
    case JsonSyntax::kInvalidNumber:
      return "invalid number";
    case JsonSyntax::kNumberOutOfRange:
      return "number out of range";
    case JsonSyntax::kInvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case JsonSyntax::kControlCharacterInString:
      // The doubled backslashes print the two escapes as text; a single one would make the
      // compiler read them as characters.
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonSyntax::kKeyMustBeAString:
      return "key must be a string";
    case JsonSyntax::kLoneLeadingSurrogate:
      return "lone leading surrogate in hex escape";
    case JsonSyntax::kUnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case JsonSyntax::kTrailingComma:
      return "trailing comma";
    case JsonSyntax::kTrailingCharacters:
      return "trailing characters";
    case JsonSyntax::kRecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  // Fallback for a value that matches no case, so the function returns readable text for it too.
  return "invalid JSON";
}

// Joins the steps from the outermost inward. Keys are separated by dots and indexes attach
// directly, so key aA, key bB, index 1 gives `aA.bB[1]`.
std::string MemberPath::to_string() const {
  std::string out;
  for (const PathStep& step : steps) {
    switch (step.kind) {
      case PathStep::Kind::kKey:
        // The dot goes in only when something precedes it, so a path never opens with one.
        if (!out.empty()) out += '.';
        out += step.key;
        break;
      case PathStep::Kind::kIndex:
        out += fmt::format("[{}]", step.index);
        break;
      case PathStep::Kind::kUnknown:
        if (!out.empty()) out += '.';
        out += '?';
        break;
    }
  }
  return out;
}

// Leaves the path out; rejection_from puts it in front for request bodies.
std::string JsonFailure::message() const {
  return fmt::format("{} at line {} column {}", base, line, column);
}

std::string describe_number(const JsonNumber& number) {
  switch (number.kind) {
    case JsonNumber::Kind::kUnsigned:
      return fmt::format("integer `{}`", number.u);
    case JsonNumber::Kind::kSigned:
      return fmt::format("integer `{}`", number.i);
    case JsonNumber::Kind::kFloat:
      // Leaves the switch for the shared return below, which formats number.d.
      break;
  }
  // Uses the project's own formatter for doubles instead of fmt's default spelling.
  return fmt::format("floating point `{}`", format_json_double(number.d));
}

// Puts the text in quotes and escapes what would be invisible or ambiguous in a message, so /a
// becomes string "/a". Other UTF-8 text passes through unchanged.
std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and would pass the test for
    // control characters below.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        // Goes on to the next byte of the loop; a break would leave only the switch, and the
        // character would be added a second time.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the second block of control characters.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace zelkon::model

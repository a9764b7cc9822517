// The YAML writer's scalars: which texts are quoted, escaped or written as literal blocks.
#include "model/yaml_writer.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace zelkon::model::yaml_detail {
namespace {

// Simple keys longer than this are not allowed by YAML (1024 characters); longer keys are
// written in the explicit "? key" form. Counted in bytes, which is never fewer.
constexpr std::size_t kMaxSimpleKeyBytes = 1000;

// Decodes one UTF-8 character at text[i]; returns its length, 0 when the bytes are not UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& code_point) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

// Characters that a YAML stream may not hold raw, or that readers take as line breaks (CR,
// NEL, the Unicode line and paragraph separators) or as a byte order mark.
bool needs_escape(char32_t c) {
  if (c == '\t' || c == '\n') return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF ||
         c == 0xFFFE || c == 0xFFFF;
}

// Plain spellings that some YAML reader (ours, YAML 1.2 core, YAML 1.1 as PyYAML reads it)
// takes for something other than text.
constexpr std::array<std::string_view, 28> kReservedWords{
    "~",  "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
    "y",  "Y",    "yes",  "Yes",  "YES",  "n",    "N",    "no",    "No",    "NO",
    "on", "On",   "ON",   "off",  "Off",  "OFF",  "=",    "<<"};

bool looks_numeric(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  if (rest.empty()) return false;
  // Numbers, dates and YAML 1.1's base-60 forms all begin with a digit (or ".5").
  if (rest[0] >= '0' && rest[0] <= '9') return true;
  if (rest[0] != '.') return false;
  if (rest.size() > 1 && rest[1] >= '0' && rest[1] <= '9') return true;
  return rest == ".inf" || rest == ".Inf" || rest == ".INF" || rest == ".nan" || rest == ".NaN" ||
         rest == ".NAN";
}

// Whether a one-line text of printable characters must be quoted to read back as itself.
bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  for (std::string_view word : kReservedWords) {
    if (text == word) return true;
  }
  if (looks_numeric(text)) return true;
  // Indicators that may not begin a plain scalar (or begin one only in some contexts).
  constexpr std::string_view kLeadingIndicators = "-?:,[]{}#&*!|>'\"%@` \t";
  if (kLeadingIndicators.find(text.front()) != std::string_view::npos) return true;
  if (text.starts_with("...")) return true;  // a document end marker at the root
  const char last = text.back();
  if (last == ' ' || last == ':') return true;
  // A tab anywhere, ": " (a mapping value) and " #" (a comment) change the reading.
  return text.find('\t') != std::string_view::npos || text.find(": ") != std::string_view::npos ||
         text.find(" #") != std::string_view::npos;
}

void append_single_quoted(std::string& out, std::string_view text) {
  out += '\'';
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

void append_double_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t length = decode_utf8(text, i, c);
    if (length == 0) {
      // Not UTF-8: YAML cannot carry the byte, so it becomes U+FFFD.
      out += "\\uFFFD";
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x00:
        out += "\\0";
        break;
      case 0x07:
        out += "\\a";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0B:
        out += "\\v";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      case 0x85:
        out += "\\N";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        if (c <= 0xFF && needs_escape(c)) {
          out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
        } else if (needs_escape(c)) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
}

void append_form(std::string& out, std::string_view text, TextForm form) {
  switch (form) {
    case TextForm::kPlain:
      out += text;
      break;
    case TextForm::kSingleQuoted:
      append_single_quoted(out, text);
      break;
    default:
      append_double_quoted(out, text);
      break;
  }
}

// A literal block: the header carries an indentation indicator when the first line starts
// with a space, a tab or a line break (auto-detection would misread or refuse it), and the
// chomping indicator that keeps exactly the text's trailing line feeds.
void append_literal(std::string& out, std::string_view text, int content_indent) {
  std::size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == '\n') ++trailing;
  std::string_view body = text.substr(0, text.size() - trailing);
  out += '|';
  if (body.front() == ' ' || body.front() == '\t' || body.front() == '\n') out += '2';
  if (trailing == 0) out += '-';
  if (trailing >= 2) out += '+';
  out += '\n';
  while (true) {
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    if (!line.empty()) {
      out.append(static_cast<std::size_t>(content_indent), ' ');
      out += line;
    }
    out += '\n';
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  for (std::size_t i = 1; i < trailing; ++i) out += '\n';
}

}  // namespace

TextForm choose_text_form(std::string_view text) {
  bool has_line_feed = false;
  bool only_line_feeds = true;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t length = decode_utf8(text, i, c);
    if (length == 0 || needs_escape(c)) return TextForm::kDoubleQuoted;
    if (c == '\n') {
      has_line_feed = true;
    } else {
      only_line_feeds = false;
    }
    i += length;
  }
  if (has_line_feed) {
    // A block of nothing but empty lines reads back as an empty text.
    return only_line_feeds ? TextForm::kDoubleQuoted : TextForm::kLiteral;
  }
  return needs_quotes(text) ? TextForm::kSingleQuoted : TextForm::kPlain;
}

void write_indent(std::string& out, int indent) {
  out.append(static_cast<std::size_t>(indent), ' ');
}

void write_token(std::string& out, std::string_view token, Slot slot) {
  if (slot != Slot::kRoot) out += ' ';
  out += token;
  out += '\n';
}

void write_text(std::string& out, std::string_view text, int indent, Slot slot) {
  if (slot != Slot::kRoot) out += ' ';
  const TextForm form = choose_text_form(text);
  if (form == TextForm::kLiteral) {
    // Block content goes two columns deeper than the entries of the collection holding it;
    // a root scalar's content is indented by two.
    append_literal(out, text, slot == Slot::kRoot ? 2 : indent + 2);
    return;
  }
  append_form(out, text, form);
  out += '\n';
}

void write_key(std::string& out, std::string_view key, int indent) {
  TextForm form = choose_text_form(key);
  if (form == TextForm::kLiteral) form = TextForm::kDoubleQuoted;
  std::string written;
  append_form(written, key, form);
  if (written.size() <= kMaxSimpleKeyBytes) {
    out += written;
    out += ':';
    return;
  }
  out += "? ";
  out += written;
  out += '\n';
  write_indent(out, indent);
  out += ':';
}

std::string double_token(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
  // YAML 1.1 readers need a decimal point before any exponent to see a float.
  std::string text = fmt::format("{}", value);
  const std::size_t exponent = text.find('e');
  if (text.find('.') == std::string::npos) {
    text.insert(exponent == std::string::npos ? text.size() : exponent, ".0");
  }
  return text;
}

int open_collection(std::string& out, int indent, Slot slot, bool& first_inline) {
  switch (slot) {
    case Slot::kMappingValue:
      out += '\n';
      first_inline = false;
      return indent + 2;
    case Slot::kSequenceItem:
      out += ' ';
      first_inline = true;
      return indent + 2;
    case Slot::kRoot:
      break;
  }
  first_inline = true;
  return 0;
}

void write_json_value(std::string& out, const JsonValue& value, int indent, Slot slot) {
  switch (value.type()) {
    case JsonValue::value_t::boolean:
      write_token(out, value.get<bool>() ? "true" : "false", slot);
      return;
    case JsonValue::value_t::number_integer:
      write_token(out, std::to_string(value.get<std::int64_t>()), slot);
      return;
    case JsonValue::value_t::number_unsigned:
      write_token(out, std::to_string(value.get<std::uint64_t>()), slot);
      return;
    case JsonValue::value_t::number_float:
      write_token(out, double_token(value.get<double>()), slot);
      return;
    case JsonValue::value_t::string:
      write_text(out, value.get_ref<const std::string&>(), indent, slot);
      return;
    case JsonValue::value_t::array: {
      if (value.empty()) {
        write_token(out, "[]", slot);
        return;
      }
      bool first_inline = false;
      const int column = open_collection(out, indent, slot, first_inline);
      bool first = true;
      for (const JsonValue& element : value) {
        if (!first || !first_inline) write_indent(out, column);
        first = false;
        out += '-';
        write_json_value(out, element, column, Slot::kSequenceItem);
      }
      return;
    }
    case JsonValue::value_t::object: {
      if (value.empty()) {
        write_token(out, "{}", slot);
        return;
      }
      bool first_inline = false;
      const int column = open_collection(out, indent, slot, first_inline);
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first || !first_inline) write_indent(out, column);
        first = false;
        write_key(out, key, column);
        write_json_value(out, element, column, Slot::kMappingValue);
      }
      return;
    }
    default:
      write_token(out, "null", slot);
  }
}

}  // namespace zelkon::model::yaml_detail

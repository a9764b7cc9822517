// Writes records as block YAML that this reader and YAML 1.1 / 1.2 readers read back alike.
//
// Layout: block mappings in member order, each nested collection two columns deeper than its
// parent's entries, block sequences indented under their key ("key:\n  - a"), compact forms
// for collections inside a sequence ("- id: a"), "[]" and "{}" for empty collections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/date_time.h"
#include "model/record.h"

namespace zelkon::model::yaml_detail {

// Where the value being written stands: right after "key:" or "?"/":" of an explicit key,
// right after the "-" of a sequence item, or alone at the start of the document.
enum class Slot : std::uint8_t { kMappingValue, kSequenceItem, kRoot };

// How a text scalar is written.
enum class TextForm : std::uint8_t {
  kPlain,         // reads back as the same text under every resolver
  kSingleQuoted,  // would read as null, bool, number, date, or is not a valid plain scalar
  kDoubleQuoted,  // holds characters that only an escape can carry
  kLiteral,       // holds line feeds, every other character printable
};

TextForm choose_text_form(std::string_view text);

// Writes a scalar that is already in its final spelling (null, true, 42, []).
void write_token(std::string& out, std::string_view token, Slot slot);

// Writes a text in the form choose_text_form picks. `indent` is the column of the entries of
// the collection that holds it; literal block lines go two columns deeper.
void write_text(std::string& out, std::string_view text, int indent, Slot slot);

// Writes "key:" (or an explicit "? key\n:" for keys too long to be simple keys) at the
// cursor; the caller has written the indentation.
void write_key(std::string& out, std::string_view key, int indent);

std::string double_token(double value);

void write_json_value(std::string& out, const JsonValue& value, int indent, Slot slot);

// Starts a non-empty block collection whose entries stand at the returned column: a line
// feed for a mapping value, nothing more for a sequence item (the first entry follows "- "
// on the same line) or for the document root. `first_inline` says whether the first entry's
// indentation is already written.
int open_collection(std::string& out, int indent, Slot slot, bool& first_inline);

void write_indent(std::string& out, int indent);

template <class T>
void write_value(std::string& out, const T& value, int indent, Slot slot);

template <Record R>
void write_record(std::string& out, const R& value, int indent, Slot slot) {
  if constexpr (member_count<R>() == 0) {
    write_token(out, "{}", slot);
  } else {
    bool first_inline = false;
    const int column = open_collection(out, indent, slot, first_inline);
    for_each_member<R>([&](const auto& member, std::size_t index) {
      if (index > 0 || !first_inline) write_indent(out, column);
      write_key(out, member.key, column);
      write_value(out, value.*(member.field), column, Slot::kMappingValue);
    });
  }
}

template <class T>
void write_list(std::string& out, const std::vector<T>& items, int indent, Slot slot) {
  if (items.empty()) {
    write_token(out, "[]", slot);
    return;
  }
  bool first_inline = false;
  const int column = open_collection(out, indent, slot, first_inline);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0 || !first_inline) write_indent(out, column);
    out += '-';
    write_value(out, items[i], column, Slot::kSequenceItem);
  }
}

template <class T>
void write_text_map(std::string& out, const std::map<std::string, T>& entries, int indent,
                    Slot slot) {
  if (entries.empty()) {
    write_token(out, "{}", slot);
    return;
  }
  bool first_inline = false;
  const int column = open_collection(out, indent, slot, first_inline);
  bool first = true;
  for (const auto& [key, element] : entries) {
    if (!first || !first_inline) write_indent(out, column);
    first = false;
    write_key(out, key, column);
    write_value(out, element, column, Slot::kMappingValue);
  }
}

template <class T>
void write_value(std::string& out, const T& value, int indent, Slot slot) {
  if constexpr (IsOptional<T>::value) {
    if (value) {
      write_value(out, *value, indent, slot);
    } else {
      write_token(out, "null", slot);
    }
  } else if constexpr (Record<T>) {
    write_record(out, value, indent, slot);
  } else if constexpr (IsVector<T>::value) {
    write_list(out, value, indent, slot);
  } else if constexpr (IsTextMap<T>::value) {
    write_text_map(out, value, indent, slot);
  } else if constexpr (SpelledEnum<T>) {
    write_token(out, spelling(value), slot);
  } else if constexpr (std::is_same_v<T, bool>) {
    write_token(out, value ? "true" : "false", slot);
  } else if constexpr (Integer<T>) {
    write_token(out, std::to_string(value), slot);
  } else if constexpr (std::is_floating_point_v<T>) {
    write_token(out, double_token(static_cast<double>(value)), slot);
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_text(out, value, indent, slot);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    write_text(out, format_rfc3339(value), indent, slot);
  } else {
    static_assert(std::is_same_v<T, JsonValue>, "not a member type of a record");
    write_json_value(out, value, indent, slot);
  }
}

template <class T>
std::string write_document(const T& value) {
  std::string out;
  out.reserve(256);
  write_value(out, value, 0, Slot::kRoot);
  return out;
}

}  // namespace zelkon::model::yaml_detail

// Writes JSON text, compact or indented by two spaces, and the written forms of records.
//
// Compact: no whitespace at all. Indented: a line feed after "{" or "[", one member or
// element per line indented by two spaces per level, ": " after keys, the closing bracket on
// its own line; "{}" and "[]" when empty; no line feed at the end. Records are objects with
// their members in declaration order, empty optional members as null unless the member is
// omitted when empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/date_time.h"
#include "model/record.h"

namespace zelkon::model {

// The shortest text that reads back to the same double, with a point or an exponent so that
// it reads back as a floating-point number: "1.5", "100.0", "1e300", "1.2e-7", "-0.0".
std::string format_json_double(double value);

// Appends `text` as a quoted JSON string: `"` and `\` escaped, \b \f \n \r \t, other control
// characters as \u00xx in lower case; the slash, U+007F and non-ASCII text as they are.
void append_json_string(std::string& out, std::string_view text);

class JsonWriter {
 public:
  enum class Layout { kCompact, kIndented };

  explicit JsonWriter(Layout layout);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member; its value follows with one of the value calls.
  void key(std::string_view key);

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  // A value that is not finite is written as null.
  void floating(double value);
  // Object members in the value's sorted key order.
  void value(const JsonValue& value);

  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void line_break(std::size_t depth);

  Layout layout_;
  std::string out_;
  std::vector<bool> has_items_;  // one per open object or array
  bool after_key_ = false;
};

namespace json_detail {

template <class T>
void write_value(JsonWriter& w, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.signed_integer(value);
    } else {
      w.unsigned_integer(value);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    w.floating(value);
  } else if constexpr (IsOptional<T>::value) {
    if (value.has_value()) {
      write_value(w, *value);
    } else {
      w.null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.begin_array();
    for (const auto& element : value)
      write_value(w, static_cast<const typename T::value_type&>(element));
    w.end_array();
  } else if constexpr (IsTextMap<T>::value) {
    w.begin_object();
    for (const auto& [key, element] : value) {
      w.key(key);
      write_value(w, element);
    }
    w.end_object();
  } else if constexpr (std::is_same_v<T, DateTime>) {
    w.string(format_rfc3339(value));
  } else if constexpr (SpelledEnum<T>) {
    w.string(spelling(value));
  } else if constexpr (Record<T>) {
    w.begin_object();
    for_each_member<T>([&](const auto& member, std::size_t) {
      const auto& field = value.*(member.field);
      if constexpr (IsOptional<std::remove_cvref_t<decltype(field)>>::value) {
        if (member.omit_when_empty && !field.has_value()) return;
      }
      w.key(member.key);
      write_value(w, field);
    });
    w.end_object();
  } else {
    static_assert(std::is_same_v<T, JsonValue>, "not a writable type");
    w.value(value);
  }
}

template <class T>
std::string write_json(const T& value, JsonWriter::Layout layout) {
  JsonWriter writer(layout);
  write_value(writer, value);
  return writer.take();
}

}  // namespace json_detail
}  // namespace zelkon::model

// Descriptions of JsonValue trees for the failure messages of reading records from them.
#include "model/json_value_codec.h"

#include "model/json_writer.h"

namespace zelkon::model {

// The wording ends up inside "invalid type" and "invalid value" messages, which tests compare
// literally. Floats go through format_json_double so that 100.0 is shown as `100.0` and cannot be
// mistaken for an integer.
std::string describe_json_value(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case JsonValue::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case JsonValue::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case JsonValue::value_t::number_float:
      return fmt::format("floating point `{}`", format_json_double(value.get<double>()));
    case JsonValue::value_t::string:
      return describe_string(value.get_ref<const std::string&>());
    case JsonValue::value_t::array:
      return "sequence";
    case JsonValue::value_t::object:
      return "map";
    // These kinds are listed instead of using a default, so a compiler can warn when a new kind is
    // not handled.
    case JsonValue::value_t::null:
    case JsonValue::value_t::binary:
    case JsonValue::value_t::discarded:
      break;
  }
  return "null";
}

}  // namespace zelkon::model

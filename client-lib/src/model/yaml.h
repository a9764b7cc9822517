// The YAML form of records, as in config.yaml and preferences.yaml: from_yaml and to_yaml.
//
// from_yaml reads one document into a record; to_yaml writes a record as block YAML that
// reads back to the same record.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zelkon::model {

// The whole message: the member path below the top-level record and ": ", the failure, then
// " at line {} column {}" when the position is known.
struct YamlError {
  std::string message;
};

}  // namespace zelkon::model

#include "model/yaml_reader.h"
#include "model/yaml_writer.h"

namespace zelkon::model {

template <class T>
std::expected<T, YamlError> from_yaml(std::string_view text) {
  auto root = yaml_detail::parse_document(text);
  if (!root) return std::unexpected(YamlError{std::move(root.error())});
  T value{};
  if (auto read = yaml_detail::read_value(*root, value); !read) {
    return std::unexpected(YamlError{read.error().full_message()});
  }
  return value;
}

template <class T>
std::string to_yaml(const T& value) {
  return yaml_detail::write_document(value);
}

}  // namespace zelkon::model
